// The client window and the traffic map in one window, as two tabs: side by side they need
// more width than a small laptop screen has. It owns the simulator feed: one data source, lent
// to the client window and read for the map, so the port is bound once and the own aircraft
// shows on the map before the server lists it.
#pragma once

#include <QWidget>

#include <memory>
#include <optional>
#include <string>

#include "quillon_window.h"
#include "simulator_data_source.h"
#include "tarvik_gui.h"

class QTabWidget;
class QTimer;

namespace tarvik::omnivue {

inline constexpr const char* APP_NAME = "Tarvik Unified";
// Logical pixels at 96 DPI; scaled and kept within the screen.
inline constexpr int BASE_WIDTH = 1360;
inline constexpr int BASE_HEIGHT = 760;
inline constexpr int FEED_INTERVAL_MS = 1000;

struct OmnivueOptions {
  // Program-wide settings and test hooks of the client window (its own UDP monitor is not used).
  TarvikClientGUI::Options client{};
  // What every data source starts from: UDP port, FSWidget port, timing, console, discovery.
  SimulatorDataSource::Options source{};
  map::QuillonOptions map{};              // always embedded
  int feed_interval_ms = FEED_INTERVAL_MS;  // how often the newest fix goes to the map
};

class OmnivueWindow : public QWidget {
 public:
  explicit OmnivueWindow(OmnivueOptions options = {}, QWidget* parent = nullptr);
  ~OmnivueWindow() override;
  OmnivueWindow(const OmnivueWindow&) = delete;
  OmnivueWindow& operator=(const OmnivueWindow&) = delete;

  TarvikClientGUI* client_window() const { return client_; }
  map::QuillonWindow* map_window() const { return map_; }
  QTabWidget* tabs() const { return tabs_; }
  // The feed now in use; any thread.
  std::shared_ptr<SimulatorDataSource> data_source() const;

  // The client window's hooks. The data source for the user's choice: the running one when it
  // already serves it (or in ATC mode, which needs none), else a new one in its place, started;
  // auto-detection runs here, so this may take long. Event-loop thread; any thread with
  // auto_detect. Throws when the new source cannot start.
  std::shared_ptr<SimulatorDataSource> get_simulator_data_source(bool use_fswidget, const std::string& fswidget_ip,
                                                                 bool auto_detect);
  // Points the map at the connection: the controller's position in ATC mode, else the own aircraft.
  void on_connected(const std::string& server_url, const std::string& api_key, std::optional<double> observer_lat,
                    std::optional<double> observer_lon);
  // Hands a new fix of the feed to the map; the timer calls it.
  void feed_map();

  struct Feed;

 private:
  std::shared_ptr<Feed> feed_;
  QTabWidget* tabs_ = nullptr;
  TarvikClientGUI* client_ = nullptr;
  map::QuillonWindow* map_ = nullptr;
  QTimer* feed_timer_ = nullptr;
  double last_fed_time_ = 0.0;
  unsigned long long last_fed_generation_ = 0;
};

}  // namespace tarvik::omnivue
