#include "simapi_handler.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include "simulator_data_source.h"  // write_console_line
#include "text_utils.h"

namespace fs = std::filesystem;

namespace tarvik::corvane {

namespace {

constexpr std::string_view TAKEN_PREFIX = "simAPI_output.jsonl.";
constexpr std::string_view TAKEN_SUFFIX = ".taken";

std::string errno_text(int err) { return std::generic_category().message(err); }

long long saturating_add(long long a, long long b) noexcept {
  constexpr long long max = std::numeric_limits<long long>::max();
  constexpr long long min = std::numeric_limits<long long>::min();
  if (b > 0 && a > max - b) return max;
  if (b < 0 && a < min - b) return min;
  return a + b;
}

std::FILE* open_file(const fs::path& path, const char* mode) {
#ifdef _WIN32
  const std::string m(mode);
  return _wfopen(path.c_str(), std::wstring(m.begin(), m.end()).c_str());
#else
  return std::fopen(path.c_str(), mode);
#endif
}

// Replaces `to` by `from`. Windows refuses while another process has `to` open without
// delete sharing, which lasts only as long as that process's own read or append: retry briefly.
void replace_file(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
  DWORD error = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return;
    error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  throw std::system_error(static_cast<int>(error), std::system_category(),
                          "cannot replace " + to.string());
#else
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) throw std::system_error(ec, "cannot replace " + to.string());
#endif
}

// Bytes of a file from `offset` to its end.
std::string read_from(const fs::path& path, std::uintmax_t offset) {
  std::FILE* f = open_file(path, "rb");
  if (!f) throw std::runtime_error("cannot open " + path.string() + ": " + errno_text(errno));
  std::string content;
  bool ok = offset == 0 || std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0;
  std::array<char, 8192> buf{};
  while (ok) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    content.append(buf.data(), n);
    if (n < buf.size()) {
      ok = std::ferror(f) == 0;
      break;
    }
  }
  const int err = errno;
  std::fclose(f);
  if (!ok) throw std::runtime_error("cannot read " + path.string() + ": " + errno_text(err));
  return content;
}

struct Line {
  std::string_view text;
  std::size_t end;  // offset just past its line end (or the content's end)
  bool terminated;
};

// Lines as a text-mode reader sees them: "\n", "\r\n" and "\r" all end a line.
std::vector<Line> split_lines(std::string_view content) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t brk = content.find_first_of("\r\n", start);
    if (brk == std::string_view::npos) {
      lines.push_back({content.substr(start), content.size(), false});
      break;
    }
    std::size_t next = brk + 1;
    if (content[brk] == '\r' && next < content.size() && content[next] == '\n') ++next;
    lines.push_back({content.substr(start, brk - start), next, true});
    start = next;
  }
  return lines;
}

struct ParsedChunk {
  std::vector<SimAPIRequest> requests;
  std::size_t consumed = 0;
};

// An unterminated last line that does not parse may be a line still being appended: unless
// `final`, it is left unconsumed for the next read.
ParsedChunk parse_chunk(std::string_view content, bool final) {
  ParsedChunk out;
  for (const Line& line : split_lines(content)) {
    if (!line.terminated && !final &&
        nlohmann::json::parse(text::trim(line.text), nullptr, false).is_discarded())
      break;
    if (auto request = parse_simapi_output_line(line.text)) out.requests.push_back(std::move(*request));
    out.consumed = line.end;
  }
  return out;
}

struct RequestKind {
  std::string_view setvar;
  const char* radio;  // nullptr: none
  bool has_value;
  bool whole;  // value converted to a whole number
  bool is_standby;
};

constexpr std::array<RequestKind, 10> REQUEST_KINDS{{
    {"COM_RADIO_SET_HZ", "1", true, false, false},
    {"COM2_RADIO_SET_HZ", "2", true, false, false},
    {"COM_STBY_RADIO_SET_HZ", "1", true, false, true},
    {"COM2_STBY_RADIO_SET_HZ", "2", true, false, true},
    {"COM_RADIO_SWAP", "1", false, false, false},
    {"COM2_RADIO_SWAP", "2", false, false, false},
    {"XPNDR_SET", nullptr, true, true, false},
    {"AUDIO_PANEL_VOLUME_SET", nullptr, true, true, false},
    {"COM1_VOLUME_SET", nullptr, true, true, false},
    {"COM2_VOLUME_SET", nullptr, true, true, false},
}};

}  // namespace

