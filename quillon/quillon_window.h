// The traffic map window: a toolbar, the map, the list of aircraft beside it, the selected
// aircraft's details and a status line. Polls the server on a worker; the event loop never
// waits on the network.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QWidget>

#include "conflicts.h"
#include "projection.h"
#include "traffic_model.h"
#include "traffic_poller.h"

namespace tarvik::map {

class MapCanvas;

struct QuillonOptions {
  std::optional<std::string> server_url;   // absent: get_server_url()
  std::optional<std::string> api_key;      // absent: get_grisom_api_key()
  TrafficPoller::Options poller{};         // tests shorten the interval, set clock, ca_file
  std::function<double()> clock{};         // wall seconds; system clock by default
  bool embedded = false;                   // inside another window: no title/geometry of its own
  // Each answer of the current server's poller, on the event loop (omnivue's tablet output).
  std::function<void(const TrafficPollResult&)> on_traffic_answer{};
  // Where the centre and radius are kept between runs; absent: not kept (the programs set it).
  std::optional<std::filesystem::path> view_file{};
  // The folder where a client on the same computer shares its newest fix; absent: not read.
  std::optional<std::filesystem::path> own_fix_folder{};
  int own_fix_poll_ms = 500;
  // When a pair of aircraft is an alert; absent: the thresholds of the configuration files
  // (get_conflict_separation) within 120 s.
  std::optional<ConflictDetector::Options> conflicts{};
};

inline constexpr const char* OWN_NOT_FOUND_TEXT = "Own aircraft not found — connect the client, or centre on an airport";

// The radii offered, in nautical miles; the window starts with DEFAULT_RADIUS_NM.
inline constexpr int RADIUS_CHOICES_NM[] = {25, 50, 100, 200};
inline constexpr int DEFAULT_RADIUS_NM = 50;
// The server's traffic query counts statute miles.
inline constexpr double STATUTE_MILES_PER_NM = 1852.0 / 1609.344;

// What the user typed into the centre field: a position ("47.26, 11.35" or "47.26 11.35",
// degrees, read without the locale), an airport code (3 or 4 of A-Z and 0-9, upper-cased),
// or neither, with a line that says why.
struct CentreInput {
  std::optional<GeoPoint> position;
  std::string airport_code;
  std::string error;
};
CentreInput parse_centre_input(std::string_view text);

class QuillonWindow : public QWidget {
 public:
  explicit QuillonWindow(QuillonOptions options = {}, QWidget* parent = nullptr);
  ~QuillonWindow() override;             // stops the poller, bounded
  void set_connection(const std::string& server_url, const std::string& api_key);  // point the map at a server and key
  void centre_on(double lat, double lon);     // e.g. a controller's ATC position; the centre stays there
  void follow_own_aircraft();                 // the centre follows the own aircraft
  void set_own_fix(double lat, double lon, double alt_ft, double gs_kt, double track_deg, double t);  // from a local simulator feed
  // A controller's position: the map centres there, the range rings go round it, and the scope is shown.
  void set_atc_position(double lat, double lon);
  void set_scope(bool on);
  // The own flight's airports, looked up in the built-in table; the route is drawn only when
  // both are known. Returns whether it is.
  bool set_route(const std::string& departure_code, const std::string& arrival_code);
  bool scope() const;
  MapCanvas* canvas() const;
  const TrafficModel& traffic() const;
  std::string state_text() const;             // the state line as shown

  bool following() const;
  int radius_nm() const;

  struct Impl;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvik::map
