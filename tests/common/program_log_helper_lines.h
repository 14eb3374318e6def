// What program_log_helper writes in its "lines" mode, and by which route: the test knows
// from this table what each output must hold.
#pragma once

#include <array>
#include <string_view>

namespace tarvik::testing {

enum class Route { printf_out, cout, cout_endl, cerr, fputs_err, fwrite_out, terminal_debug, no_break };

struct HelperLine {
  Route route;
  std::string_view text;  // as it reaches the output, line break included
  bool to_stderr() const { return route == Route::cerr || route == Route::fputs_err; }
};

inline constexpr std::array<HelperLine, 9> HELPER_LINES = {{
    {Route::printf_out, "printf ascii 1\n"},
    {Route::printf_out, "printf UTF-8: 21\u00b0C \u26a0 \u2713 Z\u00fcrich\n"},
    {Route::cout_endl, "cout with endl\n"},
    {Route::cout, "cout UTF-8 \u2713 \u2708\n"},
    {Route::cerr, "cerr UTF-8 \u26a0 \u00b0\n"},
    {Route::fputs_err, "fputs to stderr\n"},
    {Route::fwrite_out, "fwrite \U0001d11e four-byte sequence\n"},
    {Route::terminal_debug, "terminal_debug \u2713 always\n"},
    // Written last and never ended: the stop at exit must still bring it out.
    {Route::no_break, "last words without a line break"},
}};

}  // namespace tarvik::testing
