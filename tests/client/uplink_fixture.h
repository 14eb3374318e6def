// A fake multiplayer server, a folder for the flight log and a recorder of every line the
// uplink client prints, with client options pointed at them and shortened waits.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fake_mp_server.h"
#include "line_recorder.h"
#include "temp_dir.h"
#include "uplink_client.h"
#include "xgps_sender.h"

namespace tarvik {

using testing::eventually;
using testing::FakeMultiplayerServer;
using testing::RecordedRequest;

inline constexpr const char* KEY = "test-key-4f1c";

// Every line the client prints: plain ones and channel ones, with their channel.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> plain;
  std::vector<std::string> debug;     // "atc|text" or "ledger|text", "!" after the channel when critical
  std::vector<std::string> all() {
    const std::lock_guard lock(mutex);
    std::vector<std::string> out = plain;
    out.insert(out.end(), debug.begin(), debug.end());
    return out;
  }
  std::vector<std::string> plain_lines() {
    const std::lock_guard lock(mutex);
    return plain;
  }
  std::vector<std::string> debug_lines() {
    const std::lock_guard lock(mutex);
    return debug;
  }
  bool has(const std::string& needle) {
    for (const auto& l : all())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  int count(const std::string& needle) {
    int n = 0;
    for (const auto& l : all())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
};

class UplinkTest : public ::testing::Test {
 protected:
  TarvikClient::Options options() {
    TarvikClient::Options o;
    o.api_key = KEY;
    o.server_url = server.base_url();
    o.aerofly_port = udp_port;
    o.timing = {.update_interval_s = 0.2, .stale_timeout_s = 0.6, .http_timeout_s = 2.0, .pass_pause_s = 0.02,
                .stale_pause_s = 0.05, .error_pause_s = 0.05, .join_timeout_s = 2.0};
    o.source_template.console = [this](const std::string& l) { record_plain("feed: " + l); };
    o.console = [this](const std::string& l) { record_plain(l); };
    o.debug = [this](std::string_view channel, std::string_view msg, bool always) {
      const std::lock_guard lock(lines.mutex);
      lines.debug.push_back(std::string(channel) + (always ? "!" : "") + "|" + std::string(msg));
    };
    o.ledger_dir = folder.path();
    return o;
  }
  void record_plain(const std::string& l) {
    const std::lock_guard lock(lines.mutex);
    lines.plain.push_back(l);
  }
  std::vector<RecordedRequest> positions() { return server.requests_for("PUT", "/api/position"); }
  bool wait_for_position_with_latitude(double latitude, double timeout_s = 10) {
    return server.wait_until(
        [&](const std::vector<RecordedRequest>& all) {
          for (const auto& r : all)
            if (r.method == "PUT" && r.path == "/api/position" && r.json && (*r.json)["latitude"] == latitude) return true;
          return false;
        },
        timeout_s);
  }

  FakeMultiplayerServer server;
  testing::TempDir folder;
  std::uint16_t udp_port = testing::free_udp_port();
  Lines lines;
};

}  // namespace tarvik
