// A local stand-in for the multiplayer server, on loopback only: API keys, flight plans,
// positions with expiry, airports, traffic within a radius, the release query and a page that
// shows the aircraft on a map over the coastlines and borders of the suite's map data.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace tarvik::tools {

inline constexpr std::uint16_t DEFAULT_REFERENCE_PORT = 8765;
inline constexpr const char* DEMO_API_KEY = "tarvik-demo-key";

// The map data file the build knows (map/data/world.bin in the source folder).
std::filesystem::path default_map_data_file();

class ReferenceServer {
 public:
  struct Options {
    std::uint16_t port = DEFAULT_REFERENCE_PORT;  // 0: any free port
    std::set<std::string> api_keys = {DEMO_API_KEY};
    std::string latest_version = "3.1.1";
    std::string download_url = "https://www.tarvik.example/download";
    double expiry_s = 30.0;                              // an aircraft not heard from for this long is dropped
    std::function<void(const std::string&)> log{};       // one line per request; standard output by default
    std::function<double()> clock{};                     // seconds; the wall clock by default
    std::filesystem::path map_data_file = default_map_data_file();  // the page's coastlines; read at start
  };

  explicit ReferenceServer(Options options);
  ~ReferenceServer();
  ReferenceServer(const ReferenceServer&) = delete;
  ReferenceServer& operator=(const ReferenceServer&) = delete;

  // Binds 127.0.0.1 and serves on a thread of its own; throws when the port cannot be bound.
  void start();
  void stop();
  std::uint16_t port() const;
  // Why the page has no coastlines (the map data file could not be read); empty when it has.
  // Known after start().
  const std::string& map_data_problem() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// For logs: the first four characters of a key of 12 or more, nothing of a shorter one.
std::string shorten_key(const std::string& key);

}  // namespace tarvik::tools
