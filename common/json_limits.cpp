#include "json_limits.h"

namespace tarvik {

std::optional<std::size_t> json_too_deep_at(std::string_view text, std::size_t max_depth) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return i;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;  // a stray closer is the parser's to report
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

namespace {

// "line 1, column 65", counted as the parser counts them (bytes, from 1).
std::string position_text(std::string_view text, std::size_t offset) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_start + 1);
}

}  // namespace

TextPosition text_position(std::string_view text, std::size_t offset) noexcept {
  TextPosition at;
  const std::size_t end = offset < text.size() ? offset : text.size();
  for (std::size_t i = 0; i < end; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\n') {
      ++at.line;
      at.column = 1;
    } else if ((b & 0xC0) != 0x80) {
      ++at.column;
    }
  }
  return at;
}

JsonTooDeep::JsonTooDeep(std::string_view text, std::size_t offset, std::size_t max_depth)
    : JsonTooDeep("[json.exception.parse_error.101] parse error at " + position_text(text, offset) +
                      ": syntax error while parsing value - nested deeper than " + std::to_string(max_depth) + " levels",
                  offset) {}

JsonTooDeep::JsonTooDeep(const std::string& message, std::size_t offset)
    : nlohmann::json::exception(101, message.c_str()), byte(offset) {}

}  // namespace tarvik
