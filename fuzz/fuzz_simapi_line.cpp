// One line of the simulator's SimAPI output file, and the whole-number reading of its value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json_limits.h"
#include "simapi_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  try {
    (void)tarvik::corvane::parse_simapi_output_line(line);
  } catch (const tarvik::corvane::SimAPIError&) {
    // a line that stops the read
  }
  // The same bytes as a "value": the number reading must throw only SimAPIError.
  const auto value = tarvik::parse_json_bounded_or_discarded(line);
  if (!value.is_discarded()) {
    try {
      (void)tarvik::corvane::simapi_whole_number(value);
    } catch (const tarvik::corvane::SimAPIError&) {
    }
  }
  return 0;
}
