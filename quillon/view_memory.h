// The centre and radius the map last showed, kept in a small file between runs, so a map
// started without a client opens where the user left it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "projection.h"

namespace tarvik::map {

struct RememberedView {
  GeoPoint centre;
  int radius_nm = 0;
  bool operator==(const RememberedView&) const = default;
};

// <LOCALAPPDATA>/Tarvik/<program>_view.json, beside the program logs' folder.
std::filesystem::path default_view_file(const std::string& program);

// Absent when the file is missing or holds no usable view (a position out of range, a radius
// that is not a whole positive number).
std::optional<RememberedView> read_view_file(const std::filesystem::path& file);
// Written whole (temporary file, flushed, renamed); returns the failure's text, empty when it worked.
std::string write_view_file(const std::filesystem::path& file, const RememberedView& view);

}  // namespace tarvik::map