std::optional<std::string> process_env(const char* name) {
#ifdef _WIN32
  // The wide environment, so a profile folder outside the ANSI code page still works.
  const std::string narrow(name);
  const wchar_t* value = _wgetenv(std::wstring(narrow.begin(), narrow.end()).c_str());
  if (!value) return std::nullopt;
  const std::u8string utf8 = fs::path(value).u8string();
  return std::string(utf8.begin(), utf8.end());
#else
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
#endif
}

namespace {

// Environment values are UTF-8 (bytes as they are on POSIX).
fs::path path_from_utf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

}  // namespace

fs::path default_simapi_base_path(const EnvLookup& env) {
  const EnvLookup& lookup = env ? env : EnvLookup(process_env);
  if (auto local = lookup("LOCALAPPDATA"); local && !local->empty()) return path_from_utf8(*local) / SIMAPI_FOLDER_NAME;
#ifdef _WIN32
  if (auto home = lookup("USERPROFILE"); home && !home->empty()) return path_from_utf8(*home) / SIMAPI_FOLDER_NAME;
#else
  if (auto home = lookup("HOME"); home && !home->empty()) return path_from_utf8(*home) / SIMAPI_FOLDER_NAME;
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return fs::path(found->pw_dir) / SIMAPI_FOLDER_NAME;
#endif
  throw std::runtime_error("cannot find the home folder for the SimAPI files");
}

std::optional<long long> SimAPIRequest::whole_value() const {
  if (!value || !value->is_number_integer()) return std::nullopt;
  return value->get<long long>();
}

double SimAPIRequest::frequency_mhz() const {
  if (!value) throw SimAPIError(setvar + " request without a value");
  std::optional<double> hz;
  if (value->is_number()) hz = value->get<double>();
  if (value->is_boolean()) hz = value->get<bool>() ? 1.0 : 0.0;
  if (value->is_string()) hz = text::parse_decimal(text::trim(value->get_ref<const std::string&>()));
  if (!hz) throw SimAPIError("could not convert the frequency to a number: " + value->dump());
  return *hz / 1000000.0;
}

long long simapi_whole_number(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
      throw SimAPIError("value out of range: " + value.dump());
    return static_cast<long long>(u);
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
      throw SimAPIError("value out of range: " + value.dump());
    return static_cast<long long>(d);
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (auto n = text::parse_integer(text::trim(s))) return *n;
    throw SimAPIError("invalid literal for a whole number: '" + s + "'");
  }
  throw SimAPIError("value is not a number: " + value.dump());
}

std::optional<SimAPIRequest> parse_simapi_output_line(std::string_view line) {
  const nlohmann::json data = nlohmann::json::parse(text::trim(line), nullptr, false);
  if (data.is_discarded()) return std::nullopt;
  if (!data.is_object()) throw SimAPIError("line is not a JSON object: " + data.dump());
  const auto setvar = data.find("setvar");
  if (setvar == data.end() || !setvar->is_string()) return std::nullopt;
  const std::string& name = setvar->get_ref<const std::string&>();
  const auto kind = std::find_if(REQUEST_KINDS.begin(), REQUEST_KINDS.end(),
                                 [&](const RequestKind& k) { return k.setvar == name; });
  if (kind == REQUEST_KINDS.end()) return std::nullopt;

  SimAPIRequest request;
  request.setvar = name;
  if (kind->radio) request.radio = kind->radio;
  if (kind->has_value) {
    const auto value = data.find("value");
    if (value == data.end()) throw SimAPIError(name + " request without \"value\"");
    request.value = kind->whole ? nlohmann::json(simapi_whole_number(*value)) : *value;
  }
  request.is_standby = kind->is_standby;
  return request;
}

