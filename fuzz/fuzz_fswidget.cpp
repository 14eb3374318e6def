// One reply line of an FSWidget server.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gps_data.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tarvik::parse_fswidget_data(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
