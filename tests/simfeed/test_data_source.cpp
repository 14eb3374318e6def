#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <functional>
#include <memory>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "fake_fswidget_server.h"
#include "line_recorder.h"
#include "net.h"
#include "raw_tcp.h"
#include "simulator_data_source.h"
#include "platform_limits.h"
#include "xgps_sender.h"

namespace tarvik {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::eventually;
using testing::FakeFswidgetServer;
using testing::LineRecorder;
using testing::XgpsSender;

constexpr double HANG = 1000.0;  // a wait that only a stop can end in a test's lifetime

using testing::localhost_in_hosts_file;

#define REQUIRE_LOCALHOST() \
  if (!localhost_in_hosts_file()) GTEST_SKIP() << "localhost is not in /etc/hosts"

// How many times `line` came out: once for each plain copy, N for each summary of N repeats.
long long times_printed(const std::vector<std::string>& lines, const std::string& line) {
  static const std::regex summary(R"((.*) \(repeated (\d+) times in \d+ s\))");
  long long total = 0;
  for (const auto& l : lines) {
    std::smatch m;
    if (l == line) {
      ++total;
    } else if (std::regex_match(l, m, summary) && m[1] == line) {
      total += std::stoll(m[2]);
    }
  }
  return total;
}

// How many bad datagrams the lines account for: each error line once (N times for a summary of
// N repeats), each "… N more bad datagrams in S s" N times.
long long datagrams_accounted(const std::vector<std::string>& lines) {
  static const std::regex repeated(R"(Error receiving UDP data: .* \(repeated (\d+) times in \d+ s\))");
  static const std::regex more("\u2026 (\\d+) more bad datagrams in \\d+ s");
  long long total = 0;
  for (const auto& l : lines) {
    std::smatch m;
    if (std::regex_match(l, m, repeated) || std::regex_match(l, m, more)) {
      total += std::stoll(m[1]);
    } else if (l.starts_with("Error receiving UDP data: ")) {
      ++total;
    }
  }
  return total;
}

SimulatorDataSource::Options udp_options(std::uint16_t port, LineRecorder& console) {
  return {.source_type = DataSourceType::UDP, .udp_port = port, .console = console.sink()};
}

SimulatorDataSource::Options fswidget_options(std::uint16_t port, LineRecorder& console) {
  SimulatorDataSource::Options o{.source_type = DataSourceType::FSWIDGET,
                                 .fswidget_ip = "127.0.0.1",
                                 .fswidget_port = port,
                                 .console = console.sink()};
  return o;
}

// ---- freshness ----

TEST(DataSourceFreshness, NothingBeforeTheFirstFix) {
  SimulatorDataSource source;
  EXPECT_FALSE(source.get_latest_gps());
  for (double timeout : {0.0, 5.0, 1e12}) EXPECT_FALSE(source.is_receiving_data(timeout));
  EXPECT_EQ(source.last_gps_time(), 0.0);
  EXPECT_FALSE(source.running());
  source.stop();  // never ran: only clears the flag
  EXPECT_FALSE(source.running());
}

TEST(DataSourceFreshness, AFixCountsUntilItIsFiveSecondsOld) {
  const auto port = testing::free_udp_port();
  LineRecorder console;
  std::atomic<double> now{1000.0};
  auto options = udp_options(port, console);
  options.clock = [&] { return now.load(); };
  SimulatorDataSource source(options);
  source.start();
  XgpsSender(port).send("XGPS,1,2,3,4,5");
  ASSERT_TRUE(eventually([&] { return source.messages_received() == 1; }));
  EXPECT_EQ(source.last_gps_time(), 1000.0);
  now = 1004.9;
  EXPECT_TRUE(source.is_receiving_data());
  now = 1005.0;
  EXPECT_FALSE(source.is_receiving_data());
  EXPECT_TRUE(source.is_receiving_data(5.5));
  source.stop();
  // The fix outlives the feed.
  ASSERT_TRUE(source.get_latest_gps());
  EXPECT_EQ(source.get_latest_gps()->latitude(), 2.0);
}

// ---- UDP ----

TEST(UdpSource, StoresFixesAndCallsBack) {
  const auto port = testing::free_udp_port();
  LineRecorder console;
  SimulatorDataSource source(udp_options(port, console));
  std::atomic<int> calls{0};
  source.set_on_gps_update([&](const GPSData& fix) {
    EXPECT_EQ(fix.source_type(), DataSourceType::UDP);
    ++calls;
  });
  source.start();
  source.start();  // a second start does nothing
  EXPECT_TRUE(source.running());
  const XgpsSender sim(port);
  sim.send_fix(-122.375, 37.619, 100.0, 284.5, 10.0);
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  sim.send("XGPSsim,8.5,47.3,500,90,0");
  ASSERT_TRUE(eventually([&] { return calls == 2; }));
  const auto fix = source.get_latest_gps();
  ASSERT_TRUE(fix);
  EXPECT_DOUBLE_EQ(fix->latitude(), 47.3);
  EXPECT_EQ(fix->raw_message(), "XGPSsim,8.5,47.3,500,90,0");
  EXPECT_TRUE(source.is_receiving_data());
  source.stop();
  EXPECT_FALSE(source.running());
  EXPECT_EQ(source.messages_received(), 2);
  EXPECT_TRUE(console.lines().empty());
}

// What the client itself broadcasts to a tablet on the same port comes back to its listener.
TEST(UdpSource, TabletTrafficAndAttitudeTextsAreIgnoredSilently) {
  const auto port = testing::free_udp_port();
  LineRecorder console;
  SimulatorDataSource source(udp_options(port, console));
  source.start();
  const XgpsSender sim(port);
  sim.send("XGPSsim,8.5,47.3,500,90,0");
  ASSERT_TRUE(eventually([&] { return source.get_latest_gps().has_value(); }));
  sim.send("XTRAFFICTarvik,4921900,47.50000000,8.60000000,3000.0,0.0,1,90.0,120.0,SWR12");
  sim.send("XTRAFFICTarvik,4921900,-33.90000000,-151.20000000,3000.0,0.0,1,90.0,120.0,");
  sim.send("XATTsim,90.0,2.0,-1.0");
  sim.send("XGPSsim,8.6,47.4,500,90,0");
  ASSERT_TRUE(eventually([&] { return source.get_latest_gps() && source.get_latest_gps()->latitude() == 47.4; }));
  source.stop();
  EXPECT_EQ(source.get_latest_gps()->raw_message(), "XGPSsim,8.6,47.4,500,90,0") << "never taken for a fix";
  EXPECT_TRUE(console.lines().empty());
}

TEST(UdpSource, BadDatagramsArePrintedAndTheFeedGoesOn) {
  const auto port = testing::free_udp_port();
  LineRecorder console;
  SimulatorDataSource source(udp_options(port, console));
  source.start();
  const XgpsSender sim(port);
  sim.send("XATTsim,90.0,2.0,-1.5");              // another message of the simulator: silently dropped
  sim.send("XGPS,0,0,0,90,0");                    // null fix: no fix, no word
  sim.send("XGPS,1.2.3,2,3,4,5");                 // conversion error
  sim.send(std::string("XGPS,\xff,1,2,3,4", 14)); // invalid UTF-8
  sim.send("XGPS,1,2,3,4,5" + std::string(2000, ' '));  // larger than 1024 bytes
  sim.send(std::string("\x00\x01\x02\xfe\xfd binary", 12));
  sim.send("XGPS,7,8,9,10,11");
  ASSERT_TRUE(eventually([&] { return source.messages_received() == 1; }));
  source.stop();
  EXPECT_EQ(source.get_latest_gps()->latitude(), 8.0);
  EXPECT_THAT(console.lines(),
              ElementsAre("Error receiving UDP data: could not convert string to float: '1.2.3'",
                          "Error receiving UDP data: invalid UTF-8: byte 0xff at position 5",
                          "Error receiving UDP data: datagram of 2014 bytes exceeds the 1024-byte buffer",
                          "Error receiving UDP data: invalid UTF-8: byte 0xfe at position 3"));
}

TEST(UdpSource, OnlyNullFixesStoreNothing) {
  const auto port = testing::free_udp_port();
  LineRecorder console;
  SimulatorDataSource source(udp_options(port, console));
  std::atomic<int> calls{0};
  source.set_on_gps_update([&](const GPSData&) { ++calls; });
  source.start();
  const XgpsSender sim(port);
  for (int i = 0; i < 5; ++i) sim.send("XGPSAerofly,0.0,0.0,0.0,90.0,0.0");
  // A marker that errors out shows that every earlier datagram has been handled.
  sim.send("XGPS,-,0,0,90,0");
  ASSERT_TRUE(console.wait_for_count(1, 10));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(source.get_latest_gps());
  EXPECT_FALSE(source.is_receiving_data());
}

TEST(UdpSource, AFailingCallbackIsReportedAndTheFeedGoesOn) {
  const auto port = testing::free_udp_port();
  LineRecorder console;
  auto options = udp_options(port, console);
  options.timing.repeat_window_s = 0.2;
  options.timing.udp_receive_timeout_s = 0.05;
  SimulatorDataSource source(options);
  source.set_on_gps_update([](const GPSData&) { throw std::runtime_error("display gone"); });
  source.start();
  const XgpsSender sim(port);
  sim.send("XGPS,1,2,3,4,5");
  sim.send("XGPS,1,2,3,4,6");
  ASSERT_TRUE(eventually([&] { return source.messages_received() == 2 && console.size() == 2; }));
  // The repeat is held back for the window, then written as itself: a single repeat needs no count.
  EXPECT_THAT(console.lines(), ElementsAre("Error in GPS update callback: display gone",
                                           "Error in GPS update callback: display gone"));
}

struct FloodCase {
  const char* name;
  std::function<std::string(int)> datagram;  // the n-th bad datagram
};
void PrintTo(const FloodCase& row, std::ostream* os) { *os << row.name; }

class UdpFlood : public ::testing::TestWithParam<FloodCase> {};

// Every bad datagram is accounted for, by a line of its own or in a count, and the lines stay
// a few a second: the first of the window, then one summary.
TEST_P(UdpFlood, IsSummedUpWhateverTheLinesVaryIn) {
  const auto port = testing::free_udp_port();
  LineRecorder console;
  auto options = udp_options(port, console);
  options.timing.repeat_window_s = 1.0;
  options.timing.udp_receive_timeout_s = 0.1;
  SimulatorDataSource source(options);
  source.start();
  const XgpsSender sim(port);
  constexpr int BAD = 100000;
  constexpr int BATCH = 50;
  const double began = testing::steady_seconds();
  for (int sent = 0; sent < BAD; sent += BATCH) {
    for (int i = 0; i < BATCH; ++i) sim.send(GetParam().datagram(sent + i));
    // A good fix after each batch: once it is stored the batch has been read, so the socket's
    // buffer never overflows and every bad datagram is counted.
    sim.send("XGPS,1,2,3,4,5");
    const long long fixes = sent / BATCH + 1;
    const double deadline = testing::steady_seconds() + 10.0;
    while (source.messages_received() < fixes) {
      ASSERT_LT(testing::steady_seconds(), deadline) << "batch " << fixes << " not handled";
      std::this_thread::yield();
    }
  }
  // No further line comes: the last count still comes out once its window has passed.
  ASSERT_TRUE(eventually([&] { return datagrams_accounted(console.lines()) == BAD; }, 20));
  const double elapsed = testing::steady_seconds() - began;
  source.stop();
  const auto lines = console.lines();
  EXPECT_THAT(lines[0], ::testing::StartsWith("Error receiving UDP data: "));
  EXPECT_EQ(datagrams_accounted(lines), BAD);
  // Five lines and one count a window at most (the same line repeated collapses further).
  EXPECT_LE(lines.size(), 6 * (2 + static_cast<std::size_t>(elapsed / options.timing.bad_datagram_window_s)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UdpFlood,
    ::testing::Values(FloodCase{"OneBadDatagramOverAndOver", [](int) { return std::string("XGPS,1.2.3,2,3,4,5"); }},
                      // Random garbage: each line names another byte and position.
                      FloodCase{"GarbageNamingADifferentByteEachTime",
                                [](int n) {
                                  std::string d = "XGPS," + std::string(static_cast<std::size_t>(n % 50), '1');
                                  d += static_cast<char>(0x80 + n % 64);
                                  return d;
                                }},
                      FloodCase{"ConversionErrorsThatQuoteTheirInput",
                                [](int n) { return "XGPS,1.2." + std::to_string(n) + ",2,3,4,5"; }}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(UdpSource, DifferentLinesStillPrintInTheirOrder) {
  const auto port = testing::free_udp_port();
  LineRecorder console;
  SimulatorDataSource source(udp_options(port, console));
  source.start();
  const XgpsSender sim(port);
  for (const char* d : {"XGPS,1.2.3,2,3,4,5", "XGPS,1.2.3,2,3,4,5", "XGPS,1.2.3,2,3,4,5", "XGPS,--5,2,3,4,5",
                        "XGPS,1.2.3,2,3,4,5", "XGPS,--5,2,3,4,5", "XGPS,--5,2,3,4,5", "XGPS,1,2,3,4,5"})
    sim.send(d);
  ASSERT_TRUE(eventually([&] { return source.messages_received() == 1; }));
  const std::string a = "Error receiving UDP data: could not convert string to float: '1.2.3'";
  const std::string b = "Error receiving UDP data: could not convert string to float: '--5'";
  // Five lines of one kind from one sender a second: the two last ones are only counted.
  EXPECT_THAT(console.lines(), ElementsAre(a, a + " (repeated 2 times in 1 s)", b, a));
  source.stop();  // the end of the feed brings the count out
  EXPECT_THAT(console.lines(), ElementsAre(a, a + " (repeated 2 times in 1 s)", b, a, "\u2026 2 more bad datagrams in 1 s"));
}

TEST(UdpSource, APortHeldWithoutReuseFailsTheStart) {
  LineRecorder console;
  const auto held = testing::free_udp_port();
  const auto holder = net::open_udp_listener(held, {.reuse_address = false, .reuse_port = false, .broadcast = false});
  SimulatorDataSource source(udp_options(held, console));
  EXPECT_THROW(source.start(), net::SocketError);
  EXPECT_FALSE(source.running());
  source.stop();
}

TEST(UdpSource, SharesItsPortWithAnotherListenerThatReusesIt) {
  const auto port = testing::free_udp_port();
  const auto monitor = net::open_udp_listener(port);
  LineRecorder console;
  SimulatorDataSource source(udp_options(port, console));
  EXPECT_NO_THROW(source.start());
  source.stop();
}

TEST(UdpSource, PrintsToStandardOutputByDefault) {
  const auto port = testing::free_udp_port();
  ::testing::internal::CaptureStdout();
  {
    SimulatorDataSource source(DataSourceType::UDP, port);
    source.start();
    XgpsSender(port).send("XGPS,--5,2,3,4,5");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    source.stop();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Error receiving UDP data: could not convert string to float: '--5'\n");
}

TEST(UdpSource, ReadersSeeWholeFixesWhileTheFeedWrites) {
  const auto port = testing::free_udp_port();
  LineRecorder console;
  SimulatorDataSource source(udp_options(port, console));
  source.start();
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        if (const auto fix = source.get_latest_gps()) {
          // Every datagram below has latitude == longitude + 1.
          if (fix->latitude() != fix->longitude() + 1) ++bad;
        }
        (void)source.is_receiving_data();
        (void)source.messages_received();
      }
    });
  }
  const XgpsSender sim(port);
  for (int i = 1; i <= 300; ++i) sim.send("XGPS," + std::to_string(i) + "," + std::to_string(i + 1) + ",3,4,5");
  EXPECT_TRUE(eventually([&] { return source.messages_received() > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // readers keep reading while the rest arrives
  done = true;
  for (auto& t : readers) t.join();
  source.stop();
  EXPECT_EQ(bad, 0);
}

// ---- FSWidget ----

TEST(FswidgetSource, AsksAboutTenTimesASecondAndStoresFixes) {
  FakeFswidgetServer server;
  LineRecorder console;
  SimulatorDataSource source(fswidget_options(server.port(), console));
  source.start();
  ASSERT_TRUE(server.wait_for_requests(5, 10));
  ASSERT_TRUE(eventually([&] { return source.messages_received() >= 5; }));
  source.stop();
  const auto fix = source.get_latest_gps();
  ASSERT_TRUE(fix);
  EXPECT_EQ(fix->source_type(), DataSourceType::FSWIDGET);
  EXPECT_EQ(fix->altitude(), 1900);
  EXPECT_EQ(fix->raw_message(), "47.26|11.34|1900|75|72|0|0|0");
  EXPECT_EQ(server.connections(), 1);
  // Requests are paced by the 0.1 s pause after each reply.
  const auto times = server.request_times();
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 0.09);
  EXPECT_TRUE(console.lines().empty());
}

// The feed reads a fast server's reply when the pause after it ends; whatever the reply time
// does, the next request still waits the whole pause after the reply.
TEST(FswidgetSource, ThePauseRunsFromEachReplysArrivalWhateverTheReplyTime) {
  std::mutex m;
  std::vector<double> answered;  // when each reply went out
  FakeFswidgetServer server({.reply = [&](int n) -> std::optional<std::string> {
    // Every fourth reply is slower than the ones the feed has learnt from, then fast again.
    if (n % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(40));
    const std::lock_guard lock(m);
    answered.push_back(testing::steady_seconds());
    return std::string("47.26|11.34|1900|75|72|0|0|0\n");
  }});
  LineRecorder console;
  SimulatorDataSource source(fswidget_options(server.port(), console));
  source.start();
  ASSERT_TRUE(server.wait_for_requests(13, 10));
  source.stop();
  const auto requests = server.request_times();
  const std::lock_guard lock(m);
  std::vector<double> after_fast;
  for (std::size_t n = 0; n + 1 < requests.size() && n < answered.size(); ++n) {
    EXPECT_GE(requests[n + 1] - answered[n], 0.098) << "request " << n + 1;
    if (n % 4 != 3) after_fast.push_back(requests[n + 1] - answered[n]);
  }
  // Not much more than the pause either: a reply read late does not slow the rhythm.
  std::sort(after_fast.begin(), after_fast.end());
  ASSERT_FALSE(after_fast.empty());
  EXPECT_LT(after_fast[after_fast.size() / 2], 0.12);
  EXPECT_TRUE(console.lines().empty());
}

// Only a short pause is waited out before reading: with a long one the fix would be as old.
TEST(FswidgetSource, AReplyBeforeALongPauseIsReadAsItComes) {
  FakeFswidgetServer server;
  LineRecorder console;
  auto options = fswidget_options(server.port(), console);
  options.timing.request_interval_s = 0.6;
  SimulatorDataSource source(options);
  std::mutex m;
  std::vector<double> stored;
  source.set_on_gps_update([&](const GPSData&) {
    const std::lock_guard lock(m);
    stored.push_back(testing::steady_seconds());
  });
  source.start();
  ASSERT_TRUE(eventually([&] { return source.messages_received() >= 3; }, 10));
  source.stop();
  const auto requests = server.request_times();
  const std::lock_guard lock(m);
  for (std::size_t n = 0; n < 3; ++n) EXPECT_LT(stored[n] - requests[n], 0.3) << "reply " << n;
}

TEST(FswidgetSource, ALongReplyIsCutAfterItsHundredAndFirstByte) {
  // 101 bytes that parse (fields after the eighth are ignored), then the rest of the line.
  std::string head = "47.26|11.34|1900|75|72|0|0|0|";
  head += std::string(101 - head.size(), 'a');
  const std::string rest = "5|6|7|8|9|10|11|12\n";
  FakeFswidgetServer server({.reply = [&](int n) -> std::optional<std::string> {
    if (n == 0) return head + rest;
    return std::string("1|2|3|4|5|6|7|8\n");
  }});
  LineRecorder console;
  SimulatorDataSource source(fswidget_options(server.port(), console));
  std::mutex m;
  std::vector<double> latitudes;
  source.set_on_gps_update([&](const GPSData& fix) {
    const std::lock_guard lock(m);
    latitudes.push_back(fix.latitude());
  });
  source.start();
  ASSERT_TRUE(eventually([&] { return source.messages_received() >= 3; }));
  source.stop();
  const std::lock_guard lock(m);
  EXPECT_THAT(std::vector<double>(latitudes.begin(), latitudes.begin() + 3), ElementsAre(47.26, 5.0, 1.0));
}

TEST(FswidgetSource, SurvivesAHugeLineAndInvalidText) {
  FakeFswidgetServer server({.reply = [](int n) -> std::optional<std::string> {
    if (n == 0) return std::string(10000, 'x') + "\n";
    if (n == 150) return std::string("\xff\xfe|2|3|4|5|6|7|8\n");
    return std::string("1|2|3|4|5|6|7|8\n");
  }});
  LineRecorder console;
  auto options = fswidget_options(server.port(), console);
  options.timing.request_interval_s = 0.001;
  SimulatorDataSource source(options);
  source.start();
  ASSERT_TRUE(console.wait_for_count(1, 20));
  ASSERT_TRUE(server.wait_for_connections(2, 10));
  ASSERT_TRUE(eventually([&] { return source.messages_received() > 0; }));
  source.stop();
  EXPECT_THAT(console.lines(), ElementsAre("Error processing FSWidget data: invalid UTF-8: byte 0xff at position 0"));
}

TEST(FswidgetSource, AServerThatClosesAtOnceIsRetriedWithTheBackOff) {
  // Scaled down tenfold: 0.1, 0.2, 0.4 s.
  FakeFswidgetServer server({.mode = FakeFswidgetServer::Mode::close_at_once});
  LineRecorder console;
  auto options = fswidget_options(server.port(), console);
  options.timing.reconnect_delay_s = 0.1;
  options.timing.max_reconnect_delay_s = 0.4;
  options.timing.repeat_window_s = 0.3;
  SimulatorDataSource source(options);
  source.start();
  ASSERT_TRUE(server.wait_for_connections(5, 20));
  ASSERT_TRUE(console.wait_for_count(4, 20));
  source.stop();
  const std::string closed = "FSWidget connection error: Connection closed by server, retrying in ";
  const auto lines = console.lines();
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              ElementsAre(closed + "0.1s...", closed + "0.2s...", closed + "0.4s...", closed + "0.4s..."));
  const auto times = server.connection_times();
  const double delays[] = {0.1, 0.2, 0.4, 0.4};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_GE(times[i + 1] - times[i], delays[i] - 0.01) << "after connection " << i;
}

TEST(FswidgetSource, AConnectionThatGaveAFixIsReconnectedAtOnce) {
  // Every second request of the server is answered by closing the connection.
  FakeFswidgetServer server({.reply = [](int n) -> std::optional<std::string> {
    if (n % 2 == 0) return std::string("47.26|11.34|1900|75|72|0|0|0\n");
    return std::nullopt;
  }});
  LineRecorder console;
  auto options = fswidget_options(server.port(), console);
  options.timing.reconnect_delay_s = HANG;  // a back-off would stall the test
  SimulatorDataSource source(options);
  source.start();
  ASSERT_TRUE(server.wait_for_connections(4, 10));
  ASSERT_TRUE(console.wait_for_count(1, 10));
  source.stop();
  EXPECT_EQ(console.lines()[0], "FSWidget connection error: Connection closed by server");
  EXPECT_GE(source.messages_received(), 3);
}

TEST(FswidgetSource, ARefusedConnectInAnOutageIsSummedUp) {
  const auto port = testing::free_tcp_port();
  LineRecorder console;
  auto options = fswidget_options(port, console);
  options.timing.reconnect_delay_s = 0.1;  // ten refusals a second
  options.timing.max_reconnect_delay_s = 0.1;
  options.timing.repeat_window_s = 0.5;
  SimulatorDataSource source(options);
  const double began = testing::steady_seconds();
  source.start();
  ASSERT_TRUE(console.wait_for_count(3, 20));
  const double elapsed = testing::steady_seconds() - began;
  source.stop();
  const std::string refused =
      "FSWidget connection failed: " + testing::connection_refused_text() + ", retrying in 0.1s...";
  const auto lines = console.lines();
  EXPECT_EQ(lines[0], refused);
  // Then a summary of several refusals per window; the stop brings out the last count.
  for (std::size_t i = 1; i < lines.size(); ++i)
    EXPECT_GE(times_printed({lines[i]}, refused), i + 1 < lines.size() ? 2 : 1) << lines[i];
  // The first line, a summary per window, and the count that the stop brought out.
  EXPECT_LE(lines.size(), 3 + static_cast<std::size_t>(elapsed / options.timing.repeat_window_s));
}

TEST(FswidgetSource, ASilentServerIsAskedAgainAfterEachTimeOut) {
  FakeFswidgetServer server({.mode = FakeFswidgetServer::Mode::silent});
  LineRecorder console;
  auto options = fswidget_options(server.port(), console);
  options.timing.io_timeout_s = 0.2;
  SimulatorDataSource source(options);
  source.start();
  ASSERT_TRUE(server.wait_for_requests(4, 10));
  source.stop();
  const auto times = server.request_times();
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 0.19);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_TRUE(console.lines().empty());
}

TEST(FswidgetSource, BacksOffOneTwoFourEightTenTenAndStartsOverAfterAConnection) {
  // Scaled down tenfold: 0.1, 0.2, 0.4, 0.8, 1.0, 1.0 s.
  // Held for the whole test, so the refusals are ours even while other tests pick ports.
  auto held = std::make_unique<testing::RawTcpPort>(testing::RawTcpPort::Mode::held);
  const auto port = held->port();
  LineRecorder console;
  auto options = fswidget_options(port, console);
  options.timing.reconnect_delay_s = 0.1;
  options.timing.max_reconnect_delay_s = 1.0;
  options.timing.repeat_window_s = 0.5;
  SimulatorDataSource source(options);
  source.start();
  ASSERT_TRUE(console.wait_for_count(6, 20));
  {
#ifdef _WIN32
    held->release();  // Windows shares no port with a listener; the gap is only the bind's
#endif
    FakeFswidgetServer server({.port = port});
    ASSERT_TRUE(eventually([&] { return source.messages_received() > 0; }, 20));
#ifdef _WIN32
    server.stop();
    try {
      held = std::make_unique<testing::RawTcpPort>(testing::RawTcpPort::Mode::held, port);
    } catch (const std::runtime_error&) {
      // The closed server's connection may still claim the port there; the refusals follow all the same.
    }
#endif
  }
  const std::size_t before = console.size();
  ASSERT_TRUE(console.wait_for_count(before + 2, 20));
  source.stop();
  const auto lines = console.lines();
  const std::string refused = "FSWidget connection failed: " + testing::connection_refused_text() + ", retrying in ";
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 6),
              ElementsAre(refused + "0.1s...", refused + "0.2s...", refused + "0.4s...", refused + "0.8s...",
                          refused + "1.0s...", refused + "1.0s..."));
  // The server went away: the lost connection is reported, then the delays start over.
  std::vector<std::string> after(lines.begin() + static_cast<long>(before), lines.end());
  ASSERT_GE(after.size(), 2u);
  EXPECT_THAT(after[0], HasSubstr("FSWidget connection error: "));
  EXPECT_EQ(after[1], refused + "0.1s...");
}