SimAPIHandler::SimAPIHandler(std::optional<fs::path> base_path, bool clear_output_after_read, Options options)
    : base_path_(base_path ? std::move(*base_path) : default_simapi_base_path(options.env)),
      input_path_(base_path_ / SIMAPI_INPUT_FILE),
      output_path_(base_path_ / SIMAPI_OUTPUT_FILE),
      temp_input_path_(base_path_ / (std::string(SIMAPI_INPUT_FILE) + ".tmp")),
      clear_output_after_read_(clear_output_after_read),
      options_(std::move(options)) {
  fs::create_directories(base_path_);
  // Files taken by an earlier run that ended before it had read them: read them first.
  std::vector<std::pair<std::uint64_t, fs::path>> left;
  for (const auto& entry : fs::directory_iterator(base_path_)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(TAKEN_PREFIX) || !name.ends_with(TAKEN_SUFFIX)) continue;
    const std::string_view number =
        std::string_view(name).substr(TAKEN_PREFIX.size(), name.size() - TAKEN_PREFIX.size() - TAKEN_SUFFIX.size());
    if (auto n = text::parse_integer(number); n && *n >= 0) left.emplace_back(static_cast<std::uint64_t>(*n), entry.path());
  }
  std::sort(left.begin(), left.end());
  for (auto& [n, path] : left) {
    taken_.push_back({path, 0, -std::numeric_limits<double>::infinity()});
    next_taken_ = n + 1;
  }
}

void SimAPIHandler::print(const std::string& line) const {
  if (options_.console) {
    options_.console(line);
  } else {
    write_console_line(line);
  }
}

long long SimAPIHandler::_parse_altitude_ft(std::string_view altitude_text) {
  const std::string_view t = text::trim(altitude_text);
  if (t.empty()) return 0;
  const std::string_view word = t.substr(0, t.find_first_of(" \t\n\r\f\v"));
  const auto value = text::parse_decimal(word);
  return value ? truncate_to_ll(*value) : 0;
}

nlohmann::ordered_json SimAPIHandler::create_simapi_data(const AircraftState& s,
                                                         const nlohmann::ordered_json& radio_state,
                                                         const nlohmann::ordered_json& transponder_state) const {
  const long long altitude_ft = _parse_altitude_ft(s.altitude);
  const long long ground_speed_kt = truncate_to_ll(round_half_even(s.ground_speed));
  const long long indicated_kt = s.indicated_airspeed > 0.0 ? truncate_to_ll(round_half_even(s.indicated_airspeed))
                                                            : std::max(ground_speed_kt, 0LL);
  const long long true_kt = truncate_to_ll(round_half_even(
      static_cast<double>(indicated_kt) * (1.0 + (static_cast<double>(altitude_ft) / 1000.0) * 0.02)));

  std::string_view heading_text = s.heading;
  const std::string_view degree = DEGREE_SIGN;
  while (heading_text.ends_with(degree)) heading_text.remove_suffix(degree.size());
  const auto heading = text::parse_decimal(text::trim(heading_text));
  if (!heading) throw SimAPIError("could not convert the heading text to a number: '" + s.heading + "'");
  const long long heading_deg = truncate_to_ll(*heading);
  // Floor modulo, from reduced operands so nothing overflows.
  const long long compass = (((heading_deg % 360) - (s.magvar % 360)) % 360 + 360) % 360;
  const long long indicated_altitude_ft =
      saturating_add(altitude_ft, (2992LL - s.sea_level_pressure) * 10LL);
  const int day_of_year = options_.clock.local(options_.clock.wall_now()).day_of_year;

  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["AIRSPEED INDICATED"] = indicated_kt;
  v["AIRSPEED TRUE"] = true_kt;
  v["ENGINE TYPE"] = s.engine_type;
  v["INDICATED ALTITUDE"] = indicated_altitude_ft;
  v["MAGNETIC COMPASS"] = compass;
  v["MAGVAR"] = s.magvar;
  v["PLANE ALT ABOVE GROUND MINUS CG"] = s.on_ground ? 0LL : altitude_ft;
  v["PLANE ALTITUDE"] = altitude_ft;
  v["PLANE BANK DEGREES"] = truncate_to_ll(s.bank);
  v["PLANE HEADING DEGREES TRUE"] = heading_deg;
  v["PLANE LATITUDE"] = s.latitude;
  v["PLANE LONGITUDE"] = s.longitude;
  v["PLANE PITCH DEGREES"] = truncate_to_ll(s.pitch);
  v["SEA LEVEL PRESSURE"] = s.sea_level_pressure;
  v["SIM ON GROUND"] = s.on_ground ? 1 : 0;
  v["TOTAL WEIGHT"] = s.total_weight;
  v["VERTICAL SPEED"] = s.vertical_speed;
  // Zero: with the on-ground rule (below 0.1 kt) no aircraft on the ground is rolling.
  v["WHEEL RPM:1"] = 0;
  v["TYPICAL DESCENT RATE"] = s.typical_descent_rate;
  v["AMBIENT WIND DIRECTION"] = s.ambient_wind_direction;
  v["AMBIENT WIND VELOCITY"] = s.ambient_wind_velocity;
  v["LOCAL TIME"] = truncate_to_ll(s.local_time);
  v["ZULU TIME"] = truncate_to_ll(s.zulu_time);
  v["ELECTRICAL MASTER BATTERY:0"] = s.electrical_master_battery ? 1 : 0;
  v["CIRCUIT COM ON:1"] = s.circuit_com1 ? 1 : 0;
  v["CIRCUIT COM ON:2"] = s.circuit_com2 ? 1 : 0;
  v["TITLE"] = "Aerofly FS4";
  v["ATC MODEL"] = "ATCCOM.AC_MODEL A320.0.text";
  v["PLANE TOUCHDOWN LATITUDE"] = 0;
  v["PLANE TOUCHDOWN LONGITUDE"] = 0;
  v["PLANE TOUCHDOWN NORMAL VELOCITY"] = 0;
  v["INTERCOM SYSTEM ACTIVE"] = 0;
  v["AUDIO PANEL VOLUME"] = 75;
  v["COM VOLUME:1"] = 46;
  v["COM VOLUME:2"] = 81;
  v["WING SPAN"] = 36;
  v["ZULU DAY OF YEAR"] = day_of_year;
  for (const auto& [name, value] : radio_state.items()) v[name] = value;
  for (const auto& [name, value] : transponder_state.items()) v[name] = value;

  nlohmann::ordered_json sim = nlohmann::ordered_json::object();
  sim["variables"] = std::move(v);
  sim["exe"] = "corvane.exe";
  sim["simapi_version"] = "1.0";
  sim["name"] = "Aerofly";
  sim["version"] = "1.0";
  sim["adapter_version"] = "1.0";
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["sim"] = std::move(sim);
  return record;
}

