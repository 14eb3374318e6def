// A local stand-in for the multiplayer server, on loopback only: API keys, flight plans,
// positions with expiry, airports, traffic within a radius, the release query and a page that
// shows the aircraft on a map.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace tarvik::tools {

inline constexpr std::uint16_t DEFAULT_REFERENCE_PORT = 8765;
inline constexpr const char* DEMO_API_KEY = "tarvik-demo-key";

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
  };

  explicit ReferenceServer(Options options);
  ~ReferenceServer();
  ReferenceServer(const ReferenceServer&) = delete;
  ReferenceServer& operator=(const ReferenceServer&) = delete;

  // Binds 127.0.0.1 and serves on a thread of its own; throws when the port cannot be bound.
  void start();
  void stop();
  std::uint16_t port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The first and last characters of a key only, for logs.
std::string shorten_key(const std::string& key);

}  // namespace tarvik::tools
