#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net.h"

namespace tarvik::testing {

// An FSWidget server on loopback: it reads "req_gmap_dat\n" requests and answers each one from
// a script. It serves one connection at a time and stops by itself after its lifetime.
class FakeFswidgetServer {
 public:
  enum class Mode {
    reply,          // answer every request with reply(n); an absent answer closes the connection
    close_at_once,  // accept and end the stream at once, without answering
    silent,         // read the requests, never answer
  };
  // n counts the requests of the whole server, from 0.
  using Reply = std::function<std::optional<std::string>(int n)>;

  struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    Mode mode = Mode::reply;
    Reply reply;  // default: "47.26|11.34|1900|75|72|0|0|0\n"
    double lifetime_s = 120.0;
  };

  explicit FakeFswidgetServer(Options options);
  FakeFswidgetServer() : FakeFswidgetServer(Options{}) {}
  ~FakeFswidgetServer();
  FakeFswidgetServer(const FakeFswidgetServer&) = delete;
  FakeFswidgetServer& operator=(const FakeFswidgetServer&) = delete;

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  int requests() const { return requests_.load(); }
  // Seconds (steady clock) at which each connection and each request arrived.
  std::vector<double> connection_times() const;
  std::vector<double> request_times() const;

  bool wait_for_connections(int n, double timeout_s) const;
  bool wait_for_requests(int n, double timeout_s) const;
  void stop();

 private:
  void run();
  void serve(const net::Socket& client);
  void drain(const net::Socket& client);
  void note(std::vector<double>& times, std::atomic<int>& count);

  Options options_;
  net::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<double> connection_times_;
  std::vector<double> request_times_;
  std::thread thread_;
};

double steady_seconds();

}  // namespace tarvik::testing