TEST(FswidgetSource, BackOffInRealTime) {
  const auto port = testing::free_tcp_port();
  LineRecorder console;
  SimulatorDataSource source(fswidget_options(port, console));
  source.start();
  ASSERT_TRUE(console.wait_for_count(4, 20));
  source.stop();
  const auto lines = console.lines();
  const auto times = console.times();
  EXPECT_THAT(lines[0], ::testing::EndsWith("retrying in 1.0s..."));
  EXPECT_THAT(lines[1], ::testing::EndsWith("retrying in 2.0s..."));
  EXPECT_THAT(lines[2], ::testing::EndsWith("retrying in 4.0s..."));
  EXPECT_GE(times[1] - times[0], 1.0);
  EXPECT_GE(times[2] - times[1], 2.0);
  EXPECT_GE(times[3] - times[2], 4.0);
}

TEST(FswidgetSource, AHostThatDoesNotResolveIsAConnectionFailure) {
  LineRecorder console;
  auto options = fswidget_options(testing::free_tcp_port(), console);
  options.fswidget_ip = "bad..name";  // refused by the resolver itself: no query leaves the machine
  options.timing.reconnect_delay_s = HANG;
  SimulatorDataSource source(options);
  source.start();
  ASSERT_TRUE(console.wait_for_count(1, 10));
  source.stop();
  EXPECT_THAT(console.lines()[0], ::testing::StartsWith("FSWidget connection failed: Failed to resolve address bad..name: "));
  EXPECT_THAT(console.lines()[0], ::testing::EndsWith(", retrying in 1000.0s..."));
}

