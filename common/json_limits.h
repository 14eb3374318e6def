// Reading JSON that comes from outside (server answers, configuration files, the bridge's
// output lines, request bodies): nesting is bounded, because writing a value back out
// (`dump`) recurses once per level and a deep enough text overflows the stack.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvik {

// Deeper than any answer or file of ours, far below what the stack takes.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// The byte offset of the first bracket that opens a level past `max_depth`, brackets inside
// strings not counted; absent when the text stays within it. Says nothing about validity.
std::optional<std::size_t> json_too_deep_at(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH) noexcept;

// Thrown for a text nested too deeply; its text reads like the parser's own errors, so a
// caller that shows them shows this one the same way.
class JsonTooDeep : public nlohmann::json::exception {
 public:
  JsonTooDeep(std::string_view text, std::size_t offset, std::size_t max_depth);

  std::size_t byte;  // offset of the bracket too many

 private:
  JsonTooDeep(const std::string& message, std::size_t offset);
};

// Like `Json::parse(text)`: throws nlohmann's parse_error for unreadable text, and
// JsonTooDeep for nesting past `max_depth`.
template <class Json = nlohmann::json>
Json parse_json_bounded(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH) {
  if (const auto at = json_too_deep_at(text, max_depth)) throw JsonTooDeep(text, *at, max_depth);
  return Json::parse(text);
}

// Like `Json::parse(text, nullptr, false)`: a discarded value for unreadable or too deep text.
template <class Json = nlohmann::json>
Json parse_json_bounded_or_discarded(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH) {
  if (json_too_deep_at(text, max_depth)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace tarvik
