#include "airports.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <set>

#include "text_utils.h"

namespace tarvik::map {

namespace {

constexpr char MAGIC[4] = {'T', 'V', 'A', 'P'};
constexpr double MICRO = 1e6;
constexpr std::uint8_t SIZE_MASK = 0x03;
constexpr std::uint8_t ELEVATION_KNOWN = 0x04;

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  std::size_t offset() const noexcept { return pos_; }
  bool at_end() const noexcept { return pos_ == bytes_.size(); }

  [[noreturn]] void fail(const std::string& what) const { throw AirportDataError(what, pos_); }

  std::uint8_t u8(const char* what) {
    if (pos_ >= bytes_.size()) fail(std::string("file ends inside ") + what);
    return static_cast<std::uint8_t>(bytes_[pos_++]);
  }
  std::uint32_t u16(const char* what) { return u8(what) | (std::uint32_t{u8(what)} << 8); }
  std::uint32_t u32(const char* what) { return u16(what) | (u16(what) << 16); }

  std::uint32_t varint(const char* what) {
    const std::size_t start = pos_;
    std::uint64_t value = 0;
    for (int i = 0; i < 5; ++i) {
      const std::uint8_t b = u8(what);
      value |= std::uint64_t{b & 0x7Fu} << (7 * i);
      if (!(b & 0x80)) {
        if (value > std::numeric_limits<std::uint32_t>::max()) throw AirportDataError(std::string(what) + " too large", start);
        return static_cast<std::uint32_t>(value);
      }
    }
    throw AirportDataError(std::string(what) + " longer than 5 bytes", start);
  }
  std::int64_t zigzag(const char* what) {
    const std::uint32_t v = varint(what);
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
  }
  std::string text(const char* what) {
    const std::size_t start = pos_;
    const std::uint32_t length = varint(what);
    if (length > MAX_AIRPORT_TEXT_BYTES) throw AirportDataError(std::string(what) + " longer than 255 bytes", start);
    if (bytes_.size() - pos_ < length) fail(std::string("file ends inside ") + what);
    std::string s(bytes_.substr(pos_, length));
    if (!text::is_valid_utf8(s)) fail(std::string(what) + " is not UTF-8");
    pos_ += length;
    return s;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

void put_varint(std::string& out, std::uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void put_zigzag(std::string& out, std::int64_t v) {
  put_varint(out, static_cast<std::uint32_t>((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63)));
}
void put_text(std::string& out, const std::string& s) {
  put_varint(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}
void put_u16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

std::int64_t to_micro(double deg) { return static_cast<std::int64_t>(std::llround(deg * MICRO)); }

char upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Bytewise comparison with ASCII letters folded to upper case.
int compare_folded(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(upper(a[i])), y = static_cast<unsigned char>(upper(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}
bool starts_with_folded(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && compare_folded(s.substr(0, prefix.size()), prefix) == 0;
}

bool is_word_break(char c) noexcept { return c == ' ' || c == '-' || c == '/' || c == '(' || c == '.' || c == ','; }

}  // namespace

AirportDataError::AirportDataError(const std::string& what, std::size_t at)
    : std::runtime_error("airport data: " + what + " (at byte " + std::to_string(at) + ")"), offset(at) {}

const std::string& Airport::display_code() const noexcept {
  if (!icao.empty()) return icao;
  if (!iata.empty()) return iata;
  return ident;
}

std::vector<Airport> parse_airport_data(std::string_view bytes) {
  Reader in(bytes);
  for (const char m : MAGIC)
    if (static_cast<char>(in.u8("magic")) != m) throw AirportDataError("not an airport file (magic \"TVAP\" missing)", 0);
  const std::uint32_t version = in.u16("version");
  if (version != AIRPORT_DATA_VERSION) in.fail("version " + std::to_string(version) + " is not known");
  in.u16("reserved");
  const std::uint32_t count = in.u32("airport count");
  // Every airport takes at least 8 bytes, so a count the file cannot hold is refused before
  // anything is allocated for it.
  if (count > bytes.size() / 8) in.fail("airport count " + std::to_string(count) + " larger than the file can hold");
  std::vector<Airport> out;
  out.reserve(count);
  std::int64_t lat = 0, lon = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t start = in.offset();
    Airport a;
    const std::uint8_t flags = in.u8("flags");
    const std::uint8_t size = flags & SIZE_MASK;
    if (size != 1 && size != 2) throw AirportDataError("airport size " + std::to_string(size) + " is not known", start);
    if (flags & ~(SIZE_MASK | ELEVATION_KNOWN)) throw AirportDataError("unknown flags", start);
    a.size = static_cast<AirportSize>(size);
    lat += in.zigzag("latitude");
    lon += in.zigzag("longitude");
    if (std::llabs(lat) > 90'000'000 || std::llabs(lon) > 180'000'000) throw AirportDataError("position out of range", start);
    a.latitude = static_cast<double>(lat) / MICRO;
    a.longitude = static_cast<double>(lon) / MICRO;
    if (flags & ELEVATION_KNOWN) {
      const std::int64_t e = in.zigzag("elevation");
      if (std::llabs(e) > 100'000) throw AirportDataError("elevation out of range", start);
      a.elevation_ft = static_cast<int>(e);
    }
    a.ident = in.text("ident");
    a.icao = in.text("ICAO code");
    a.iata = in.text("IATA code");
    a.name = in.text("name");
    if (a.ident.empty() || a.name.empty()) throw AirportDataError("airport without ident or name", start);
    if (!out.empty() && !(out.back().ident < a.ident)) throw AirportDataError("idents not in ascending order", start);
    out.push_back(std::move(a));
  }
  if (!in.at_end()) in.fail("bytes after the last airport");
  return out;
}

std::string encode_airport_data(std::span<const Airport> airports) {
  std::vector<const Airport*> sorted;
  sorted.reserve(airports.size());
  for (const Airport& a : airports) {
    if (a.ident.empty()) throw std::invalid_argument("airport without ident");
    if (a.name.empty()) throw std::invalid_argument("airport " + a.ident + " without name");
    for (const std::string* s : {&a.ident, &a.icao, &a.iata, &a.name})
      if (s->size() > MAX_AIRPORT_TEXT_BYTES || !text::is_valid_utf8(*s))
        throw std::invalid_argument("airport " + a.ident + ": a text is too long or not UTF-8");
    if (!(std::abs(a.latitude) <= 90.0) || !(std::abs(a.longitude) <= 180.0))
      throw std::invalid_argument("airport " + a.ident + ": position out of range");
    if (a.elevation_ft && std::abs(*a.elevation_ft) > 100'000)
      throw std::invalid_argument("airport " + a.ident + ": elevation out of range");
    sorted.push_back(&a);
  }
  std::sort(sorted.begin(), sorted.end(), [](const Airport* x, const Airport* y) { return x->ident < y->ident; });
  for (std::size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i]->ident == sorted[i - 1]->ident) throw std::invalid_argument("airport " + sorted[i]->ident + " listed twice");

  std::string out(MAGIC, sizeof MAGIC);
  put_u16(out, AIRPORT_DATA_VERSION);
  put_u16(out, 0);
  const auto count = static_cast<std::uint32_t>(sorted.size());
  put_u16(out, count & 0xFFFF);
  put_u16(out, count >> 16);
  std::int64_t lat = 0, lon = 0;
  for (const Airport* a : sorted) {
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(a->size) | (a->elevation_ft ? ELEVATION_KNOWN : 0)));
    const std::int64_t la = to_micro(a->latitude), lo = to_micro(a->longitude);
    put_zigzag(out, la - lat);
    put_zigzag(out, lo - lon);
    lat = la;
    lon = lo;
    if (a->elevation_ft) put_zigzag(out, *a->elevation_ft);
    put_text(out, a->ident);
    put_text(out, a->icao);
    put_text(out, a->iata);
    put_text(out, a->name);
  }
  return out;
}

AirportTable AirportTable::parse(std::string_view bytes) { return AirportTable(parse_airport_data(bytes)); }

AirportTable::AirportTable(std::vector<Airport> airports) : airports_(std::move(airports)) {
  const auto make_index = [&](std::vector<std::uint32_t>& index, std::string Airport::*field) {
    for (std::uint32_t i = 0; i < airports_.size(); ++i)
      if (!(airports_[i].*field).empty()) index.push_back(i);
    std::stable_sort(index.begin(), index.end(), [&](std::uint32_t x, std::uint32_t y) {
      return compare_folded(airports_[x].*field, airports_[y].*field) < 0;
    });
  };
  make_index(by_icao_, &Airport::icao);
  make_index(by_ident_, &Airport::ident);
  make_index(by_iata_, &Airport::iata);
  by_lat_.resize(airports_.size());
  std::iota(by_lat_.begin(), by_lat_.end(), 0u);
  std::stable_sort(by_lat_.begin(), by_lat_.end(),
                   [&](std::uint32_t x, std::uint32_t y) { return airports_[x].latitude < airports_[y].latitude; });
}

namespace {

// The first entry of `index` whose field equals `code` (ASCII case aside); a code that
// several airports share gives the large one, else the first in the table.
const Airport* find_in(const std::vector<Airport>& airports, const std::vector<std::uint32_t>& index,
                       std::string Airport::*field, std::string_view code) {
  code = text::trim(code);
  if (code.empty()) return nullptr;
  auto it = std::lower_bound(index.begin(), index.end(), code, [&](std::uint32_t i, std::string_view c) {
    return compare_folded(airports[i].*field, c) < 0;
  });
  const Airport* best = nullptr;
  for (; it != index.end() && compare_folded(airports[*it].*field, code) == 0; ++it) {
    const Airport& a = airports[*it];
    if (!best || (a.size == AirportSize::Large && best->size != AirportSize::Large)) best = &a;
  }
  return best;
}

}  // namespace

const Airport* AirportTable::find_icao(std::string_view code) const {
  if (const Airport* a = find_in(airports_, by_icao_, &Airport::icao, code)) return a;
  return find_in(airports_, by_ident_, &Airport::ident, code);
}

const Airport* AirportTable::find_iata(std::string_view code) const {
  return find_in(airports_, by_iata_, &Airport::iata, code);
}

const Airport* AirportTable::find(std::string_view text) const {
  text = text::trim(text);
  if (text.empty()) return nullptr;
  if (const Airport* a = find_icao(text)) return a;
  if (const Airport* a = find_iata(text)) return a;
  // A whole name, else the start of one; either must fit one airport only.
  const Airport* whole = nullptr;
  const Airport* start = nullptr;
  std::size_t whole_count = 0, start_count = 0;
  for (const Airport& a : airports_) {
    if (!starts_with_folded(a.name, text)) continue;
    ++start_count;
    start = &a;
    if (a.name.size() == text.size()) {
      ++whole_count;
      whole = &a;
    }
  }
  if (whole_count > 0) return whole_count == 1 ? whole : nullptr;
  return start_count == 1 ? start : nullptr;
}

std::vector<const Airport*> AirportTable::complete(std::string_view prefix, std::size_t limit) const {
  prefix = text::trim(prefix);
  std::vector<const Airport*> out;
  if (prefix.empty() || limit == 0) return out;
  // Rank 0: a code equals the text; 1: a code starts with it; 2: the name does; 3: a word of it.
  std::vector<std::pair<int, std::uint32_t>> ranked;
  for (std::uint32_t i = 0; i < airports_.size(); ++i) {
    const Airport& a = airports_[i];
    int rank = 4;
    for (const std::string* code : {&a.icao, &a.iata, &a.ident}) {
      if (code->empty()) continue;
      if (compare_folded(*code, prefix) == 0) rank = std::min(rank, 0);
      else if (starts_with_folded(*code, prefix)) rank = std::min(rank, 1);
    }
    if (rank > 2 && starts_with_folded(a.name, prefix)) rank = 2;
    if (rank > 3) {
      for (std::size_t p = 1; p < a.name.size(); ++p)
        if (is_word_break(a.name[p - 1]) && !is_word_break(a.name[p]) && starts_with_folded(std::string_view(a.name).substr(p), prefix)) {
          rank = 3;
          break;
        }
    }
    if (rank < 4) ranked.emplace_back(rank, i);
  }
  std::sort(ranked.begin(), ranked.end(), [&](const auto& x, const auto& y) {
    if (x.first != y.first) return x.first < y.first;
    const bool lx = airports_[x.second].size == AirportSize::Large, ly = airports_[y.second].size == AirportSize::Large;
    if (lx != ly) return lx;
    return airports_[x.second].ident < airports_[y.second].ident;
  });
  for (std::size_t k = 0; k < ranked.size() && out.size() < limit; ++k) out.push_back(&airports_[ranked[k].second]);
  return out;
}

void AirportTable::query_box(const GeoBox& box, AirportSize min_size, std::vector<std::size_t>& out) const {
  out.clear();
  if (!(box.min_lat <= box.max_lat) || !(box.min_lon <= box.max_lon)) return;
  const bool whole_turn = box.max_lon - box.min_lon >= 360.0;
  auto it = std::lower_bound(by_lat_.begin(), by_lat_.end(), box.min_lat,
                             [&](std::uint32_t i, double lat) { return airports_[i].latitude < lat; });
  for (; it != by_lat_.end() && airports_[*it].latitude <= box.max_lat; ++it) {
    const Airport& a = airports_[*it];
    if (static_cast<int>(a.size) < static_cast<int>(min_size)) continue;
    bool inside = whole_turn;
    for (int turn = -1; !inside && turn <= 1; ++turn) {
      const double lon = a.longitude + 360.0 * turn;
      inside = lon >= box.min_lon && lon <= box.max_lon;
    }
    if (inside) out.push_back(*it);
  }
  std::sort(out.begin(), out.end());
}

}  // namespace tarvik::map
