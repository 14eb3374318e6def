// The airport table built into the programs (map/data/airports.bin, linked in as data, so
// the map, the client and the reference server all answer from the same one).
#pragma once

#include <string_view>

#include "airports.h"

namespace tarvik::map {

// The file's bytes as linked in.
std::string_view builtin_airport_bytes() noexcept;
// Parsed once, on first use (thread-safe); the data is checked by the tests, so a failure to
// read it is a build fault and gives an empty table.
const AirportTable& builtin_airports();

}  // namespace tarvik::map
