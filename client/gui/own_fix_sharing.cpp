// The window's side of sharing the newest fix with the map programs on this computer.
#include "own_fix_share.h"
#include "tarvik_gui.h"

namespace tarvik {

void TarvikClientGUI::share_own_fix(const std::shared_ptr<SimulatorDataSource>& source) {
  std::optional<map::OwnFix> shared;
  if (is_connected() && atc_mode_enabled_ && atc_latitude_ && atc_longitude_) {
    // What the server shows while connected in ATC mode; a fixed position is never stale.
    shared = map::OwnFix{*atc_latitude_, *atc_longitude_, atc_altitude_, atc_ground_speed_, atc_heading_, now(), true};
  } else if (source && source->is_receiving_data(gui::SIM_FRESHNESS_S)) {
    if (const auto fix = source->get_latest_gps())
      shared = map::OwnFix{fix->latitude(), fix->longitude(), fix->altitude(), fix->ground_speed(), fix->track(),
                           source->last_gps_time()};
  }
  if (!shared) {
    // A map must not follow a position the simulator no longer gives.
    if (own_fix_writer_) own_fix_writer_->withdraw();
    return;
  }
  if (!own_fix_writer_)
    own_fix_writer_ = std::make_unique<map::OwnFixWriter>(options_.own_fix_folder.value_or(map::own_fix_share_folder()));
  own_fix_writer_->publish(*shared);
}

}  // namespace tarvik
