#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "discovery.h"
#include "fake_fswidget_server.h"
#include "xgps_sender.h"

namespace tarvik {
namespace {

using testing::FakeFswidgetServer;
using testing::XgpsSender;

// A scan against a made-up network: the probe only records, nothing is contacted.
struct RecordedScan {
  std::vector<std::string> probed;
  std::optional<std::string> result;
};

RecordedScan scan(const std::string& local, const std::vector<std::string>& answering, int in_flight = 64) {
  RecordedScan r;
  std::mutex mutex;
  const DiscoveryEnv env{.local_ip = [&] { return local; },
                         .probe = [&](const std::string& host, double timeout) {
                           const std::lock_guard lock(mutex);
                           EXPECT_EQ(timeout, 0.2);
                           r.probed.push_back(host);
                           return std::find(answering.begin(), answering.end(), host) != answering.end();
                         },
                         .max_probes_in_flight = in_flight};
  r.result = discover_fswidget_ip(0.2, env);
  return r;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(FswidgetDiscovery, ProbesTheLocalAddressFirstThenTheNetworkInOrder) {
  std::vector<std::string> order{"192.168.1.20"};
  for (int last = 1; last <= 254; ++last)
    if (last != 20) order.push_back("192.168.1." + std::to_string(last));
  // One probe at a time shows the order itself; many at a time start in that order, so the
  // same hosts are probed, the local one alone before all others.
  EXPECT_EQ(scan("192.168.1.20", {}, 1).probed, order);
  for (const int in_flight : {4, 64, 1000}) {
    const auto r = scan("192.168.1.20", {}, in_flight);
    EXPECT_FALSE(r.result);
    ASSERT_EQ(r.probed.size(), 254u) << in_flight;
    EXPECT_EQ(r.probed[0], "192.168.1.20");
    EXPECT_EQ(sorted(r.probed), sorted(order)) << in_flight;
  }
}

TEST(FswidgetDiscovery, TheFirstAnswerWinsAndTheLocalMachineAlways) {
  EXPECT_EQ(scan("192.168.1.20", {"192.168.1.30", "192.168.1.7"}).result, "192.168.1.7");
  EXPECT_EQ(scan("192.168.1.20", {"192.168.1.254", "192.168.1.1"}).result, "192.168.1.1");
  const auto local_wins = scan("192.168.1.20", {"192.168.1.3", "192.168.1.20"});
  EXPECT_EQ(local_wins.result, "192.168.1.20");
  EXPECT_EQ(local_wins.probed.size(), 1u);
}

TEST(FswidgetDiscovery, WithoutANetworkAddressItIsLocalhostWithoutAProbe) {
  for (const std::string local : {"127.0.0.1", "127.1.2.3", "10.0.1", "not an address"}) {
    const auto r = scan(local, {});
    EXPECT_EQ(r.result, "localhost") << local;
    EXPECT_TRUE(r.probed.empty()) << local;
  }
}

// A made-up network whose hosts answer in a set order: a host with `after` gives its answer
// only once that other host has given its own, so the later host is the quicker one.
struct Host {
  int last;
  bool answers;
  int after = 0;
};
struct OrderCase {
  const char* name;
  std::vector<Host> hosts;  // the rest of the network says no at once
  std::optional<std::string> found;
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class FswidgetDiscoveryOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(FswidgetDiscoveryOrder, TheResultIsTheOneOfAScanOneByOne) {
  const auto& c = GetParam();
  std::mutex mutex;
  std::condition_variable changed;
  std::set<int> answered;
  const auto last_of = [](const std::string& host) { return std::stoi(host.substr(host.rfind('.') + 1)); };
  const DiscoveryEnv env{.local_ip = [] { return std::string("10.1.1.200"); },
                         .probe = [&](const std::string& host, double) {
                           const int last = last_of(host);
                           const auto spec = std::find_if(c.hosts.begin(), c.hosts.end(), [&](const Host& h) { return h.last == last; });
                           std::unique_lock lock(mutex);
                           // Bounded, so a scan that never has both in flight fails instead of hanging.
                           if (spec != c.hosts.end() && spec->after != 0) {
                             EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return answered.contains(spec->after); }))
                                 << host << " waited for ." << spec->after;
                           }
                           answered.insert(last);
                           changed.notify_all();
                           return spec != c.hosts.end() && spec->answers;
                         }};
  EXPECT_EQ(discover_fswidget_ip(0.2, env), c.found);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FswidgetDiscoveryOrder,
    ::testing::Values(OrderCase{"a_later_quick_yes_waits_for_an_earlier_slow_yes", {{5, true, 9}, {9, true}}, "10.1.1.5"},
                      OrderCase{"an_earlier_slow_no_lets_the_later_yes_win", {{5, false, 9}, {9, true}}, "10.1.1.9"},
                      OrderCase{"a_chain_of_slow_noes_before_the_quick_yes",
                                {{2, false, 3}, {3, false, 40}, {40, true}, {41, true}}, "10.1.1.40"},
                      OrderCase{"every_host_slow_and_none_answers", {{1, false, 60}, {60, false, 254}, {254, false}}, std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

// Probes that wait their whole time-out unless the scan cancels them; the local address
// refuses at once and is not counted.
struct SilentNetwork {
  static constexpr const char* local = "10.1.1.1";
  std::mutex mutex;
  std::condition_variable changed;
  int in_flight = 0;
  int most_in_flight = 0;
  int started = 0;
  int cancelled = 0;
  int reach = 0;                          // the first probes wait until this many are in flight
  std::function<void()> on_start = [] {};  // called with the lock held

  HostProbe probe(double wait_s) {
    return [this, wait_s](const std::string& host, double, const net::Waker& cancel) {
      if (host == local) return false;
      {
        std::unique_lock lock(mutex);
        ++started;
        most_in_flight = std::max(most_in_flight, ++in_flight);
        on_start();
        changed.notify_all();
        // Bounded, so a scan that runs fewer probes at once fails instead of hanging.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return most_in_flight >= reach; });
      }
      const bool woken = net::sleep_unless_woken(wait_s, &cancel);
      const std::lock_guard lock(mutex);
      --in_flight;
      if (woken) ++cancelled;
      return false;
    };
  }
  DiscoveryEnv env(double wait_s, int limit, const net::Waker* stop = nullptr) {
    return {.local_ip = [] { return std::string(local); }, .probe = probe(wait_s), .stop = stop, .max_probes_in_flight = limit};
  }
};

class FswidgetDiscoveryInFlight : public ::testing::TestWithParam<int> {};

TEST_P(FswidgetDiscoveryInFlight, NeverMoreProbesAtOnceThanAllowed) {
  const int limit = GetParam();
  SilentNetwork net;
  net.reach = limit;
  EXPECT_FALSE(discover_fswidget_ip(0.001, net.env(0.001, limit)));
  EXPECT_EQ(net.started, 253);
  EXPECT_EQ(net.most_in_flight, limit);
  EXPECT_EQ(net.in_flight, 0) << "every probe ended before the scan returned";
  EXPECT_EQ(net.cancelled, 0);
}

INSTANTIATE_TEST_SUITE_P(Limits, FswidgetDiscoveryInFlight, ::testing::Values(1, 5, 64));

TEST(FswidgetDiscovery, AStopEndsTheScanAndCancelsTheProbesInFlight) {
  SilentNetwork net;
  net::Waker stop;
  // Probes that would wait a minute each: the scan returns only because they were cancelled.
  net.on_start = [&] {
    if (net.started == 8) stop.signal();
  };
  EXPECT_FALSE(discover_fswidget_ip(0.2, net.env(60.0, 8, &stop)));
  EXPECT_EQ(net.in_flight, 0);
  EXPECT_EQ(net.started, 8) << "no probe starts after the stop";
  EXPECT_EQ(net.cancelled, 8) << "each probe in flight was told to stop";
}

TEST(FswidgetDiscovery, AStopBetweenProbesStartsNoOther) {
  net::Waker stop;
  std::atomic<int> probes = 0;
  const DiscoveryEnv env{.local_ip = [] { return std::string("192.168.7.9"); },
                         .probe = [&](const std::string&, double) {
                           if (++probes == 3) stop.signal();
                           return false;
                         },
                         .stop = &stop,
                         .max_probes_in_flight = 1};
  EXPECT_FALSE(discover_fswidget_ip(0.2, env));
  EXPECT_EQ(probes, 3);
}

TEST(FswidgetDiscovery, RealProbesOnLoopbackFindTheFirstServerInOrder) {
  // The network 10.9.8.0/24 stands for 127.0.0.0/24 on one port: .4 accepts and never answers,
  // .9 and .30 are FSWidget servers, every other host refuses.
  const auto port = testing::free_tcp_port();
  const FakeFswidgetServer silent({.host = "127.0.0.4", .port = port, .mode = FakeFswidgetServer::Mode::silent});
  const FakeFswidgetServer first({.host = "127.0.0.9", .port = port});
  const FakeFswidgetServer later({.host = "127.0.0.30", .port = port});
  const DiscoveryEnv env{.local_ip = [] { return std::string("10.9.8.77"); },
                         .probe = [port](const std::string& host, double timeout, const net::Waker& cancel) {
                           const std::string loopback = "127.0.0." + host.substr(host.rfind('.') + 1);
                           return try_host(loopback, timeout, port, &cancel);
                         }};
  EXPECT_EQ(discover_fswidget_ip(0.3, env), "10.9.8.9");
  EXPECT_EQ(silent.connections(), 1) << "the earlier silent host was waited for";
}

struct ProbeCase {
  const char* name;
  FakeFswidgetServer::Mode mode;
  std::string reply;
  bool answers;
};
// Test names come from the rows; print the row by its name too.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }


class FswidgetProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(FswidgetProbe, CountsTheBarsOfTheReply) {
  const auto& c = GetParam();
  FakeFswidgetServer server({.mode = c.mode, .reply = [&](int) { return std::optional<std::string>(c.reply); }});
  EXPECT_EQ(try_host("127.0.0.1", 0.2, server.port()), c.answers);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, FswidgetProbe,
    ::testing::Values(ProbeCase{"eight_fields", FakeFswidgetServer::Mode::reply, "1|2|3|4|5|6|7|8\n", true},
                      ProbeCase{"only_zeros", FakeFswidgetServer::Mode::reply, "0|0|0|0|0|0|0|0\n", true},
                      ProbeCase{"seven_bars_of_words", FakeFswidgetServer::Mode::reply, "a|b|c|d|e|f|g|h", true},
                      ProbeCase{"six_bars", FakeFswidgetServer::Mode::reply, "1|2|3|4|5|6|7\n", false},
                      ProbeCase{"invalid_bytes_dropped", FakeFswidgetServer::Mode::reply, "\xff\xfe" "1|2|3|4|5|6|7|8", true},
                      ProbeCase{"silent", FakeFswidgetServer::Mode::silent, "", false},
                      ProbeCase{"closes", FakeFswidgetServer::Mode::close_at_once, "", false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FswidgetProbe, ARefusedConnectionIsNo) { EXPECT_FALSE(try_host("127.0.0.1", 0.2, testing::free_tcp_port())); }

// ---- UDP discovery: the listener only listens ----

DiscoveryEnv with_local(const char* address) {
  return {.local_ip = [address] { return std::string(address); }};
}

// Sends `payload` every 20 ms until the scope ends.
class Repeater {
 public:
  Repeater(std::uint16_t port, std::string payload)
      : thread_([this, port, payload = std::move(payload)] {
          const XgpsSender sender(port);
          while (!done_) {
            sender.send(payload);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~Repeater() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(UdpDiscovery, NotesTheSenderOfTheFirstXgpsDatagram) {
  const auto port = testing::free_udp_port();
  const Repeater sim(port, "XGPSsim,1,2,3,4,5");
  const auto start = testing::steady_seconds();
  EXPECT_EQ(discover_udp_ip(port, 0.2, 2.0, with_local("10.20.30.40")), "127.0.0.1");
  EXPECT_LT(testing::steady_seconds() - start, 2.0) << "the first XGPS datagram ends the listening";
}

TEST(UdpDiscovery, OtherDatagramsAreNoAnswer) {
  const auto port = testing::free_udp_port();
  const Repeater other(port, "XATTsim,1,2,3");
  EXPECT_FALSE(discover_udp_ip(port, 0.2, 0.6, with_local("10.20.30.40")));
  const Repeater garbage(port, "\xff\xfeXGPS");
  EXPECT_FALSE(discover_udp_ip(port, 0.2, 0.6, with_local("10.20.30.40")));
}

TEST(UdpDiscovery, WithoutANetworkAddressItListensOnceOnThisMachine) {
  const auto port = testing::free_udp_port();
  EXPECT_FALSE(discover_udp_ip(port, 0.2, 2.0, with_local("127.0.0.1")));
  const Repeater sim(port, "XGPS,1,2,3,4,5");
  EXPECT_EQ(discover_udp_ip(port, 0.2, 2.0, with_local("127.0.0.1")), "127.0.0.1");
}

TEST(UdpDiscovery, APortHeldWithoutReuseIsNotFound) {
  const auto port = testing::free_udp_port();
  const auto holder = net::open_udp_listener(port, {.reuse_address = false, .reuse_port = false, .broadcast = false});
  EXPECT_FALSE(discover_udp_ip(port, 0.2, 0.6, with_local("10.20.30.40")));
  EXPECT_FALSE(discover_udp_ip(port, 0.2, 0.6, with_local("127.0.0.1")));
}

TEST(UdpDiscovery, ClosesItsSocketBeforeItReturns) {
  const auto port = testing::free_udp_port();
  EXPECT_FALSE(discover_udp_ip(port, 0.2, 0.5, with_local("10.20.30.40")));
  // Binding without reuse succeeds only if no socket holds the port any more.
  EXPECT_NO_THROW(net::open_udp_listener(port, {.reuse_address = false, .reuse_port = false, .broadcast = false}));
}

TEST(LocalAddress, IsTheAddressOfTheInterfaceTowardsTheTarget) {
  EXPECT_EQ(get_local_ip("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(get_local_ip("not-an-address"), "127.0.0.1");
}

}  // namespace
}  // namespace tarvik
