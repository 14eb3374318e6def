// Why the SimAPI files are exchanged the way they are.
//
// Windows applies file-sharing rules, and the service follows them without retrying: it appends
// a request by opening the output file, appending and closing it, and a refused open loses the
// request. Renaming the file aside is refused while the service has it open and makes the
// service's own opens fail while we rename; truncating after a read loses a line appended
// between the read and the truncation. Nothing on Windows empties a file without one or the
// other, except an oplock, which delays the opener instead but which wine does not have, so it
// cannot be shown to work here. So the bridge never changes the output file. It reads, through a
// handle that shares reading, writing and deleting, only the bytes added since its last read,
// handles whole lines only, and keeps its offset, on disk too: a restart would otherwise handle
// every old line again. The file grows by a few hundred bytes per request, which is harmless. A
// service that truncates or rewrites the file shows as a file shorter than the offset or with
// other bytes just before it; its lines are then all new. POSIX refuses none of these opens,
// and the same reads keep the same guarantees there, so both platforms share one path.
//
// A read that fails (the file cannot be read) consumes nothing and is repeated. A line that
// cannot be handled never changes, so it is set aside at once into a file of its own, for a
// person to read, and the lines around it go through.
//
// The input file is replaced by a rename, so the service never reads a partial record. Windows
// refuses that while the service holds the file open without delete sharing; the old record
// then stays whole, and the next write (a cycle later, with fresher data) tries again after a
// short retry that does not hold up the caller. The console hears of it once, not every cycle.
#include "simapi_handler.h"

#include "path_text.h"
#include "system_error_text.h"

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
#include <windows.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#endif

#include "json_limits.h"
#include "simulator_data_source.h"  // write_console_line
#include "text_utils.h"

namespace fs = std::filesystem;

namespace tarvik::corvane {

namespace {

// How many bytes before the read offset are compared to tell a rewritten file.
constexpr std::uint64_t CHECK_BYTES = 4096;

std::string errno_text(int err) { return std::generic_category().message(err); }

#ifdef _WIN32
std::string windows_error_text(DWORD error) { return system_error_text(static_cast<int>(error)); }
#endif

long long saturating_add(long long a, long long b) noexcept {
  constexpr long long max = std::numeric_limits<long long>::max();
  constexpr long long min = std::numeric_limits<long long>::min();
  if (b > 0 && a > max - b) return max;
  if (b < 0 && a < min - b) return min;
  return a + b;
}

// Replaces `to` by `from`. Windows refuses while another process has `to` open without delete
// sharing; a reader holds it only for its read, so a few short retries usually get through,
// and a longer hold is left to the caller's next write.
void replace_file(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
  constexpr int ATTEMPTS = 8;
  DWORD error = 0;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return;
    error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) break;
  }
  throw std::runtime_error("cannot replace " + path_utf8(to) + ": " + windows_error_text(error));
#else
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) throw std::runtime_error("cannot replace " + path_utf8(to) + ": " + error_text(ec));
#endif
}

// Writes `content` to `path` whole or not at all, through `temp` in the same folder.
void write_whole_file(const fs::path& temp, const fs::path& path, std::string_view content, const char* mode) {
  std::FILE* f = open_file(temp, mode);
  if (!f) throw std::runtime_error("cannot open " + path_utf8(temp) + ": " + errno_text(errno));
  const bool written = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  const int write_errno = errno;
  const bool closed = std::fclose(f) == 0;
  const int close_errno = errno;
  try {
    if (!written || !closed) throw std::runtime_error("cannot write " + path_utf8(temp) + ": " +
                                                      errno_text(written ? close_errno : write_errno));
    replace_file(temp, path);
  } catch (...) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw;
  }
}

// The bytes of a file from `from` to its end, through a handle that lets the service open,
// append to, truncate, rename or delete the file meanwhile. Absent when the file is missing.
std::optional<std::string> read_shared(const fs::path& path, std::uint64_t from) {
  std::string content;
  std::array<char, 16384> buf{};
#ifdef _WIN32
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    throw std::runtime_error("cannot open " + path_utf8(path) + ": " + windows_error_text(error));
  }
  DWORD error = 0;
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(from);
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) error = GetLastError();
  while (error == 0) {
    DWORD n = 0;
    if (!ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      error = GetLastError();
    } else if (n == 0) {
      break;
    } else {
      content.append(buf.data(), n);
    }
  }
  CloseHandle(h);
  if (error != 0) throw std::runtime_error("cannot read " + path_utf8(path) + ": " + windows_error_text(error));
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw std::runtime_error("cannot open " + path_utf8(path) + ": " + errno_text(errno));
  }
  int error = 0;
  auto at = static_cast<off_t>(from);
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    content.append(buf.data(), static_cast<std::size_t>(n));
    at += n;
  }
  ::close(fd);
  if (error != 0) throw std::runtime_error("cannot read " + path_utf8(path) + ": " + errno_text(error));
