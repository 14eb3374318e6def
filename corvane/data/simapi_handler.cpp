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
// every old line again. The file grows by a few hundred bytes per request, which is harmless.
// POSIX refuses none of these opens, and the same reads keep the same guarantees there, so both
// platforms share one path.
//
// A read that fails (the file cannot be read) consumes nothing and is repeated. A line counts
// only once its line end has come, however late. A line that cannot be handled never changes,
// so it is set aside at once into a file of its own, for a person to read, and the lines around
// it go through.
//
// The kept position says what was done, never more: it is saved, flushed to the disk, before
// the requests of a read are handed out, marked unconfirmed, and saved again once the caller
// confirms that an input file carrying them was written. A bridge killed in between cannot know
// whether the service saw those changes; it never applies them again and says how many bytes
// that was. A position file that cannot be used is treated alike: the complete lines the output
// file holds then are skipped and counted, not replayed.
//
// Between two reads the service may truncate, rewrite or replace the file. A different file
// identity, a file shorter than the offset or other bytes just before it show that; the hashes
// of the file's first line end and of the latest line ends then tell how much of it is still
// the old one. What follows the last line end that still matches is new, and the line cut by a
// truncation loses only what is left of the old line. A truncation followed by a rewrite of
// the same bytes between two reads leaves no trace in the file and reads as an append.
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
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "atomic_file.h"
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

// The bytes of a file from `from` to its end and the file's identity, through a handle that
// lets the service open, append to, truncate, rename or delete the file meanwhile. Absent when
// the file is missing.
struct FileBytes {
  std::string bytes;
  std::string identity;  // volume and file number: a file put in its place has another
};

std::optional<FileBytes> read_shared(const fs::path& path, std::uint64_t from) {
  FileBytes out;
  std::string& content = out.bytes;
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
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(h, &info))
    out.identity = std::to_string(info.dwVolumeSerialNumber) + ":" +
                   std::to_string((static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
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
  struct stat st {};
  if (::fstat(fd, &st) == 0)
    out.identity = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                   std::to_string(static_cast<unsigned long long>(st.st_ino));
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
  return out;
}

constexpr std::uint64_t FNV_BASIS = 14695981039346656037ULL;
static_assert(FNV_BASIS == 14695981039346656037ULL);

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t hash = FNV_BASIS) noexcept {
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

namespace {
// A frequency value as a decimal number of Hz: a number, a text spelling one, or true/false.
std::optional<double> frequency_hz(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) return text::parse_decimal(text::trim(value.get_ref<const std::string&>()));
  return std::nullopt;
}
}  // namespace

double SimAPIRequest::frequency_mhz() const {
  if (!value) throw SimAPIError(setvar + " request without a value");
  const std::optional<double> hz = frequency_hz(*value);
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
    // A frequency that is no number fails here, so its line goes aside alone.
    if (!kind->whole && !frequency_hz(*value))
      throw SimAPIError("could not convert the frequency to a number: " + value->dump());
    request.value = kind->whole ? nlohmann::json(simapi_whole_number(*value)) : *value;
  }
  request.is_standby = kind->is_standby;
  return request;
}


SimAPIHandler::SimAPIHandler(std::optional<fs::path> base_path, bool clear_output_after_read, Options options)
    : base_path_(base_path ? std::move(*base_path) : default_simapi_base_path(options.env)),
      input_path_(base_path_ / SIMAPI_INPUT_FILE),
      output_path_(base_path_ / SIMAPI_OUTPUT_FILE),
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