TEST(FswidgetSource, LocalhostIsTriedOnEveryAddressItNames) {
  REQUIRE_LOCALHOST();
  // The server listens on IPv4 only while localhost may name ::1 first.
  FakeFswidgetServer server;
  LineRecorder console;
  auto options = fswidget_options(server.port(), console);
  options.fswidget_ip = "localhost";
  SimulatorDataSource source(options);
  source.start();
  ASSERT_TRUE(eventually([&] { return source.messages_received() > 0; }));
}

// ---- stopping ----

struct StopCase {
  const char* name;
  std::function<void(SimulatorDataSource::Options&, std::uint16_t server_port, std::uint16_t free_port)> setup;
};
// Test names come from the rows; print the row by its name too.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }


class StopInEveryState : public ::testing::TestWithParam<StopCase> {};

// The waits are far longer than the test may take: only a stop that wakes the thread ends it.
TEST_P(StopInEveryState, EndsTheThreadWithoutWaitingOutTheWait) {
  FakeFswidgetServer silent({.mode = FakeFswidgetServer::Mode::silent});
  LineRecorder console;
  SimulatorDataSource::Options options{.console = console.sink()};
  options.timing = {.udp_receive_timeout_s = HANG, .connect_timeout_s = HANG, .io_timeout_s = HANG,
                    .request_interval_s = HANG, .reconnect_delay_s = HANG, .max_reconnect_delay_s = HANG,
                    .join_timeout_s = HANG};
  GetParam().setup(options, silent.port(), testing::free_tcp_port());
  SimulatorDataSource source(options);
  source.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it reach its wait
  source.stop();
  EXPECT_FALSE(source.running());
}

