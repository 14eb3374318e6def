#include "radio_manager.h"

#include <algorithm>

#include "text_utils.h"

namespace tarvik::corvane {

std::string frequency_text(double mhz) { return text::format_fixed(mhz, 3); }

double RadioManager::adjust_frequency(int radio_num, std::string_view adjustment_type, int direction) {
  double& standby = radio_num == 1 ? standby_freq_1 : standby_freq_2;
  const double step = adjustment_type == "coarse" ? COARSE_STEP_MHZ : FINE_STEP_MHZ;
  // No rounding: repeated fine steps keep their binary noise (121.50999999999999).
  standby = std::clamp(standby + static_cast<double>(direction) * step, COM_BAND_LOW_MHZ, COM_BAND_HIGH_MHZ);
  return standby;
}

std::pair<double, double> RadioManager::swap_frequencies(int radio_num) {
  double& active = radio_num == 1 ? active_freq_1 : active_freq_2;
  double& standby = radio_num == 1 ? standby_freq_1 : standby_freq_2;
  std::swap(active, standby);
  return {active, standby};
}

void RadioManager::set_active_frequency(int radio_num, double frequency) {
  (radio_num == 1 ? active_freq_1 : active_freq_2) = frequency;
}

void RadioManager::set_standby_frequency(int radio_num, double frequency) {
  (radio_num == 1 ? standby_freq_1 : standby_freq_2) = frequency;
}

nlohmann::ordered_json RadioManager::get_radio_state() const {
  nlohmann::ordered_json state = nlohmann::ordered_json::object();
  state["COM ACTIVE FREQUENCY:1"] = active_freq_1;
  state["COM ACTIVE FREQUENCY:2"] = active_freq_2;
  state["COM RECEIVE:1"] = com1_receive ? 1 : 0;
  state["COM RECEIVE:2"] = com2_receive ? 1 : 0;
  state["COM TRANSMIT:1"] = com1_transmit ? 1 : 0;
  state["COM TRANSMIT:2"] = com2_transmit ? 1 : 0;
  return state;
}

}  // namespace tarvik::corvane