void SimAPIHandler::notify(const std::string& line) const {
  print(line);
  if (options_.notice) options_.notice(line);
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
  std::string failure;
  try {
    std::string text = record.dump(2, ' ', /*ensure_ascii=*/true);
#ifdef _WIN32
    // The platform's text line ends.
    std::string crlf;
    crlf.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    text = std::move(crlf);
#endif
    failure = write_file_atomically(input_path_, text);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    write_failed(failure);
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

namespace {

constexpr std::size_t MAX_RECENT_LINE_ENDS = 64;

std::string plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::uint64_t unsigned_member(const nlohmann::json& j, const char* name) {
  const auto it = j.find(name);
  if (it == j.end() || !it->is_number_unsigned()) throw std::runtime_error(std::string("no usable \"") + name + "\"");
  return it->get<std::uint64_t>();
}

nlohmann::ordered_json checkpoint_json(std::uint64_t end, std::uint64_t hash) { return nlohmann::ordered_json::array({end, hash}); }

std::pair<std::uint64_t, std::uint64_t> checkpoint_of(const nlohmann::json& j) {
  if (!j.is_array() || j.size() != 2 || !j[0].is_number_unsigned() || !j[1].is_number_unsigned())
    throw std::runtime_error("a line end that is not [end, hash]");
  return {j[0].get<std::uint64_t>(), j[1].get<std::uint64_t>()};
}

// Where the content's last complete line ends (0 when it has none).
std::uint64_t last_line_end(std::string_view content) {
  const std::size_t brk = content.find_last_of("\r\n");
  return brk == std::string_view::npos ? 0 : brk + 1;
}

}  // namespace

// An unusable position file is not a reason to handle old lines again: the first read skips
// the complete lines the output file holds then, and says how many bytes that was.
void SimAPIHandler::load_position() {
  try {
    const auto file = read_shared(position_path_, 0);
    if (!file) return;
    const nlohmann::json j = parse_json_bounded(file->bytes);
    if (!j.is_object()) throw std::runtime_error("not a JSON object");
    ReadPosition p;
    p.offset = unsigned_member(j, "offset");
    p.check_length = unsigned_member(j, "check_length");
    p.check_hash = unsigned_member(j, "check_fnv1a");
    if (p.check_length != std::min(p.offset, CHECK_BYTES)) throw std::runtime_error("check_length does not fit offset");
    const auto [base_end, base_hash] = checkpoint_of(j.value("base", nlohmann::json()));
    p.base = {base_end, base_hash};
    if (p.base.end > p.offset) throw std::runtime_error("base past offset");
    std::uint64_t last = p.base.end;
    for (const auto& line : j.value("lines", nlohmann::json::array())) {
      const auto [end, hash] = checkpoint_of(line);
      if (end <= last || end > p.offset) throw std::runtime_error("line ends out of order");
      p.recent.push_back({end, hash});
      last = end;
    }
    if (last != p.offset) throw std::runtime_error("the last line end is not at offset");
    if (p.recent.size() > MAX_RECENT_LINE_ENDS) throw std::runtime_error("too many line ends");
    if (j.contains("first_line")) {
      const auto [end, hash] = checkpoint_of(j["first_line"]);
      if (end == 0 || end > p.offset) throw std::runtime_error("first_line out of range");
      p.first_line = Checkpoint{end, hash};
    }
    if (j.contains("cut_line")) {
      if (!j["cut_line"].is_boolean()) throw std::runtime_error("cut_line is not true or false");
      p.cut_line = j["cut_line"].get<bool>();
    }
    if (j.contains("file")) {
      if (!j["file"].is_string()) throw std::runtime_error("file is not a text");
      p.identity = j["file"].get<std::string>();
    }
    if (j.contains("unconfirmed")) p.unconfirmed = unsigned_member(j, "unconfirmed");
    position_ = p;
  } catch (const std::exception& e) {
    position_ = {};
    position_unusable_ = true;
    position_problem_ = e.what();
    return;
  }
  saved_ = position_;
  if (position_.unconfirmed > 0) {
    // Handed out, then the bridge stopped before it confirmed them: they may have been
    // applied and written, so they are never handled again.
    unaccounted_bytes_ += position_.unconfirmed;
    notify("Error reading SimAPI output: " + plural(position_.unconfirmed, "byte", "bytes") +
          " of requests were being handled when the bridge last stopped; whether they were applied cannot be "
          "known, so they are not handled again");
    position_.unconfirmed = 0;
    save_position();
  }
}

void SimAPIHandler::save_position() {
  nlohmann::ordered_json j;
  j["offset"] = position_.offset;
  j["check_length"] = position_.check_length;
  j["check_fnv1a"] = position_.check_hash;
  j["base"] = checkpoint_json(position_.base.end, position_.base.hash);
  nlohmann::ordered_json lines = nlohmann::ordered_json::array();
  for (const Checkpoint& c : position_.recent) lines.push_back(checkpoint_json(c.end, c.hash));
  j["lines"] = std::move(lines);
  if (position_.first_line) j["first_line"] = checkpoint_json(position_.first_line->end, position_.first_line->hash);
  if (position_.cut_line) j["cut_line"] = true;
  if (!position_.identity.empty()) j["file"] = position_.identity;
  j["unconfirmed"] = position_.unconfirmed;
  const std::string failure = write_file_atomically(position_path_, j.dump());
  if (failure.empty()) {
    saved_ = position_;
    position_save_failed_ = false;
    return;
  }
  // The position in memory still holds for this run.
  if (!position_save_failed_)
    print("Error saving the SimAPI output read position: " + failure +
          "; after a restart the requests since the last save are not handled again");
  position_save_failed_ = true;
}

// Keeps a line that cannot be handled, for a person to look at; the text for the message.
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
    const bool written = std::fwrite(line.data(), 1, line.size(), f) == line.size() && std::fputc('\n', f) != EOF &&
                         flush_to_disk(f);
    const int err = errno;
    if (std::fclose(f) == 0 && written) return "kept in " + path_utf8(failed_lines_path_);
    errno = err;
  }
  return "it could not be kept in " + path_utf8(failed_lines_path_) + ": " + errno_text(errno);
}