bool SimAPIHandler::write_input_data(const nlohmann::ordered_json& record) {
  try {
    const std::string content = record.dump(2, ' ', /*ensure_ascii=*/true);
    {
      // Text mode: the platform's line ends.
      std::FILE* f = open_file(temp_input_path_, "w");
      if (!f) throw std::runtime_error("cannot open " + temp_input_path_.string() + ": " + errno_text(errno));
      const bool written = std::fwrite(content.data(), 1, content.size(), f) == content.size();
      const int write_errno = errno;
      const bool closed = std::fclose(f) == 0;
      if (!written || !closed) {
        std::error_code ignored;
        fs::remove(temp_input_path_, ignored);
        throw std::runtime_error("cannot write " + temp_input_path_.string() + ": " +
                                 errno_text(written ? errno : write_errno));
      }
    }
    try {
      replace_file(temp_input_path_, input_path_);
    } catch (...) {
      std::error_code ignored;
      fs::remove(temp_input_path_, ignored);
      throw;
    }
    return true;
  } catch (const std::exception& e) {
    print(std::string("Error writing SimAPI input: ") + e.what());
    return false;
  }
}

std::vector<fs::path> SimAPIHandler::taken_files() const {
  std::vector<fs::path> paths;
  for (const Taken& t : taken_) paths.push_back(t.path);
  return paths;
}

// Renames a non-empty output file aside and creates the empty output file again at once; the
// service's next append then goes to the new file, and nothing it wrote can be truncated away.
void SimAPIHandler::_take_output_file() {
  std::error_code ec;
  const auto size = fs::file_size(output_path_, ec);
  if (ec || size == 0) return;  // missing, or nothing to take
  const fs::path aside = base_path_ / (std::string(TAKEN_PREFIX) + std::to_string(next_taken_) + std::string(TAKEN_SUFFIX));
  try {
    replace_file(output_path_, aside);
  } catch (const std::exception&) {
    if (!fs::exists(output_path_, ec)) return;  // removed meanwhile: nothing to take
    throw;
  }
  ++next_taken_;
  taken_.push_back({aside, 0, options_.clock.wall_now()});
  // Append mode never truncates a file that the service has created again meanwhile.
  std::FILE* f = open_file(output_path_, "ab");
  if (!f) {
    print("Error reading SimAPI output: cannot create " + output_path_.string() + " again: " + errno_text(errno));
    return;
  }
  std::fclose(f);
}

