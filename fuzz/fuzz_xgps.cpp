// One UDP datagram from a simulator, as the XGPS parser sees it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gps_data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  try {
    (void)tarvik::parse_udp_gps_data(message);
  } catch (const tarvik::ConversionError&) {
    // the documented answer to a number field that is no number
  }
  return 0;
}
