#include "terminal_debug.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "config_utils.h"
#include "repeat_collapser.h"
#include "text_utils.h"

namespace tarvik {

namespace {

constexpr std::array<std::string_view, 7> ALL_KEYWORDS = {"all", "*", "full", "true", "1", "yes", "on"};
constexpr std::array<std::string_view, 6> NONE_KEYWORDS = {"none", "off", "false", "0", "no", "silent"};
constexpr std::array<std::string_view, 3> KNOWN_CHANNELS = {CHANNEL_ATC, CHANNEL_LEDGER, CHANNEL_QUILLON};

template <std::size_t N>
bool is_one_of(std::string_view s, const std::array<std::string_view, N>& words) {
  for (const auto w : words) {
    if (s == w) return true;
  }
  return false;
}

struct ParseCache {
  std::string raw;
  AllowedChannels allowed;
};

struct State {
  std::mutex mutex;
  // The configured setting; config_read false means "not yet read", and an absent
  // config_spec after reading is remembered so the files are not read again.
  bool config_read = false;                // guarded by mutex
  std::optional<std::string> config_spec;  // guarded by mutex
  std::optional<ParseCache> cache;         // guarded by mutex
};

// Built on first use and never destroyed, so prints from static initialisers and
// destructors of other files are safe.
State& state() {
  static State* const s = new State;
  return *s;
}

void write_line(const std::string& msg) {
  // One fwrite per line: stdio locks the stream for the call, so lines of different threads
  // never interleave.
  std::string line;
  line.reserve(msg.size() + 1);
  line.append(msg);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// A failing request retried ten times a second would otherwise fill the console. Never
// destroyed, like the state; a count still held back at exit is written then.
RepeatCollapser& repeats() {
  static RepeatCollapser* const r = [] {
    auto* c = new RepeatCollapser(write_line);
    std::atexit([] { flush_terminal_debug_repeats(); });
    return c;
  }();
  return *r;
}

std::optional<std::string> read_env(const char* name) {
#ifdef _MSC_VER
  char* value = nullptr;
  std::size_t length = 0;
  if (_dupenv_s(&value, &length, name) != 0 || value == nullptr) return std::nullopt;
  std::string result(value);
  std::free(value);
  return result;
#else
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

// The setting in force for this print; requires the state's mutex.
std::string raw_spec_locked(State& s) {
  if (const auto env = read_env(TERMINAL_DEBUG_ENV_VAR)) {
    const auto trimmed = text::trim(*env);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (!s.config_read) {
    s.config_spec = _scan_config_terminal_debug_spec();
    s.config_read = true;
  }
  const auto configured = s.config_spec ? text::trim(*s.config_spec) : std::string_view{};
  return configured.empty() ? std::string("all") : std::string(configured);
}

bool channel_allowed(std::string_view channel) {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  auto raw = raw_spec_locked(s);
  if (!s.cache || s.cache->raw != raw) {
    auto allowed = parse_terminal_debug_spec(raw);
    s.cache = ParseCache{std::move(raw), std::move(allowed)};
  }
  return s.cache->allowed.allows(channel);
}

// One JSON value of the setting as text.
std::string json_to_text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return text::format_shortest(value.get<double>());
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::null:
      return {};
    default:
      return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace

AllowedChannels parse_terminal_debug_spec(std::string_view spec) {
  const std::string lowered = text::to_lower_ascii(text::trim(spec));
  if (lowered.empty() || is_one_of(lowered, ALL_KEYWORDS)) return AllowedChannels{};
  if (is_one_of(lowered, NONE_KEYWORDS)) return AllowedChannels{.all = false, .names = {}};

  AllowedChannels allowed{.all = false, .names = {}};
  std::string_view rest = lowered;
  while (true) {
    const auto cut = rest.find_first_of(",;");
    auto piece = text::trim(rest.substr(0, cut));
    if (piece == "client") piece = CHANNEL_ATC;
    if (is_one_of(piece, KNOWN_CHANNELS)) allowed.names.emplace(piece);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (allowed.names.empty()) return AllowedChannels{};
  return allowed;
}

void terminal_debug_print(std::string_view channel, std::string_view msg, bool always) {
  // Every print, written or filtered, is a chance for a count whose time has come.
  repeats().flush_due();
  if (!always) {
    const std::string name = text::to_lower_ascii(text::trim(channel));
    if (!channel_allowed(name)) return;
  }
  repeats().print(std::string(msg));
}

void flush_terminal_debug_repeats() { repeats().flush(); }

void load_config_terminal_debug_spec() {
  auto spec = _scan_config_terminal_debug_spec();
  State& s = state();
  const std::lock_guard lock(s.mutex);
  s.config_spec = std::move(spec);
  s.config_read = true;
  s.cache.reset();
}

void invalidate_terminal_debug_cache() {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  s.cache.reset();
}

std::optional<std::string> _scan_config_terminal_debug_spec() {
  for (const auto file : CONFIG_FILES) {
    const auto config = _load_config_file(file);
    if (!config) continue;
    // Through the object's own map: GCC's null-dereference analysis trips over the library's
    // iterators here.
    const auto& members = config->get_ref<const nlohmann::json::object_t&>();
    const auto it = members.find(CONFIG_KEY_TERMINAL_DEBUG);
    if (it == members.end() || it->second.is_null()) continue;
    // The first file with the key decides, even when its value is blank.
    return terminal_debug_spec_of(it->second);
  }
  return std::nullopt;
}

std::optional<std::string> terminal_debug_spec_of(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  std::string spec;
  if (value.is_array()) {
    for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
      const std::string element_text = json_to_text(element);
      const auto piece = text::trim(element_text);
      if (piece.empty()) continue;
      if (!spec.empty()) spec += ',';
      spec.append(piece);
    }
  } else {
    spec = std::string(text::trim(json_to_text(value)));
  }
  if (spec.empty()) return std::nullopt;
  return spec;
}

void reset_terminal_debug_for_testing() {
  State& s = state();
  const std::lock_guard lock(s.mutex);
  s.config_read = false;
  s.config_spec.reset();
  s.cache.reset();
  repeats().reset(DEFAULT_REPEAT_WINDOW_S);
}

void set_terminal_debug_repeat_window_for_testing(double seconds) { repeats().reset(seconds); }

}  // namespace tarvik
