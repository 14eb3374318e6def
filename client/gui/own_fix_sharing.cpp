// The window's side of sharing the newest fix with the map programs on this computer.
#include "own_fix_share.h"
#include "tarvik_gui.h"

namespace tarvik {

void TarvikClientGUI::share_own_fix(const std::shared_ptr<SimulatorDataSource>& source) {
  const std::optional<GPSData> fix =
      source && source->is_receiving_data(gui::SIM_FRESHNESS_S) ? source->get_latest_gps() : std::nullopt;
  if (!fix) {
    // A map must not follow a position the simulator no longer gives.
    if (own_fix_writer_) own_fix_writer_->withdraw();
    return;
  }
  if (!own_fix_writer_)
    own_fix_writer_ = std::make_unique<map::OwnFixWriter>(options_.own_fix_folder.value_or(map::own_fix_share_folder()));
  own_fix_writer_->publish({fix->latitude(), fix->longitude(), fix->altitude(), fix->ground_speed(), fix->track(),
                            source->last_gps_time()});
}

}  // namespace tarvik