INSTANTIATE_TEST_SUITE_P(
    States, StopInEveryState,
    ::testing::Values(
        StopCase{"udp_waiting_for_a_datagram",
                 [](auto& o, auto, auto) { o.source_type = DataSourceType::UDP; o.udp_port = testing::free_udp_port(); }},
        StopCase{"fswidget_waiting_for_a_reply",
                 [](auto& o, auto server, auto) { o.source_type = DataSourceType::FSWIDGET; o.fswidget_ip = "127.0.0.1"; o.fswidget_port = server; }},
        StopCase{"fswidget_in_back_off",
                 [](auto& o, auto, auto free) { o.source_type = DataSourceType::FSWIDGET; o.fswidget_ip = "127.0.0.1"; o.fswidget_port = free; }}),
    [](const auto& p) { return std::string(p.param.name); });

// A listener that never accepts, with its backlog full: a further connect hangs in the handshake.
struct FullBacklog : testing::RawTcpPort {
  FullBacklog() : RawTcpPort(Mode::backlog_full) {}
};

TEST(StopInEveryState, EndsAConnectThatHangs) {
  const FullBacklog backlog;
  LineRecorder console;
  auto options = fswidget_options(backlog.port(), console);
  options.timing.connect_timeout_s = HANG;
  options.timing.join_timeout_s = HANG;
  SimulatorDataSource source(options);
  source.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  source.stop();
  EXPECT_TRUE(console.lines().empty());
}

