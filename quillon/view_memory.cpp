#include "view_memory.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "atomic_file.h"
#include "json_limits.h"
#include "program_log.h"

namespace tarvik::map {

namespace {
constexpr std::uintmax_t MAX_VIEW_FILE_BYTES = 4096;
}

std::filesystem::path default_view_file(const std::string& program) {
  return program_log_folder().parent_path() / (program + "_view.json");
}

std::optional<RememberedView> read_view_file(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > MAX_VIEW_FILE_BYTES) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto json = parse_json_bounded_or_discarded(text);
  if (!json.is_object()) return std::nullopt;
  const auto number = [&](const char* name) -> std::optional<double> {
    const auto it = json.find(name);
    if (it == json.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  };
  const auto lat = number("latitude");
  const auto lon = number("longitude");
  const auto radius = number("radius_nm");
  if (!lat || !lon || !radius || std::abs(*lat) > 90.0 || std::abs(*lon) > 180.0) return std::nullopt;
  if (!(*radius >= 1.0 && *radius <= 100000.0) || std::floor(*radius) != *radius) return std::nullopt;
  return RememberedView{{*lat, *lon}, static_cast<int>(*radius)};
}

std::string write_view_file(const std::filesystem::path& file, const RememberedView& view) {
  nlohmann::ordered_json j;
  j["latitude"] = view.centre.lat;
  j["longitude"] = view.centre.lon;
  j["radius_nm"] = view.radius_nm;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  return write_file_atomically(file, j.dump() + "\n");
}

}  // namespace tarvik::map
