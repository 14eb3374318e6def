// Two COM radios: active and standby frequencies (MHz, kept unrounded) and the receive and
// transmit switches. No lock of its own: callers hold the bridge state lock.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace tarvik::corvane {

inline constexpr double COM_BAND_LOW_MHZ = 118.0;
inline constexpr double COM_BAND_HIGH_MHZ = 136.975;
inline constexpr double COARSE_STEP_MHZ = 1.0;
inline constexpr double FINE_STEP_MHZ = 0.005;

// A frequency as every display shows it: 3 decimals ("121.510").
std::string frequency_text(double mhz);

class RadioManager {
 public:
  // radio_num 1 is COM 1; any other value is COM 2.
  // "coarse" steps 1 MHz, anything else 5 kHz; direction is +1 or -1. Clamped to the band,
  // stored unrounded; returns the new standby frequency.
  double adjust_frequency(int radio_num, std::string_view adjustment_type, int direction);
  // Returns (active, standby) after the exchange.
  std::pair<double, double> swap_frequencies(int radio_num);
  // Both store as given: unclamped, unrounded.
  void set_active_frequency(int radio_num, double frequency);
  void set_standby_frequency(int radio_num, double frequency);

  double active_frequency(int radio_num) const noexcept { return radio_num == 1 ? active_freq_1 : active_freq_2; }
  double standby_frequency(int radio_num) const noexcept { return radio_num == 1 ? standby_freq_1 : standby_freq_2; }

  // "COM ACTIVE FREQUENCY:1", ":2", "COM RECEIVE:1", ":2", "COM TRANSMIT:1", ":2", in that order.
  nlohmann::ordered_json get_radio_state() const;

  double active_freq_1 = 118.7;
  double standby_freq_1 = 121.5;
  bool com1_receive = true;
  bool com1_transmit = true;
  double active_freq_2 = 118.0;
  double standby_freq_2 = 121.0;
  bool com2_receive = true;
  bool com2_transmit = false;
};

}  // namespace tarvik::corvane
