// The headless demo: the client window flies the emulated flight against the local reference
// server, pressing its own Connect button, then connects once more in ATC mode, and
// screenshots of the windows are saved under the names that docs/screenshots uses.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTextEdit>
#include <QThread>
#include <QTreeView>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config_utils.h"
#include "dpi_qt.h"
#include "http_session.h"
#include "launcher_window.h"
#include "omnivue_window.h"
#include "quillon_window.h"
#include "tarvik_gui.h"
#include "terminal_debug.h"
#include "tool_args.h"
#ifdef TARVIK_DEMO_WITH_BRIDGE
#include "radio_display.h"
#endif

namespace fs = std::filesystem;

namespace {

// Lets the event loop run for a while.
void run_for(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
}

template <typename Done>
bool run_until(Done done, int timeout_ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeout_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }
  return true;
}

std::optional<fs::path> final_flight_log(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("Ferrolog_") && !name.starts_with("Ferrolog_WIP_") && name.ends_with(".csv")) return e.path();
  }
  return std::nullopt;
}

std::string save(QWidget* w, const fs::path& dir, const char* name) {
  const fs::path file = dir / name;
  w->grab().save(QString::fromStdString(file.string()));
  return file.string();
}

// Makes the client window tall enough that its left column needs no scrolling, so that one
// screenshot shows every field.
void fit_left_column(QWidget* root) {
  auto* scroll = root->findChild<QScrollArea*>("left_scroll");
  auto* column = root->findChild<QWidget*>("left_column");
  if (scroll == nullptr || column == nullptr) return;
  for (int i = 0; i < 4; ++i) {
    const int missing = column->sizeHint().height() - scroll->viewport()->height();
    if (missing <= 0) return;
    root->resize(root->width(), root->height() + missing);
    run_for(200);
  }
}

// The own aircraft and at least `others` more in the map's list.
bool map_shows_traffic(const tarvik::map::QuillonWindow& map, int others) {
  const auto* list = map.findChild<QTreeView*>("traffic_list");
  return map.traffic().own_aircraft() != nullptr && list != nullptr && list->model()->rowCount() >= others + 1;
}

// 100 nm: the emulator's other aircraft fly within about 90 nm of the own one.
void prepare_map(tarvik::map::QuillonWindow& map) {
  auto* radius = map.findChild<QComboBox*>("radius_combo");
  if (radius != nullptr && radius->findData(100) >= 0) radius->setCurrentIndex(radius->findData(100));
}

// The own aircraft selected, so that the details show something.
void select_own(tarvik::map::QuillonWindow& map) {
  auto* list = map.findChild<QTreeView*>("traffic_list");
  if (list == nullptr) return;
  for (int i = 0; i < list->model()->rowCount(); ++i)
    if (list->model()->index(i, 0).data(Qt::ToolTipRole).toString() == "Own aircraft") list->setCurrentIndex(list->model()->index(i, 0));
}

// Connected or back to not connected, without a disconnect still running.
bool settled(const tarvik::TarvikClientGUI& window, bool connected) {
  return window.is_connected() == connected && !window.disconnecting();
}

}  // namespace

