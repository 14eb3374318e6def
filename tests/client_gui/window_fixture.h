// The real client window under the offscreen platform, pointed at a fake multiplayer server,
// with short waits and a configuration folder of its own.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config_utils.h"
#include "fake_mp_server.h"
#include "tarvik_gui.h"
#include "temp_dir.h"

namespace tarvik {

inline constexpr const char* KEY = "gui-test-key-7a2e";

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { set_base_dir_for_testing(config.path()); }
  void TearDown() override {
    if (gui && gui->is_connected() && !gui->disconnecting()) gui->disconnect();
    if (gui) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return !gui->is_connected(); }, 10000));
    }
    gui.reset();
    root.reset();
    set_base_dir_for_testing(std::nullopt);
  }

  TarvikClientGUI::Options options() {
    TarvikClientGUI::Options o;
    o.default_server_url = server.base_url();  // never the built-in default
    o.debug_api_requests = false;
    // The window's clock runs `clock_offset` ahead of the wall clock; the uplink client's does not.
    // Shared, so that a worker thread that outlives the test still reads a live value.
    o.clock = [offset = offset_holder] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + offset->load();
    };
    o.alert = [this](QWidget* window) {
      alerted_window = window;
      ++alerts;
    };
    o.own_fix_folder = config.path() / "own_fix";  // never the user's own
    o.timing = {.status_update_interval_ms = 50, .health_check_interval_ms = 200, .traffic_poll_interval_s = 0.2,
                .client_check_interval_s = 0.05, .detect_poll_ms = 20, .request_timeout_s = 2.0};
    o.customize_client = [this](TarvikClient::Options& c) {
      c.timing = {.update_interval_s = 0.2, .stale_timeout_s = 5.0, .http_timeout_s = 2.0, .pass_pause_s = 0.02,
                  .stale_pause_s = 0.05, .error_pause_s = 0.05, .join_timeout_s = 2.0};
      c.console = [this](const std::string& l) { record(l); };
      c.debug = [this](std::string_view, std::string_view m, bool) { record(std::string(m)); };
      c.source_template.console = [this](const std::string& l) { record(l); };
      c.source_template.timing.reconnect_delay_s = 0.1;
      c.source_template.discovery.local_ip = [] { return std::string("127.0.0.1"); };
      c.ledger_dir = config.path();
      const std::lock_guard lock(mutex);
      built.push_back(c);
    };
    return o;
  }

  void make(TarvikClientGUI::Options o, std::shared_ptr<SimulatorDataSource> shared = {},
            TarvikClientGUI::OnConnected on_connected = {}, TarvikClientGUI::GetSimulatorDataSource hook = {}) {
    gui.reset();  // a second window in one test: the old one goes before its container
    root = std::make_unique<QWidget>();
    gui = std::make_unique<TarvikClientGUI>(root.get(), std::move(shared), std::move(on_connected), std::move(hook),
                                            std::move(o));
    root->show();
  }
  void make() { make(options()); }

  template <typename T>
  T* w(const char* name) const {
    T* found = gui->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  QLineEdit* entry(const char* name) const { return w<QLineEdit>(name); }
  QPushButton* connect_button() const { return w<QPushButton>("connect_button"); }
  // The whole text: a label that elides keeps it in its "full_text" property.
  std::string label(const char* name) const {
    const QLabel* l = w<QLabel>(name);
    const QVariant full = l->property("full_text");
    return (full.isValid() ? full.toString() : l->text()).toStdString();
  }
  std::string fill(const char* name) const { return w<QWidget>(name)->property("fill").toString().toStdString(); }
  void set_text(const char* name, const std::string& text) const { entry(name)->setText(QString::fromStdString(text)); }

  // The log's lines without their "[HH:MM:SS] " prefix.
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    const QStringList lines = w<QPlainTextEdit>("status_text")->toPlainText().split('\n');
    for (const QString& l : lines) {
      if (l.isEmpty()) continue;
      const std::string s = l.toStdString();
      out.push_back(s.size() >= 11 && s[0] == '[' && s[9] == ']' ? s.substr(11) : s);
    }
    return out;
  }
  int log_count(const std::string& needle) const {
    int n = 0;
    for (const auto& l : log())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  bool wait_log(const std::string& needle, int n = 1, int timeout_ms = 10000) const {
    return QTest::qWaitFor([&] { return log_count(needle) >= n; }, timeout_ms);
  }
  bool wait_label(const char* name, const std::string& prefix, int timeout_ms = 10000) const {
    return QTest::qWaitFor([&] { return label(name).rfind(prefix, 0) == 0; }, timeout_ms);
  }
  // Where each wanted line first appears after the previous one; -1 once one is missing.
  bool in_order(const std::vector<std::string>& wanted) const {
    const auto lines = log();
    std::size_t at = 0;
    for (const auto& want : wanted) {
      while (at < lines.size() && lines[at].find(want) == std::string::npos) ++at;
      if (at == lines.size()) {
        ADD_FAILURE() << "missing in order: " << want;
        return false;
      }
      ++at;
    }
    return true;
  }

  // Connects with the entries set as given; waits until the uplink client runs.
  void connect_and_wait_started() {
    QTest::mouseClick(connect_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_log("Client started successfully", 2)) << dump();
    ASSERT_TRUE(QTest::qWaitFor([&] { return gui->client() && gui->client()->running(); }, 10000));
  }
  void disconnect_and_wait() {
    QTest::mouseClick(connect_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_log("Disconnected")) << dump();
  }

  void screenshot(const std::string& name) const {
    QDir().mkpath(TARVIK_SCREENSHOT_DIR);
    root->grab().save(QString::fromStdString(std::string(TARVIK_SCREENSHOT_DIR) + "/" + name + ".png"));
  }
  std::string dump() const {
    std::string s = "log:\n";
    for (const auto& l : log()) s += "  " + l + "\n";
    return s;
  }
  void record(const std::string& line) {
    const std::lock_guard lock(mutex);
    client_lines.push_back(line);
  }
  std::vector<TarvikClient::Options> built_options() {
    const std::lock_guard lock(mutex);
    return built;
  }
  // The methods and paths of every request, in arrival order.
  std::vector<std::string> request_sequence() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  std::shared_ptr<std::atomic<double>> offset_holder = std::make_shared<std::atomic<double>>(0.0);
  std::atomic<double>& clock_offset = *offset_holder;
  std::atomic<int> alerts{0};
  QWidget* alerted_window = nullptr;  // event-loop thread only
  testing::TempDir config;
  testing::FakeMultiplayerServer server;
  std::mutex mutex;
  std::vector<std::string> client_lines;
  std::vector<TarvikClient::Options> built;
  std::unique_ptr<QWidget> root;
  std::unique_ptr<TarvikClientGUI> gui;
};

}  // namespace tarvik