std::optional<std::vector<SimAPIRequest>> SimAPIHandler::_read_in_place() {
  try {
    const auto file = read_shared(output_path_, 0);
    if (!file) return std::nullopt;
    std::vector<SimAPIRequest> requests;
    for (const Line& line : split_lines(file->bytes))
      if (auto request = parse_simapi_output_line(line.text)) requests.push_back(std::move(*request));
    if (requests.empty()) return std::nullopt;
    return requests;
  } catch (const std::exception& e) {
    print(std::string("Error reading SimAPI output: ") + e.what());
    return std::nullopt;
  }
}

void SimAPIHandler::record_line_end(std::uint64_t end, std::uint64_t hash) {
  if (position_.offset == 0) position_.first_line = Checkpoint{end, hash};
  position_.recent.push_back({end, hash});
  if (position_.recent.size() > MAX_RECENT_LINE_ENDS) {
    position_.base = position_.recent.front();
    position_.recent.erase(position_.recent.begin());
  }
  position_.offset = end;
}

// The file is not the one that was read up to the offset: it was replaced, truncated or
// rewritten. Finds where its new lines begin from the line ends known to have been handled:
// the old bytes are never handled again, new ones are, and bytes that could be either are
// skipped and counted.
void SimAPIHandler::resolve_changed_file(std::string_view content, bool replaced) {
  const std::uint64_t size = content.size();
  ReadPosition p = position_;
  ReadPosition fresh;
  fresh.identity = p.identity;
  fresh.unconfirmed = p.unconfirmed;
  const auto start_over = [&](bool cut_line = false) {
    position_ = fresh;
    position_.cut_line = cut_line;
  };
  if (replaced || p.offset == 0) return start_over();

  // The prefix hashes of the file as it is now, at the known line ends.
  std::uint64_t hashed_to = 0;
  std::uint64_t hash = FNV_BASIS;
  const auto prefix = [&](std::uint64_t end) -> std::optional<std::uint64_t> {
    if (end > size) return std::nullopt;
    if (end < hashed_to) {
      hashed_to = 0;
      hash = FNV_BASIS;
    }
    hash = fnv1a(content.substr(hashed_to, end - hashed_to), hash);
    hashed_to = end;
    return hash;
  };
  const bool has_line_end = content.find_first_of("\r\n") != std::string_view::npos;

  if (p.first_line) {
    if (p.first_line->end > size) {
      // Shorter than the old first line: a new line, or what a truncation left of the old one.
      if (has_line_end) return start_over();
      return start_over(size > 0);
    }
    if (prefix(p.first_line->end) != p.first_line->hash) return start_over();  // rewritten
  }

  // The last known line end up to which the file is still the old one.
  std::vector<Checkpoint> known{p.base};
  known.insert(known.end(), p.recent.begin(), p.recent.end());
  std::optional<std::size_t> match;
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (known[i].end > size) break;
    if (prefix(known[i].end) == known[i].hash) match = i;
  }
  if (match) {
    position_ = fresh;
    position_.first_line = p.first_line;
    position_.base = p.base;
    position_.recent.assign(p.recent.begin(), p.recent.begin() + static_cast<std::ptrdiff_t>(*match));
    position_.offset = known[*match].end;
    // Cut inside the line that followed, the rest of that line may still be there.
    position_.cut_line = position_.offset < p.offset;
    if (position_.first_line && position_.first_line->end > position_.offset) position_.first_line.reset();
    return;
  }
  // The old bytes reach past the first line, but not up to any line end still known: the
  // complete lines after the first cannot be told old from new.
  const std::uint64_t from = p.first_line ? p.first_line->end : 0;
  const std::uint64_t to = std::max(from, last_line_end(content));
  position_ = fresh;
  position_.first_line = p.first_line;
  position_.base = {to, *prefix(to)};
  position_.offset = to;
  if (to > from) {
    unaccounted_bytes_ += to - from;
    notify("Error reading SimAPI output: the output file was cut or rewritten behind the read position, and " +
          plural(to - from, "byte", "bytes") + " of it cannot be told handled from new; they are not handled");
  }
}

