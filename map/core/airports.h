// The map's airports: the compact file built into the map programs (map/data/airports.bin),
// its reader and writer, and the look-ups the map needs (by code, by name for a completer,
// and by area for drawing).
//
// File layout, little-endian:
//   "TVAP"            magic
//   u16 version       1
//   u16 reserved      0
//   u32 airport count
//   per airport, in ascending order of ident (bytewise):
//     u8 flags        bits 0-1: size (1 medium, 2 large); bit 2: elevation known
//     zigzag varint   latitude in micro-degrees, as a delta from the airport before (0 first)
//     zigzag varint   longitude in micro-degrees, likewise
//     zigzag varint   elevation in feet, present only when bit 2 is set
//     4 texts         ident, ICAO (or GPS) code, IATA code, name: each a varint byte length
//                     and UTF-8 bytes; the codes may be empty, the ident and name may not
// Varints are LEB128 (at most 5 bytes); nothing may follow the last airport.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "projection.h"

namespace tarvik::map {

enum class AirportSize : std::uint8_t {
  Medium = 1,
  Large = 2,
};

struct Airport {
  std::string ident;  // the source's unique identifier, usually the ICAO code
  std::string icao;   // ICAO or GPS code; may be empty
  std::string iata;   // may be empty
  std::string name;
  double latitude = 0.0;   // degrees, whole micro-degrees
  double longitude = 0.0;  // degrees, whole micro-degrees
  std::optional<int> elevation_ft;
  AirportSize size = AirportSize::Medium;

  GeoPoint position() const noexcept { return {latitude, longitude}; }
  // The code to show beside the symbol: ICAO, else IATA, else the ident.
  const std::string& display_code() const noexcept;
  bool operator==(const Airport&) const = default;
};

// A file that cannot be read; the text says what is wrong and at which byte.
class AirportDataError : public std::runtime_error {
 public:
  AirportDataError(const std::string& what, std::size_t offset);
  std::size_t offset;
};

inline constexpr std::uint16_t AIRPORT_DATA_VERSION = 1;
inline constexpr std::size_t MAX_AIRPORT_TEXT_BYTES = 255;

// Reads a whole file, in the file's order; throws AirportDataError and never reads outside
// `bytes`. Texts must be valid UTF-8 of at most MAX_AIRPORT_TEXT_BYTES.
std::vector<Airport> parse_airport_data(std::string_view bytes);

// Writes the file, sorted by ident, positions rounded to micro-degrees; the same airports in
// any order give the same bytes. Throws std::invalid_argument for an empty or repeated ident,
// an empty name, a text over MAX_AIRPORT_TEXT_BYTES, or a position outside ±90/±180.
std::string encode_airport_data(std::span<const Airport> airports);

// The airports with their indexes for look-up. Immutable once made, so one table can be
// shared between threads.
class AirportTable {
 public:
  AirportTable() = default;
  explicit AirportTable(std::vector<Airport> airports);
  // parse_airport_data, then the indexes.
  static AirportTable parse(std::string_view bytes);

  std::span<const Airport> all() const noexcept { return airports_; }
  std::size_t size() const noexcept { return airports_.size(); }
  bool empty() const noexcept { return airports_.empty(); }

  // Codes are trimmed and compared without regard to ASCII case. An ICAO look-up also
  // matches the ident (for airports whose ident is their only code); absent: nullptr.
  const Airport* find_icao(std::string_view code) const;
  const Airport* find_iata(std::string_view code) const;
  // What a user typed into a "centre on" field: an ICAO code first, then an IATA code, then
  // the one airport whose name equals the text, else the one whose name starts with it (ASCII
  // case aside); absent when no airport or several fit.
  const Airport* find(std::string_view text) const;

  // Completions for a typed prefix, best first, at most `limit`: exact codes, then codes that
  // start with it, then names that start with it, then names with a word that starts with it;
  // within each, large airports before medium, then by ident. Empty text: none.
  std::vector<const Airport*> complete(std::string_view prefix, std::size_t limit = 20) const;

  // Indexes into all() of the airports of at least `min_size` inside `box`, in index order;
  // the box's longitudes may reach past ±180 (a view unwrapped around its centre), and an
  // airport is listed once even when the box spans more than a whole turn.
  void query_box(const GeoBox& box, AirportSize min_size, std::vector<std::size_t>& out) const;

 private:
  std::vector<Airport> airports_;
  std::vector<std::uint32_t> by_icao_;  // sorted by upper-case ICAO code (non-empty only)
  std::vector<std::uint32_t> by_ident_;
  std::vector<std::uint32_t> by_iata_;
  std::vector<std::uint32_t> by_lat_;   // sorted by latitude
};

}  // namespace tarvik::map
