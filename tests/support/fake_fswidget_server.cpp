#include "fake_fswidget_server.h"

#include <chrono>
#include <stdexcept>

namespace tarvik::testing {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {
constexpr double SLICE_S = 0.02;

// Waits for input on the socket until it arrives (true), the server stops or its time is up (false).
bool wait_input(const net::Socket& s, const std::atomic<bool>& stopping, double deadline) {
  while (!stopping && steady_seconds() < deadline) {
    if (net::wait_readable(s, SLICE_S, nullptr) == net::Wait::ready) return true;
  }
  return false;
}
}  // namespace

FakeFswidgetServer::FakeFswidgetServer(Options options) : options_(std::move(options)) {
  if (!options_.reply) options_.reply = [](int) { return std::optional<std::string>("47.26|11.34|1900|75|72|0|0|0\n"); };
  try {
    listener_ = net::open_tcp_listener(options_.host, options_.port);
  } catch (const net::SocketError& e) {
    throw std::runtime_error("fake FSWidget server cannot listen on " + options_.host + ": " + e.what());
  }
  port_ = net::local_port_of(listener_);
  thread_ = std::thread([this] { run(); });
}

FakeFswidgetServer::~FakeFswidgetServer() { stop(); }

void FakeFswidgetServer::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  listener_.close();
}

void FakeFswidgetServer::note(std::vector<double>& times, std::atomic<int>& count) {
  {
    const std::lock_guard lock(mutex_);
    times.push_back(steady_seconds());
    ++count;
  }
  cv_.notify_all();
}

std::vector<double> FakeFswidgetServer::connection_times() const {
  const std::lock_guard lock(mutex_);
  return connection_times_;
}

std::vector<double> FakeFswidgetServer::request_times() const {
  const std::lock_guard lock(mutex_);
  return request_times_;
}

bool FakeFswidgetServer::wait_for_connections(int n, double timeout_s) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return connections_ >= n; });
}

bool FakeFswidgetServer::wait_for_requests(int n, double timeout_s) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return requests_ >= n; });
}

void FakeFswidgetServer::run() {
  const double deadline = steady_seconds() + options_.lifetime_s;
  while (wait_input(listener_, stopping_, deadline)) {
    net::Socket client;
    try {
      client = net::accept_connection(listener_);
    } catch (const net::SocketError&) {
      continue;
    }
    note(connection_times_, connections_);
    if (options_.mode == Mode::close_at_once) {
      // The end of the stream (FIN) first; closing with the request unread would reset instead.
      net::shutdown_send(client);
      drain(client);
    } else {
      serve(client);
    }
  }
}

// One receive; 0 at the end of the stream or on an error.
static std::size_t receive(const net::Socket& client, char* buf, std::size_t size) {
  try {
    return net::receive_some(client, buf, size);
  } catch (const net::SocketError&) {
    return 0;
  }
}

void FakeFswidgetServer::drain(const net::Socket& client) {
  char buf[256];
  const double deadline = steady_seconds() + 2.0;
  while (wait_input(client, stopping_, deadline))
    if (receive(client, buf, sizeof buf) == 0) return;
}

void FakeFswidgetServer::serve(const net::Socket& client) {
  const double deadline = steady_seconds() + options_.lifetime_s;
  std::string pending;
  char buf[256];
  while (wait_input(client, stopping_, deadline)) {
    const auto n = receive(client, buf, sizeof buf);
    if (n == 0) return;
    pending.append(buf, n);
    std::size_t lf;
    while ((lf = pending.find('\n')) != std::string::npos) {
      pending.erase(0, lf + 1);
      const int index = requests_.load();
      note(request_times_, requests_);
      if (options_.mode == Mode::silent) continue;
      const auto answer = options_.reply(index);
      if (!answer) return;
      try {
        if (net::send_all(client, *answer, 5.0, nullptr) != net::Wait::ready) return;
      } catch (const net::SocketError&) {
        return;
      }
    }
  }
}

}  // namespace tarvik::testing