std::optional<std::vector<SimAPIRequest>> SimAPIHandler::read_output_data() {
  if (!clear_output_after_read_) return _read_in_place();
  const auto done = [&](std::optional<std::vector<SimAPIRequest>> result) {
    if (position_ != saved_) save_position();
    return result;
  };

  std::string content;
  std::uint64_t content_at = position_.offset - position_.check_length;  // the file offset of content[0]
  try {
    auto file = read_shared(output_path_, content_at);
    if (!file) {
      // A file made later is new from its first byte.
      const std::uint64_t unconfirmed = position_.unconfirmed;
      position_ = {};
      position_.unconfirmed = unconfirmed;
      position_unusable_ = false;
      return done(std::nullopt);
    }
    const bool replaced = !position_.identity.empty() && !file->identity.empty() && file->identity != position_.identity;
    const std::uint64_t end = content_at + file->bytes.size();
    const bool changed = replaced || end < position_.offset ||
                         fnv1a(std::string_view(file->bytes).substr(0, position_.check_length)) != position_.check_hash;
    if (position_unusable_ || changed) {
      if (content_at != 0) file = read_shared(output_path_, 0);
      if (!file) return done(std::nullopt);
      content_at = 0;
      if (position_unusable_) {
        const std::uint64_t skip = last_line_end(file->bytes);
        position_ = {};
        position_.base = {skip, fnv1a(std::string_view(file->bytes).substr(0, skip))};
        position_.offset = skip;
        if (skip > 0) {
          unaccounted_bytes_ += skip;
          notify("Error reading SimAPI output: the read position in " + path_utf8(position_path_) + " is unusable (" +
                position_problem_ + "); whether the " + plural(skip, "byte", "bytes") +
                " of complete lines in the output file were handled cannot be known, so they are not handled");
        }
        position_unusable_ = false;
      } else {
        resolve_changed_file(file->bytes, replaced);
      }
      position_.identity = file->identity;
      position_.check_length = std::min(position_.offset, CHECK_BYTES);
      position_.check_hash = fnv1a(std::string_view(file->bytes).substr(
          static_cast<std::size_t>(position_.offset - position_.check_length), static_cast<std::size_t>(position_.check_length)));
    } else if (position_.identity.empty()) {
      position_.identity = file->identity;
    }
    content = std::move(file->bytes);
  } catch (const std::exception& e) {
    print(std::string("Error reading SimAPI output: ") + e.what());
    return done(std::nullopt);
  }

  const std::uint64_t read_from = position_.offset;
  const std::string_view view(content);
  std::uint64_t hash = position_.recent.empty() ? position_.base.hash : position_.recent.back().hash;
  std::vector<SimAPIRequest> requests;
  struct Aside {
    std::string line;
    std::string reason;
    bool change;
  };
  std::vector<Aside> aside;
  for (const Line& line : split_lines(view.substr(static_cast<std::size_t>(read_from - content_at)))) {
    if (!line.terminated) break;  // a line is whole when its line end has come
    const std::uint64_t at = read_from + line.start;
    const std::uint64_t end = read_from + line.end;
    std::string_view text = line.text;
    if (position_.cut_line && !parses(text)) {
      // What a truncation left of a handled line, then the service's next line after it.
      for (std::size_t brace = text.find('{', 1); brace != std::string_view::npos; brace = text.find('{', brace + 1)) {
        if (!parses(text.substr(brace))) continue;
        print("Error reading SimAPI output: skipped the " + plural(brace, "byte", "bytes") +
              " that a truncation of the output file left of a handled line");
        text = text.substr(brace);
        break;
      }
    }
    position_.cut_line = false;
    try {
      if (auto request = parse_simapi_output_line(text)) requests.push_back(std::move(*request));
    } catch (const std::exception& e) {
      // A whole line never changes, so reading it again would fail again: it goes aside alone.
      aside.push_back({std::string(text), e.what(), is_change_request(setvar_of(text))});
    }
    hash = fnv1a(view.substr(static_cast<std::size_t>(at - content_at), static_cast<std::size_t>(end - at)), hash);
    record_line_end(end, hash);
  }
  if (position_.offset != read_from) {
    position_.check_length = std::min(position_.offset, CHECK_BYTES);
    position_.check_hash = fnv1a(view.substr(static_cast<std::size_t>(position_.offset - position_.check_length - content_at),
                                             static_cast<std::size_t>(position_.check_length)));
    // Saved before anything is applied: a bridge stopped before it confirms them knows these
    // bytes were handed out, and does not handle them again.
    if (!requests.empty()) position_.unconfirmed += position_.offset - read_from;
    save_position();
  }
  for (const Aside& a : aside) {
    if (a.change) ++rejected_change_requests_;
    const std::string line = "Error reading SimAPI output: set aside the line " + excerpt(a.line) + " (" + a.reason +
                             "; " + set_aside(a.line) + "); its request is not applied, the other lines are";
    notify(line);
  }
  return done(requests.empty() ? std::nullopt : std::optional(std::move(requests)));
}