// ---- auto-detection ----

TEST(AutoDetect, FswidgetFindingNothingUsesLocalhost) {
  REQUIRE_LOCALHOST();
  FakeFswidgetServer server;  // on 127.0.0.1 only
  LineRecorder console;
  auto options = fswidget_options(server.port(), console);
  options.fswidget_ip = "127.0.0.2";  // the caller's host is replaced by localhost
  options.auto_detect = true;
  std::atomic<int> probes{0};
  options.discovery = {.local_ip = [] { return std::string("10.11.12.13"); },
                       .probe = [&](const std::string&, double) { ++probes; return false; }};
  SimulatorDataSource source(options);
  source.start();
  EXPECT_EQ(probes, 254);
  EXPECT_EQ(source.fswidget_ip(), "localhost");
  EXPECT_FALSE(source.detected_ip());
  ASSERT_TRUE(eventually([&] { return source.messages_received() > 0; }));
  source.stop();
  EXPECT_EQ(console.lines()[0], "Warning: Could not auto-detect FSWidget, using default: localhost");
}

TEST(AutoDetect, FswidgetWithoutANetworkAddressIsLocalhost) {
  REQUIRE_LOCALHOST();
  FakeFswidgetServer server;
  LineRecorder console;
  auto options = fswidget_options(server.port(), console);
  options.auto_detect = true;
  options.discovery = {.local_ip = [] { return std::string("127.0.0.1"); },
                       .probe = [](const std::string&, double) { ADD_FAILURE() << "probed"; return false; }};
  SimulatorDataSource source(options);
  source.start();
  EXPECT_EQ(source.detected_ip(), "localhost");
  EXPECT_EQ(console.lines()[0], "Auto-detected FSWidget at: localhost");
}