#endif
  return content;
}

std::uint64_t fnv1a(std::string_view bytes) noexcept {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

struct Line {
  std::string_view text;
  std::size_t start;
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
      lines.push_back({content.substr(start), start, content.size(), false});
      break;
    }
    std::size_t next = brk + 1;
    if (content[brk] == '\r' && next < content.size() && content[next] == '\n') ++next;
    lines.push_back({content.substr(start, brk - start), start, next, true});
    start = next;
  }
  return lines;
}

// A prefix of a line can only parse when it is the whole JSON value of the line already.
bool parses(std::string_view line) { return !parse_json_bounded_or_discarded(text::trim(line)).is_discarded(); }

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

std::optional<std::string> process_env(const char* name) { return environment_variable(name); }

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

bool is_change_request(std::string_view setvar) noexcept {
  return setvar == "COM_RADIO_SET_HZ" || setvar == "COM2_RADIO_SET_HZ" || setvar == "COM_STBY_RADIO_SET_HZ" ||
         setvar == "COM2_STBY_RADIO_SET_HZ" || setvar == "COM_RADIO_SWAP" || setvar == "COM2_RADIO_SWAP" ||
         setvar == "XPNDR_SET";
}

namespace {
// The "setvar" text of a line that parses as an object, else empty.
std::string setvar_of(std::string_view line) {
  const nlohmann::json data = parse_json_bounded_or_discarded(text::trim(line));
  if (!data.is_object()) return {};
  const auto setvar = data.find("setvar");
  if (setvar == data.end() || !setvar->is_string()) return {};
  return setvar->get<std::string>();
}
}  // namespace

std::optional<SimAPIRequest> parse_simapi_output_line(std::string_view line) {
  const nlohmann::json data = parse_json_bounded_or_discarded(text::trim(line));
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
      position_path_(base_path_ / SIMAPI_POSITION_FILE),
      failed_lines_path_(base_path_ / SIMAPI_FAILED_LINES_FILE),
      clear_output_after_read_(clear_output_after_read),
      options_(std::move(options)) {
  fs::create_directories(base_path_);
  if (clear_output_after_read_) load_position();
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
    // Text mode: the platform's line ends.
    write_whole_file(temp_input_path_, input_path_, record.dump(2, ' ', /*ensure_ascii=*/true), "w");
  } catch (const std::exception& e) {
    write_failed(e.what());
    return false;
  }
  if (write_failure_) {
    print("SimAPI input written again after " + std::to_string(failed_writes_) +
          (failed_writes_ == 1 ? " failed write" : " failed writes"));
    write_failure_.reset();
    failed_writes_ = 0;
  }
  return true;
}

// The service may hold the input file for many cycles: one line per kind of failure, not one
// per cycle.
void SimAPIHandler::write_failed(const std::string& reason) {
  ++failed_writes_;
  if (write_failure_ == reason) return;
  write_failure_ = reason;
  print("Error writing SimAPI input: " + reason + "; the file keeps its last record, and every later write tries again");
}

void SimAPIHandler::load_position() {
  try {
    const auto text = read_shared(position_path_, 0);
    if (!text) return;
    const nlohmann::json j = parse_json_bounded(*text);
    ReadPosition p{j.at("offset").get<std::uint64_t>(), j.at("check_length").get<std::uint64_t>(),
                   j.at("check_fnv1a").get<std::uint64_t>()};
    if (p.check_length > p.offset || p.check_length > CHECK_BYTES)
      throw std::runtime_error("check_length out of range");
    position_ = p;
  } catch (const std::exception& e) {
    position_ = {};
    print("Error reading SimAPI output: the read position in " + path_utf8(position_path_) + " is unusable (" + e.what() +
          "); reading the output file from its start");
  }
}

void SimAPIHandler::save_position() {
  try {
    if (position_.offset == 0) {
      std::error_code ec;
      fs::remove(position_path_, ec);
      if (ec) throw std::runtime_error("cannot remove " + path_utf8(position_path_) + ": " + error_text(ec));
    } else {
      nlohmann::ordered_json j;
      j["offset"] = position_.offset;
      j["check_length"] = position_.check_length;
      j["check_fnv1a"] = position_.check_hash;
      fs::path temp = position_path_;
      temp += ".tmp";
      write_whole_file(temp, position_path_, j.dump(), "wb");
    }
    position_save_failed_ = false;
  } catch (const std::exception& e) {
    // The position in memory still holds for this run; only a restart would repeat lines.
    if (!position_save_failed_)
      print(std::string("Error saving the SimAPI output read position: ") + e.what() +
            "; after a restart some requests may be handled again");
    position_save_failed_ = true;
  }
}