void SimAPIHandler::confirm_handled() {
  if (position_.unconfirmed == 0) return;
  position_.unconfirmed = 0;
  save_position();
}

void exchange_files(SimAPIHandler& handler, std::mutex& state_lock, const ExchangeActions& actions) {
  const auto step = [&](ExchangeStep s) {
    if (actions.step) actions.step(s);
  };
  // Builds and writes under the lock; confirms once the file carries the applied requests.
  const auto write = [&] {
    if (!handler.write_input_data(actions.record())) return;
    if (actions.written) actions.written();
    handler.confirm_handled();
  };
  std::optional<std::vector<SimAPIRequest>> requests;
  {
    std::lock_guard lock(state_lock);
    write();
    step(ExchangeStep::first_write);
    requests = handler.read_output_data();
  }
  step(ExchangeStep::read);
  if (!requests) return;
  for (std::size_t i = 0; i < requests->size(); ++i) {
    actions.apply((*requests)[i]);
    if (i == 0) step(ExchangeStep::applied_first);
  }
  step(ExchangeStep::applied_all);
  std::lock_guard lock(state_lock);
  if (!handler.write_input_data(actions.record())) return;
  if (actions.written) actions.written();
  step(ExchangeStep::second_write);
  handler.confirm_handled();
  step(ExchangeStep::confirmed);
}

}  // namespace tarvik::corvane