TEST(AutoDetect, UdpNotesTheSenderButListensOnAllInterfaces) {
  const auto port = testing::free_udp_port();
  LineRecorder console;
  auto options = udp_options(port, console);
  options.auto_detect = true;
  options.discovery = {.local_ip = [] { return std::string("127.0.0.1"); }};
  std::atomic<bool> sending{true};
  std::thread sim([&] {
    const XgpsSender sender(port);
    while (sending) {
      sender.send("XGPS,1,2,3,4,5");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  SimulatorDataSource source(options);
  source.start();
  ASSERT_TRUE(eventually([&] { return source.messages_received() > 0; }));
  sending = false;
  sim.join();
  source.stop();
  EXPECT_EQ(source.detected_ip(), "127.0.0.1");
  EXPECT_EQ(console.lines()[0], "Auto-detected UDP simulator at: 127.0.0.1");
}

TEST(AutoDetect, UdpHearingNothingSaysSo) {
  LineRecorder console;
  auto options = udp_options(testing::free_udp_port(), console);
  options.auto_detect = true;
  options.discovery = {.local_ip = [] { return std::string("127.0.0.1"); }};
  SimulatorDataSource source(options);
  source.start();
  source.stop();
  EXPECT_FALSE(source.detected_ip());
  EXPECT_THAT(console.lines(), ElementsAre("Warning: Could not auto-detect UDP simulator, will listen on all interfaces"));
}

}  // namespace
}  // namespace tarvik