// Keeps a line that failed too often, for a person to look at; the text for the message.
namespace {
// A line as a message quotes it: at most 200 bytes, cut at a character boundary.
std::string excerpt(std::string_view line) {
  constexpr std::size_t MAX = 200;
  if (line.size() <= MAX) return "'" + std::string(line) + "'";
  std::size_t cut = MAX;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return "'" + std::string(line.substr(0, cut)) + "...' (" + std::to_string(line.size()) + " bytes)";
}
}  // namespace

std::string SimAPIHandler::set_aside(std::string_view line) {
  std::FILE* f = open_file(failed_lines_path_, "ab");
  if (f) {
    const bool written = std::fwrite(line.data(), 1, line.size(), f) == line.size() && std::fputc('\n', f) != EOF;
    if (std::fclose(f) == 0 && written) return "kept in " + path_utf8(failed_lines_path_);
  }
  return "it could not be kept in " + path_utf8(failed_lines_path_) + ": " + errno_text(errno);
}

std::optional<std::vector<SimAPIRequest>> SimAPIHandler::_read_in_place() {
  try {
    const auto content = read_shared(output_path_, 0);
    if (!content) return std::nullopt;
    std::vector<SimAPIRequest> requests;
    for (const Line& line : split_lines(*content))
      if (auto request = parse_simapi_output_line(line.text)) requests.push_back(std::move(*request));
    if (requests.empty()) return std::nullopt;
    return requests;
  } catch (const std::exception& e) {
    print(std::string("Error reading SimAPI output: ") + e.what());
    return std::nullopt;
  }
}

std::optional<std::vector<SimAPIRequest>> SimAPIHandler::read_output_data() {
  if (!clear_output_after_read_) return _read_in_place();
  const ReadPosition before = position_;
  const auto forget = [this] {
    position_ = {};
    partial_.reset();
  };
  const auto done = [&](std::optional<std::vector<SimAPIRequest>> result) {
    if (position_ != before) save_position();
    return result;
  };

  std::string content;
  std::uint64_t content_at = position_.offset - position_.check_length;  // the file offset of content[0]
  try {
    auto bytes = read_shared(output_path_, content_at);
    if (bytes && position_.check_length > 0 &&
        (bytes->size() < position_.check_length ||
         fnv1a(std::string_view(*bytes).substr(0, position_.check_length)) != position_.check_hash)) {
      // Truncated or rewritten by the service: every line in it is new.
      forget();
      content_at = 0;
      bytes = read_shared(output_path_, 0);
    }
    if (!bytes) {
      // A file created later is new from its first byte.
      forget();
      return done(std::nullopt);
    }
    content = std::move(*bytes);
  } catch (const std::exception& e) {
    print(std::string("Error reading SimAPI output: ") + e.what());
    return done(std::nullopt);
  }

  const std::string_view fresh = std::string_view(content).substr(position_.offset - content_at);
  std::vector<SimAPIRequest> requests;
  std::size_t consumed = 0;
  bool waiting = false;
  for (const Line& line : split_lines(fresh)) {
    const std::uint64_t at = position_.offset + line.start;
    if (!line.terminated && !parses(line.text)) {
      // Most likely the service is still writing it; unchanged for the grace time, it is whole.
      const double now = options_.clock.wall_now();
      if (!partial_ || partial_->at != at || partial_->length != line.text.size())
        partial_ = PartialLine{at, line.text.size(), now};
      if (now - partial_->since < options_.partial_line_grace_s) {
        waiting = true;
        break;
      }
    }
    try {
      if (auto request = parse_simapi_output_line(line.text)) requests.push_back(std::move(*request));
    } catch (const std::exception& e) {
      // A whole line never changes (the file is only appended to), so reading it again would
      // fail again and hold back every later request: it goes aside at once.
      print(std::string("Error reading SimAPI output: ") + e.what());
      if (is_change_request(setvar_of(line.text))) ++rejected_change_requests_;
      print("Error reading SimAPI output: set aside the line " + excerpt(line.text) + " (" + set_aside(line.text) +
            "); its request is not applied, the other lines are");
    }
    consumed = line.end;
  }
  if (!waiting) partial_.reset();
  if (consumed > 0) {
    const std::uint64_t offset = position_.offset + consumed;
    const std::uint64_t check_length = std::min(offset, CHECK_BYTES);
    const auto check = std::string_view(content).substr(static_cast<std::size_t>(offset - check_length - content_at),
                                                        static_cast<std::size_t>(check_length));
    position_ = ReadPosition{offset, check_length, fnv1a(check)};
  }
  if (requests.empty()) return done(std::nullopt);
  return done(std::move(requests));
}

}  // namespace tarvik::corvane
