// Reading JSON that comes from outside (server answers, configuration files, the bridge's
// output lines, request bodies): nesting is bounded, because writing a value back out
// (`dump`) recurses once per level and a deep enough text overflows the stack.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

// Where a byte offset lies as an editor shows it: line and column from 1, the column counted
// in characters (the bytes that continue a UTF-8 sequence are not counted). An offset past the
// end gives the place just after the last character.
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 1;
  bool operator==(const TextPosition&) const = default;
};
TextPosition text_position(std::string_view text, std::size_t offset) noexcept;

// Why a text gave no JSON value, and where.
struct JsonParseFailure {
  enum class Kind { too_deep, syntax };
  Kind kind;
  std::size_t byte;  // from 0: the bracket too many, or the character at which the parser gave up
  TextPosition position;  // of `byte`
};

namespace json_limits_detail {

// Accepts everything and keeps only where the parser gave up.
template <class Json>
class ErrorPositionSax final : public nlohmann::json_sax<Json> {
 public:
  using typename nlohmann::json_sax<Json>::number_integer_t;
  using typename nlohmann::json_sax<Json>::number_unsigned_t;
  using typename nlohmann::json_sax<Json>::number_float_t;
  using typename nlohmann::json_sax<Json>::string_t;
  using typename nlohmann::json_sax<Json>::binary_t;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&, const typename Json::exception&) override {
    chars_read = position;
    return false;
  }

  std::optional<std::size_t> chars_read;  // the parser's count, the failing character included
};

}  // namespace json_limits_detail

// Like parse_json_bounded_or_discarded, but a failure says whether the text was too deep or
// unreadable and where. Never throws but bad_alloc.
template <class Json = nlohmann::json>
std::variant<Json, JsonParseFailure> parse_json_bounded_or_failure(std::string_view text,
                                                                   std::size_t max_depth = MAX_JSON_DEPTH) {
  if (const auto at = json_too_deep_at(text, max_depth)) {
    return JsonParseFailure{JsonParseFailure::Kind::too_deep, *at, text_position(text, *at)};
  }
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_discarded()) return value;
  // Only a failed text is read a second time, to learn where it failed.
  json_limits_detail::ErrorPositionSax<Json> sax;
  static_cast<void>(Json::sax_parse(text, &sax));
  const std::size_t read = sax.chars_read.value_or(text.size() + 1);
  const std::size_t byte = read > 0 ? read - 1 : 0;
  return JsonParseFailure{JsonParseFailure::Kind::syntax, byte, text_position(text, byte)};
}

}  // namespace tarvik