int main(int argc, char** argv) {
  using tarvik::tools::Args;
  const Args args(argc, argv, {{"screenshots", "."}, {"timeout", "300"}},
                  "usage: tarvik_demo_driver [--screenshots DIR] [--timeout SECONDS]\n");
  tarvik::load_config_terminal_debug_spec();
  QApplication app(argc, argv);
  tarvik::set_dpi_awareness();
  const fs::path shots = args.text("screenshots");
  fs::create_directories(shots);
  const fs::path base = tarvik::_get_base_dir();
  for (const auto& e : fs::directory_iterator(base))
    if (e.path().filename().string().starts_with("Ferrolog_")) fs::remove(e.path());  // an earlier demo's log

  tarvik::TarvikClientGUI::Options options;
  options.default_server_url = tarvik::get_server_url();
  options.debug_api_requests = tarvik::get_debug_api_requests();
  QWidget root;
  tarvik::TarvikClientGUI window(&root, {}, {}, {}, options);
  root.show();
  const auto field = [&](const char* name, const char* text) { root.findChild<QLineEdit*>(name)->setText(text); };
  field("departure_airport_entry", "LOWI");
  field("arrival_airport_entry", "EDDM");
  field("airplane_model_entry", "C172");
  field("airplane_livery_entry", "Demo Air");
  field("cruise_altitude_entry", "9000");
  root.findChild<QRadioButton*>("udp_radio")->click();
  root.findChild<QCheckBox*>("ferrolog_checkbox")->setChecked(true);
  fit_left_column(&root);
  run_for(2000);  // the window hears the emulator's datagrams before any connection
  std::vector<std::string> screenshots;

  std::printf("demo: pressing Connect\n");
  root.findChild<QPushButton*>("connect_button")->click();
  if (!run_until([&] { return window.is_connected(); }, 30000)) {
    std::fprintf(stderr, "demo: the client did not connect\n");
    return 1;
  }
  // The screenshot of a flight under way: in cruise, sending, before the feed's pause.
  if (!run_until([&] { return window.client() && window.client()->current_aircraft_status() == "cruising"; }, 60000))
    std::printf("demo: no cruise seen; taking the screenshot anyway\n");
  run_for(2500);
  screenshots.push_back(save(&root, shots, "client.png"));
  // As a pilot sees it on a 1366x768 screen: the status strip above the scrolled column.
  {
    const QSize tall = root.size();
    root.resize(1366, 768);
    run_for(1500);
    screenshots.push_back(save(&root, shots, "client_1366x768.png"));
    root.resize(tall);
    run_for(200);
  }

  // The traffic map while the flight is under way: the pilot's own aircraft, listed by the
  // server, and the emulator's other aircraft around it.
  bool map_ok = false;
  {
    tarvik::map::QuillonOptions map_options;
    if (window.client()) map_options.server_url = window.client()->server_url();
    tarvik::map::QuillonWindow map(map_options);
    map.resize(1366, 768);
    map.show();
    prepare_map(map);
    map.centre_on(47.8, 11.55);  // between LOWI and EDDM, until the own aircraft is listed
    map.follow_own_aircraft();
    map_ok = run_until([&] { return map_shows_traffic(map, 3); }, 30000);
    if (map_ok) {
      select_own(map);
      run_for(3000);  // a few more answers: trails behind the aircraft
      screenshots.push_back(save(&map, shots, "quillon.png"));
      // The controller's scope over the pair the emulator flies into one another.
      map.set_scope(true);
      auto* alerts = map.findChild<QListWidget*>("conflict_list");
      if (run_until([&] { return alerts != nullptr && alerts->count() > 0; }, 30000)) {
        const std::string key = alerts->item(0)->data(Qt::UserRole).toString().toStdString();
        if (const auto* a = map.traffic().find(key)) map.centre_on(a->latitude, a->longitude);
        auto* radius = map.findChild<QComboBox*>("radius_combo");
        if (radius != nullptr && radius->findData(25) >= 0) radius->setCurrentIndex(radius->findData(25));
        run_for(1500);
        screenshots.push_back(save(&map, shots, "scope.png"));
      } else {
        std::fprintf(stderr, "demo: the scope shows no conflict (it says: %s)\n", map.state_text().c_str());
        map_ok = false;
      }
    } else {
      std::fprintf(stderr, "demo: the traffic map did not show the own aircraft and 3 more (it says: %s; %zu listed, own %s)\n",
                   map.state_text().c_str(), map.traffic().size(), map.traffic().own_aircraft() ? "known" : "unknown");
    }
  }
  std::printf("demo: connected; waiting for the landing\n");
  bool landed = run_until([&] { return final_flight_log(base).has_value(); }, static_cast<int>(args.number("timeout") * 1000));
  run_for(3000);
  // The window says where the flight log went.
  if (landed) {
    const QString log = root.findChild<QPlainTextEdit*>("status_text")->toPlainText();
    const qsizetype at = log.indexOf("Flight log written: ");
    if (at < 0) {
      std::fprintf(stderr, "demo: the window does not say where the flight log went\n");
      landed = false;
    } else {
      std::printf("demo: the window says: %s\n", log.mid(at, log.indexOf('\n', at) - at).toStdString().c_str());
    }
    // The strip names the file and holds its path as tooltip.
    const auto* cell = root.findChild<QWidget*>("strip_flight_log_cell");
    const auto* value = root.findChild<QLabel*>("strip_flight_log_label");
    const QString strip = value != nullptr ? value->property("full_text").toString() : QString();
    const QString file = QString::fromStdString(final_flight_log(base)->filename().string());
    if (strip != "written: " + file || cell == nullptr || !cell->toolTip().endsWith(file)) {
      std::fprintf(stderr, "demo: the status strip says \"%s\" of the flight log\n", strip.toStdString().c_str());
      landed = false;
    } else {
      std::printf("demo: the status strip says: %s\n", strip.toStdString().c_str());
    }
  }

  // What the server knows now, before the disconnect withdraws the aircraft.
  tarvik::HttpSession session;
  const auto state = session.get(window.client() ? window.client()->server_url() + "/api/state" : std::string());
  root.findChild<QPushButton*>("connect_button")->click();
  run_until([&] { return settled(window, false); }, 15000);

  // A tower controller at the arrival airport: ATC mode, the airport's code as the model.
  root.findChild<QPushButton*>("clear_log_button")->click();
  root.findChild<QCheckBox*>("ferrolog_checkbox")->setChecked(false);
  for (const char* name : {"departure_airport_entry", "arrival_airport_entry", "airplane_livery_entry", "cruise_altitude_entry"})
    field(name, "");
  field("airplane_model_entry", "EDDM");
  field("callsign_entry", "ATC_EDDM_TWR");
  root.findChild<QCheckBox*>("atc_mode_checkbox")->click();
  field("atc_latitude_entry", "48.353783");
  field("atc_longitude_entry", "11.786086");
  field("atc_altitude_entry", "1487");
  field("atc_heading_entry", "260");
  field("atc_ground_speed_entry", "0");
  root.findChild<QPushButton*>("connect_button")->click();
  bool atc_ok = run_until([&] { return settled(window, true); }, 30000);
  if (atc_ok) {
    run_for(6000);  // the start-up probe, the flight plan and a few positions
    atc_ok = window.is_connected();
    if (!atc_ok) std::fprintf(stderr, "demo: the ATC connection did not last\n");
    screenshots.push_back(save(&root, shots, "client_atc.png"));
    root.findChild<QPushButton*>("connect_button")->click();
    run_until([&] { return settled(window, false); }, 15000);
  } else {
    std::fprintf(stderr, "demo: the client did not connect in ATC mode\n");
  }

#ifdef TARVIK_DEMO_WITH_BRIDGE
  // The bridge on the same emulated feed, writing its SimAPI files where LOCALAPPDATA points.
  std::string bridge_summary;
  bool bridge_ok = false;
  {
    tarvik::corvane::RadioDisplayOptions bridge_options;
    bridge_options.fswidget_host = "127.0.0.1";  // the emulator's address, whatever the hosts file says
    tarvik::corvane::RadioDisplay bridge(bridge_options);
    bridge.show();
    bridge.start_reception();
    const auto input = bridge.simapi_input_path();
    bridge_ok = run_until([&] { return fs::exists(input); }, 20000);
    // Two requests as the ATC service would append them, so the window lists changes.
    {
      std::ofstream out(bridge.simapi_output_path(), std::ios::app);
      out << R"({"setvar": "COM_STBY_RADIO_SET_HZ", "value": 119250000})" << "\n"
          << R"({"setvar": "XPNDR_SET", "value": 4621})" << "\n";
    }
    auto* changes = bridge.findChild<QTextEdit*>("pending_changes");
    run_until([&] { return changes == nullptr || changes->toPlainText().count(QChar(0x2022)) >= 2; }, 10000);
    run_for(2000);
    screenshots.push_back(save(&bridge, shots, "bridge.png"));
    bridge.stop_reception();
    run_until([&] { return !bridge.running(); }, 10000);
    std::ifstream in(input);
    std::stringstream content;
    content << in.rdbuf();
    bridge_summary = input.string() + "\n" + content.str().substr(0, 600) + (content.str().size() > 600 ? "\n..." : "");
  }
#endif

  // The combined window on the same feed; the client window gives the simulator's port back first.
  window.stop_udp_monitor();
  run_until([&] { return !window.udp_monitor_running(); }, 5000);
  bool omnivue_ok = false;
  {
    tarvik::omnivue::OmnivueOptions omnivue_options;
    omnivue_options.client = options;
    tarvik::omnivue::OmnivueWindow omnivue(omnivue_options);
    omnivue.show();
    omnivue.tabs()->setCurrentIndex(1);
    prepare_map(*omnivue.map_window());
    omnivue_ok = run_until([&] { return map_shows_traffic(*omnivue.map_window(), 3); }, 20000);
    if (omnivue_ok) {
      select_own(*omnivue.map_window());
      run_for(2000);
      screenshots.push_back(save(&omnivue, shots, "omnivue.png"));
    } else {
      std::fprintf(stderr, "demo: the combined window's map did not show the own aircraft and 3 more (it says: %s)\n",
                   omnivue.map_window()->state_text().c_str());
    }
  }

  tarvik::launcher::LauncherWindow launcher({.launcher_dir = base});
  const double factor = tarvik::configure_tk_dpi(&launcher);
  tarvik::apply_window_geometry(&launcher, tarvik::get_safe_window_geometry(&launcher, 350, 450, factor, true));
  launcher.show();
  run_for(500);
  screenshots.push_back(save(&launcher, shots, "launcher.png"));

  std::printf("\n=== what the server saw at the landing ===\n%s\n", state.response ? state.response->body.c_str() : state.error.c_str());
  std::printf("\n=== flight log ===\n");
  if (const auto log = final_flight_log(base)) {
    std::ifstream in(*log);
    std::stringstream content;
    content << in.rdbuf();
    std::printf("%s\n%s", log->string().c_str(), content.str().c_str());
  } else {
    std::printf("none was written\n");
  }
#ifdef TARVIK_DEMO_WITH_BRIDGE
  std::printf("\n=== the bridge's SimAPI input file ===\n%s\n", bridge_summary.c_str());
#endif
  std::printf("\n=== screenshots ===\n");
  for (const auto& s : screenshots) std::printf("%s\n", s.c_str());
#ifdef TARVIK_DEMO_WITH_BRIDGE
  if (!bridge_ok) std::printf("the bridge wrote no SimAPI input file\n");
  return landed && atc_ok && bridge_ok && map_ok && omnivue_ok ? 0 : 1;
#else
  return landed && atc_ok && map_ok && omnivue_ok ? 0 : 1;
#endif
}
