// Name lookups that never get an answer: a private mount and network namespace where
// /etc/resolv.conf points at a DNS server on loopback that reads queries and answers none, and
// /etc/hosts knows one extra name. Needs root (Linux); elsewhere every test skips and says why.
// The namespace is made before any thread starts, as unshare() requires.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_fswidget_server.h"
#include "fake_mp_server.h"
#include "http_session.h"
#include "net.h"
#include "simulator_data_source.h"
#include "uplink_client.h"

namespace tarvik {
namespace {

using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

constexpr const char* SILENT_NAME = "tarvik-silent.test";
constexpr const char* KNOWN_NAME = "tarvik-known.test";

std::string namespace_problem = "not set up";  // empty once the namespace is ready

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string errno_text(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

// Binds a file of ours over a file of the system, in our mount namespace only.
std::string cover(const std::filesystem::path& ours, const char* system_file, const std::string& text) {
  std::ofstream(ours) << text;
  if (::mount(ours.c_str(), system_file, nullptr, MS_BIND, nullptr) != 0) return errno_text(system_file);
  return "";
}

std::string set_up_namespace() {
  if (::geteuid() != 0) return "a private mount and network namespace needs root";
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return errno_text("unshare");
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno_text("private mounts");
  const auto dir = std::filesystem::temp_directory_path() / ("tarvik-stalled-lookups-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  if (auto e = cover(dir / "resolv.conf", "/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
      !e.empty())
    return e;
  if (auto e = cover(dir / "hosts", "/etc/hosts", std::string("127.0.0.1 localhost\n127.0.0.1 ") + KNOWN_NAME + "\n");
      !e.empty())
    return e;
  // The new namespace's loopback starts down.
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return errno_text("loopback flags");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return errno_text("loopback up");
  ::close(s);
  // The DNS server that never answers: queries wait in its socket, for UDP and for TCP. Kept
  // open for the process's life.
  sockaddr_in dns{};
  dns.sin_family = AF_INET;
  dns.sin_port = htons(53);
  dns.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  if (udp < 0 || ::bind(udp, reinterpret_cast<const sockaddr*>(&dns), sizeof dns) != 0) return errno_text("silent DNS (UDP)");
  if (tcp < 0 || ::bind(tcp, reinterpret_cast<const sockaddr*>(&dns), sizeof dns) != 0 || ::listen(tcp, 16) != 0)
    return errno_text("silent DNS (TCP)");
  return "";
}

#define REQUIRE_NAMESPACE() \
  if (!namespace_problem.empty()) GTEST_SKIP() << namespace_problem

TEST(StalledLookup, AKnownNameIsLookedUpAndReached) {
  REQUIRE_NAMESPACE();
  testing::FakeMultiplayerServer server;
  HttpSession session;
  const std::string url = "http://" + std::string(KNOWN_NAME) + ":" + std::to_string(server.port()) + "/api/health";
  const auto result = session.get(url);
  ASSERT_TRUE(result.ok()) << result.error;
  // Kept: the second request needs no lookup.
  EXPECT_TRUE(session.get(url).ok());
}

TEST(StalledLookup, ACancelEndsTheRequestAtOnce) {
  REQUIRE_NAMESPACE();
  HttpSession session;
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
    session.wake();
  });
  const auto began = Clock::now();
  const auto result = session.get(std::string("http://") + SILENT_NAME + ":8080/api/health", {}, 5.0, &cancel);
  const double took = seconds_since(began);
  canceller.join();
  EXPECT_TRUE(result.cancelled()) << result.error;
  EXPECT_LT(took, 0.2 + 0.8);  // the resolver itself would wait 10 s
}

TEST(StalledLookup, TheTimeOutCountsTheLookup) {
  REQUIRE_NAMESPACE();
  HttpSession session;
  const auto began = Clock::now();
  const std::string url = std::string("http://") + SILENT_NAME + ":8080/api/health";
  const auto result = session.get(url, {}, 0.3);
  EXPECT_LT(seconds_since(began), 0.3 + 1.0);
  EXPECT_TRUE(result.timed_out());
  EXPECT_EQ(result.error, "GET " + url + ": the name " + SILENT_NAME + " was not resolved within 0.3 s");
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Requests that give up on the same silent name share its one lookup.
TEST(StalledLookup, RequestsThatGiveUpShareOneLookup) {
  REQUIRE_NAMESPACE();
  HttpSession session;
  const auto give_up = [&] {
    const auto result = session.get(std::string("http://") + SILENT_NAME + ":8081/api/health", {}, 0.1);
    EXPECT_TRUE(result.timed_out()) << result.error;
  };
  give_up();  // the one lookup worker (and any thread a sanitizer's runtime starts) is there now
  const std::size_t after_first = thread_count();
  for (int i = 0; i < 4; ++i) give_up();
  EXPECT_LE(thread_count(), after_first) << "each request that gave up left a thread of its own";
}

// Behind a proxy only the proxy's name is looked up: the server's own may be unknown here.
TEST(StalledLookup, ARequestThroughAProxyLeavesTheNameToTheProxy) {
  REQUIRE_NAMESPACE();
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length), 0);
  std::string request_line;
  std::thread proxy([&] {
    const int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) return;
    timeval limit{5, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    char buffer[1024];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(peer, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    request_line = got.substr(0, got.find("\r\n"));
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    ::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(peer);
  });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  HttpSession session;
  const std::string url = std::string("http://") + SILENT_NAME + ":8080/api/health";
  const auto result = session.get(url, {}, 3.0);
  ::unsetenv("http_proxy");
  ::shutdown(listener, SHUT_RDWR);
  proxy.join();
  ::close(listener);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(request_line, "GET " + url + " HTTP/1.1");
}

// A host that no_proxy sends direct is looked up by us, under our own bound.
TEST(StalledLookup, AHostThatGoesDirectPastAProxyIsLookedUpByUs) {
  REQUIRE_NAMESPACE();
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("no_proxy", ".test", 1);
  HttpSession session;
  const std::string url = std::string("http://") + SILENT_NAME + ":8080/api/health";
  const auto result = session.get(url, {}, 0.3);
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  EXPECT_EQ(result.error, "GET " + url + ": the name " + SILENT_NAME + " was not resolved within 0.3 s");
}

TEST(StalledLookup, TheUplinkStopsWithoutWaitingForTheLookup) {
  REQUIRE_NAMESPACE();
  TarvikClient::Options o;
  o.api_key = "test-key-4f1c";
  o.server_url = std::string("http://") + SILENT_NAME + ":8080";
  o.atc_mode_enabled = true;  // no feed needed
  o.console = [](const std::string&) {};
  o.debug = [](std::string_view, std::string_view, bool) {};
  TarvikClient client(o);
  std::thread starter([&] { client.start(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the health check waits for its lookup
  const auto began = Clock::now();
  client.stop();
  const double took = seconds_since(began);
  starter.join();
  // Nothing ever reached the server, so there is no withdrawal to wait for either.
  EXPECT_LT(took, 1.0);
}

TEST(StalledLookup, TheFeedConnectGivesUpAtAStop) {
  REQUIRE_NAMESPACE();
  net::Waker stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.signal();
  });
  const auto began = Clock::now();
  const auto sock = net::connect_tcp(SILENT_NAME, 58585, 5.0, &stop);
  const double took = seconds_since(began);
  stopper.join();
  EXPECT_FALSE(sock);
  EXPECT_LT(took, 0.2 + 0.8);
}

TEST(StalledLookup, TheFeedConnectTimesOutOnTheLookup) {
  REQUIRE_NAMESPACE();
  const auto began = Clock::now();
  try {
    static_cast<void>(net::connect_tcp(SILENT_NAME, 58585, 0.3, nullptr));
    ADD_FAILURE() << "connected";
  } catch (const net::ResolveError& e) {
    EXPECT_EQ(std::string(e.what()), std::string("Failed to resolve address ") + SILENT_NAME + ": no answer within 0.3 s");
  }
  EXPECT_LT(seconds_since(began), 0.3 + 1.0);
}

// A feed reconnecting to a silent name waits for its one lookup again, never piling up more.
TEST(StalledLookup, FeedConnectsThatGiveUpShareOneLookup) {
  REQUIRE_NAMESPACE();
  const auto give_up = [] {
    EXPECT_THROW(static_cast<void>(net::connect_tcp(SILENT_NAME, 58586, 0.1, nullptr)), net::ResolveError);
  };
  give_up();
  const std::size_t after_first = thread_count();
  for (int i = 0; i < 4; ++i) give_up();
  EXPECT_LE(thread_count(), after_first) << "each connect that gave up left a thread of its own";
}

TEST(StalledLookup, AnFswidgetFeedStopsWithoutWaitingForTheLookup) {
  REQUIRE_NAMESPACE();
  SimulatorDataSource::Options o{.source_type = DataSourceType::FSWIDGET, .fswidget_ip = SILENT_NAME};
  o.console = [](const std::string&) {};
  SimulatorDataSource source(o);
  source.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto began = Clock::now();
  source.stop();
  EXPECT_LT(seconds_since(began), 1.0);  // its join's bound is 2 s
}

}  // namespace
}  // namespace tarvik

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  if (!listing) tarvik::namespace_problem = tarvik::set_up_namespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
