#include "fake_fswidget_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace tarvik::testing {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {
constexpr int SLICE_MS = 20;

// Waits for input on fd until it arrives (true), the server stops or its time is up (false).
bool wait_input(int fd, const std::atomic<bool>& stopping, double deadline) {
  while (!stopping && steady_seconds() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, SLICE_MS) > 0) return true;
  }
  return false;
}
}  // namespace

FakeFswidgetServer::FakeFswidgetServer(Options options) : options_(std::move(options)) {
  if (!options_.reply) options_.reply = [](int) { return std::optional<std::string>("47.26|11.34|1900|75|72|0|0|0\n"); };
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.port);
  ::inet_pton(AF_INET, options_.host.c_str(), &addr.sin_addr);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener_);
    throw std::runtime_error("fake FSWidget server cannot listen on " + options_.host);
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

FakeFswidgetServer::~FakeFswidgetServer() { stop(); }

void FakeFswidgetServer::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
  }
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
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    note(connection_times_, connections_);
    if (options_.mode == Mode::close_at_once) {
      // The end of the stream (FIN) first; closing with the request unread would reset instead.
      ::shutdown(client, SHUT_WR);
      drain(client);
    } else {
      serve(client);
    }
    ::close(client);
  }
}

void FakeFswidgetServer::drain(int client) {
  char buf[256];
  const double deadline = steady_seconds() + 2.0;
  while (wait_input(client, stopping_, deadline))
    if (::recv(client, buf, sizeof buf, 0) <= 0) return;
}

void FakeFswidgetServer::serve(int client) {
  const double deadline = steady_seconds() + options_.lifetime_s;
  std::string pending;
  char buf[256];
  while (wait_input(client, stopping_, deadline)) {
    const auto n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t lf;
    while ((lf = pending.find('\n')) != std::string::npos) {
      pending.erase(0, lf + 1);
      const int index = requests_.load();
      note(request_times_, requests_);
      if (options_.mode == Mode::silent) continue;
      const auto answer = options_.reply(index);
      if (!answer) return;
      if (::send(client, answer->data(), answer->size(), MSG_NOSIGNAL) < 0) return;
    }
  }
}

}  // namespace tarvik::testing
