#include "builtin_airports.h"

#include <cstddef>

namespace tarvik::map {

namespace embedded {
extern const unsigned char airports_bin[];
extern const std::size_t airports_bin_size;
}  // namespace embedded

std::string_view builtin_airport_bytes() noexcept {
  return {reinterpret_cast<const char*>(embedded::airports_bin), embedded::airports_bin_size};
}

const AirportTable& builtin_airports() {
  static const AirportTable table = [] {
    try {
      return AirportTable::parse(builtin_airport_bytes());
    } catch (const AirportDataError&) {
      return AirportTable{};
    }
  }();
  return table;
}

}  // namespace tarvik::map
