// ForeFlight-format text datagrams that we send to tablets on UDP 49002, and the test that tells
// them apart from the simulator's own, which arrive on the same port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gdl90.h"

namespace tarvik::efb {

inline constexpr std::uint16_t XTRAFFIC_PORT = 49002;
inline constexpr std::string_view DEVICE_NAME = "Tarvik";

// XTRAFFIC<name>,<icao>,<lat>,<lon>,<alt ft>,<vs fpm>,<airborne 0/1>,<heading>,<kt>,<callsign>,
// with the address as the integer of its hex digits, 8 decimals for the position and 1 for the
// rest, as the format's own example has them; unknown numbers go out as 0. Commas in the
// callsign are dropped.
std::string xtraffic_text(const Target& target, std::string_view name = DEVICE_NAME);

// The 24-bit address of six hexadecimal digits ("3C6586" → 0x3C6586); absent otherwise.
std::optional<std::uint32_t> icao_address_from_hex(std::string_view hex);

// Texts a tablet bridge sends on the simulator's port that are not a position of ours to read.
bool is_foreign_tablet_message(std::string_view datagram);

}  // namespace tarvik::efb