std::optional<std::vector<SimAPIRequest>> SimAPIHandler::_read_in_place() {
  std::error_code ec;
  if (!fs::exists(output_path_, ec)) return std::nullopt;
  try {
    ParsedChunk chunk = parse_chunk(read_from(output_path_, 0), /*final=*/true);
    if (chunk.requests.empty()) return std::nullopt;
    return std::move(chunk.requests);
  } catch (const std::exception& e) {
    print(std::string("Error reading SimAPI output: ") + e.what());
    return std::nullopt;
  }
}

void SimAPIHandler::set_aside_after_failures(std::size_t index) {
  const fs::path failing = taken_[index].path;
  failing_reads_ = failing == failing_path_ ? failing_reads_ + 1 : 1;
  failing_path_ = failing;
  if (failing_reads_ < MAX_FAILED_READS) return;
  fs::path aside = failing;
  aside.replace_extension(".failed");
  std::error_code ec;
  fs::rename(failing, aside, ec);
  taken_.erase(taken_.begin() + static_cast<std::ptrdiff_t>(index));
  failing_path_.clear();
  failing_reads_ = 0;
  read_failed_ = false;
  print("Error reading SimAPI output: set aside " + (ec ? failing : aside).string() + " after " +
        std::to_string(MAX_FAILED_READS) + " failed reads; its requests are not applied");
}

std::optional<std::vector<SimAPIRequest>> SimAPIHandler::read_output_data() {
  if (!clear_output_after_read_) return _read_in_place();
  try {
    // After a failed read nothing more is taken until the taken files read cleanly.
    if (!read_failed_) _take_output_file();
  } catch (const std::exception& e) {
    print(std::string("Error reading SimAPI output: ") + e.what());
    return std::nullopt;
  }
  if (taken_.empty()) return std::nullopt;

  const double now = options_.clock.wall_now();
  std::vector<SimAPIRequest> requests;
  std::vector<std::uintmax_t> consumed;
  std::vector<bool> finished;
  std::size_t at = 0;  // the taken file being read
  try {
    for (; at < taken_.size(); ++at) {
      const Taken& t = taken_[at];
      // Decided before the read: a late line can only come within the grace time.
      const bool final = now - t.taken_at >= options_.late_write_grace_s;
      std::error_code ec;
      const auto size = fs::file_size(t.path, ec);
      if (ec && !fs::exists(t.path)) {  // removed by someone else: nothing left to read
        consumed.push_back(t.consumed);
        finished.push_back(true);
        continue;
      }
      if (!ec && size <= t.consumed && !final) {
        consumed.push_back(t.consumed);
        finished.push_back(false);
        continue;
      }
      ParsedChunk chunk = parse_chunk(read_from(t.path, t.consumed), final);
      for (auto& r : chunk.requests) requests.push_back(std::move(r));
      consumed.push_back(t.consumed + chunk.consumed);
      finished.push_back(final);
    }
  } catch (const std::exception& e) {
    // Nothing of this read counts: every taken file is read again from where it stood.
    read_failed_ = true;
    print(std::string("Error reading SimAPI output: ") + e.what());
    if (at < taken_.size()) set_aside_after_failures(at);
    return std::nullopt;
  }
  read_failed_ = false;
  failing_path_.clear();
  failing_reads_ = 0;
  std::deque<Taken> kept;
  for (std::size_t i = 0; i < taken_.size(); ++i) {
    taken_[i].consumed = consumed[i];
    std::error_code ec;
    if (finished[i] && (fs::remove(taken_[i].path, ec) || !ec)) continue;
    kept.push_back(std::move(taken_[i]));
  }
  taken_ = std::move(kept);
  if (requests.empty()) return std::nullopt;
  return requests;
}

}  // namespace tarvik::corvane
