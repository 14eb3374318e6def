// The real bridge window under the offscreen platform, its SimAPI folder in a temporary
// LOCALAPPDATA and its feed from a fake FSWidget server on loopback, with short waits.
#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "bridge_clock_fixture.h"
#include "elided_label.h"
#include "fake_fswidget_server.h"
#include "line_recorder.h"
#include "radio_display.h"
#include "temp_dir.h"

namespace tarvik::corvane::testing {

// Whether the hosts file names "localhost" (a bare system may have none).
inline bool localhost_in_hosts_file() {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word.empty() || word[0] == '#') continue;
    while (words >> word)
      if (word == "localhost") return true;
  }
  return false;
}

using tarvik::testing::FakeFswidgetServer;
using tarvik::testing::LineRecorder;
using tarvik::testing::TempDir;

class WindowTest : public ::testing::Test {
 protected:
  TempDir dir;
  LineRecorder console;
  LineRecorder errors;
  LineRecorder feed;
  std::unique_ptr<FakeFswidgetServer> server;
  std::unique_ptr<RadioDisplay> window;
  double cycle_wait_s = 0.05;  // set before open()
  // The window's and the feed's clock, when use_fake_clock is set before open().
  FakeClock clock;
  bool use_fake_clock = false;
  // A folder inside the temporary one to serve as LOCALAPPDATA; set before open().
  std::string app_data_subfolder;
  // Changes to the window's options; set before open().
  std::function<void(RadioDisplay::Options&)> tweak;

  // A feed that answers with a fix, or one that never answers (no fix at all).
  void open(FakeFswidgetServer::Mode mode = FakeFswidgetServer::Mode::reply, int ident_ms = 18000,
            FakeFswidgetServer::Reply reply = {}) {
    server = std::make_unique<FakeFswidgetServer>(
        FakeFswidgetServer::Options{.mode = mode, .reply = std::move(reply), .lifetime_s = 60.0});
    RadioDisplay::Options options;
    // The loopback address itself: "localhost" needs a hosts file, which a bare system may lack.
    options.fswidget_host = "127.0.0.1";
    const std::string local = (app_data_subfolder.empty() ? dir.path() : dir.path() / app_data_subfolder).string();
    options.simapi.env = [local](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "LOCALAPPDATA") return local;
      return std::nullopt;
    };
    options.simapi.console = console.sink();
    options.telemetry = {.fswidget_port = server->port(),
                         .timing = {.connect_timeout_s = 1.0, .io_timeout_s = 0.5, .request_interval_s = 0.02,
                                    .reconnect_delay_s = 0.05, .max_reconnect_delay_s = 0.1},
                         .console = feed.sink()};
    options.console = console.sink();
    options.error_console = errors.sink();
    options.cycle_wait_s = cycle_wait_s;
    options.error_wait_s = 0.05;
    options.ident_ms = ident_ms;
    options.status_refresh_ms = 20;
    if (use_fake_clock) {
      options.clock = clock.clock();
      options.telemetry.clock = clock.seconds();
    }
    if (tweak) tweak(options);
    window = std::make_unique<RadioDisplay>(std::move(options));
    window->show();
  }

  void TearDown() override {
    window.reset();
    server.reset();
  }

  template <class T>
  T* find(const char* name) const {
    T* widget = window->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  std::string label(const char* name) const { return find<QLabel>(name)->text().toStdString(); }
  // The whole text of a status row, however it is shortened on screen.
  ElidedLabel* status_label(const char* name) const {
    auto* l = dynamic_cast<ElidedLabel*>(find<QLabel>(name));
    EXPECT_NE(l, nullptr) << name << " is no ElidedLabel";
    return l;
  }
  std::string status(const char* name) const {
    auto* l = status_label(name);
    return l ? l->full_text().toStdString() : std::string();
  }
  std::string line(const char* name) const { return find<QLineEdit>(name)->text().toStdString(); }
  std::string messages() const { return find<QPlainTextEdit>("message_log")->toPlainText().toStdString(); }
  void click(const char* name) const { QTest::mouseClick(find<QAbstractButton>(name), Qt::LeftButton); }

  std::filesystem::path input_path() const { return window->simapi_input_path(); }
  std::string input_text() const { return tarvik::testing::read_file(input_path()); }
  void append_output(const std::string& lines) const {
    std::ofstream out(window->simapi_output_path(), std::ios::binary | std::ios::app);
    out << lines;
  }

  // Starts the exchange and waits for the first fix and input file.
  bool run_until_first_record() {
    window->start_reception();
    return QTest::qWaitFor([&] { return std::filesystem::exists(input_path()) && !line("position_entry").empty(); },
                           10000);
  }
};

}  // namespace tarvik::corvane::testing
