// JSON nested deeply enough that writing it back out recursively overflows a thread's stack.
#pragma once

#include <cstddef>
#include <string>

namespace tarvik::testing {

// AddressSanitizer's larger frames overflow at fewer levels, and its checks make the rest slow.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t DEEP_JSON_LEVELS = 9'000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr std::size_t DEEP_JSON_LEVELS = 9'000;
#else
inline constexpr std::size_t DEEP_JSON_LEVELS = 100'000;
#endif
#else
inline constexpr std::size_t DEEP_JSON_LEVELS = 100'000;
#endif

// "[[[…]]]": valid JSON, `levels` lists deep.
inline std::string deep_json_list(std::size_t levels = DEEP_JSON_LEVELS) {
  return std::string(levels, '[') + std::string(levels, ']');
}

}  // namespace tarvik::testing
