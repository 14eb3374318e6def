#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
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

RecordedScan scan(const std::string& local, const std::vector<std::string>& answering) {
  RecordedScan r;
  const DiscoveryEnv env{.local_ip = [&] { return local; },
                         .probe = [&](const std::string& host, double timeout) {
                           EXPECT_EQ(timeout, 0.2);
                           r.probed.push_back(host);
                           return std::find(answering.begin(), answering.end(), host) != answering.end();
                         }};
  r.result = discover_fswidget_ip(0.2, env);
  return r;
}

TEST(FswidgetDiscovery, ProbesTheLocalAddressFirstThenTheNetworkInOrder) {
  const auto r = scan("192.168.1.20", {});
  EXPECT_FALSE(r.result);
  ASSERT_EQ(r.probed.size(), 254u);
  EXPECT_EQ(r.probed[0], "192.168.1.20");
  EXPECT_EQ(r.probed[1], "192.168.1.1");
  EXPECT_EQ(r.probed[19], "192.168.1.19");
  EXPECT_EQ(r.probed[20], "192.168.1.21");
  EXPECT_EQ(r.probed.back(), "192.168.1.254");
  for (const auto& host : r.probed) {
    EXPECT_NE(host, "192.168.1.0");
    EXPECT_NE(host, "192.168.1.255");
  }
}

TEST(FswidgetDiscovery, TheFirstAnswerWinsAndTheLocalMachineAlways) {
  EXPECT_EQ(scan("192.168.1.20", {"192.168.1.30", "192.168.1.7"}).result, "192.168.1.7");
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

TEST(FswidgetDiscovery, AStopEndsTheScan) {
  net::Waker stop;
  int probes = 0;
  const DiscoveryEnv env{.local_ip = [] { return std::string("192.168.7.9"); },
                         .probe = [&](const std::string&, double) {
                           if (++probes == 3) stop.signal();
                           return false;
                         },
                         .stop = &stop};
  EXPECT_FALSE(discover_fswidget_ip(0.2, env));
  EXPECT_EQ(probes, 3);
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
