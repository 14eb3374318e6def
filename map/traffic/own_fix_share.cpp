#include "own_fix_share.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "atomic_file.h"
#include "bounded_join.h"
#include "json_limits.h"
#include "path_text.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace tarvik::map {
namespace {

constexpr std::string_view FILE_PREFIX = "own_fix.";
constexpr std::string_view FILE_SUFFIX = ".json";
constexpr double WRITER_JOIN_S = 2.0;
constexpr auto LEFT_OVER_AGE = std::chrono::hours(1);

long long this_process_id() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<long long>(getpid());
#endif
}

std::string file_name(const fs::path& path) { return path_utf8(path.filename()); }

bool is_share_file_name(const std::string& name) {
  return name.size() > FILE_PREFIX.size() + FILE_SUFFIX.size() && name.starts_with(FILE_PREFIX) &&
         name.ends_with(FILE_SUFFIX);
}

std::optional<double> finite_member(const nlohmann::json& j, const char* name) {
  const auto it = j.find(name);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

fs::path own_fix_share_folder(const ProgramLogEnv& env) { return program_log_folder(env).parent_path() / "own_fix"; }

fs::path own_fix_share_file(const fs::path& folder, long long process_id) {
  return folder / (std::string(FILE_PREFIX) + std::to_string(process_id) + std::string(FILE_SUFFIX));
}

std::string own_fix_share_text(const OwnFix& fix) {
  nlohmann::ordered_json j;
  j["latitude"] = fix.latitude;
  j["longitude"] = fix.longitude;
  j["altitude_ft"] = fix.altitude_ft;
  j["ground_speed_kt"] = fix.ground_speed_kt;
  j["track_deg"] = fix.track_deg;
  j["time"] = fix.t;
  if (fix.fixed_position) j["fixed_position"] = true;
  return j.dump() + "\n";
}

std::optional<OwnFix> read_own_fix_share_text(const std::string& text) {
  const auto j = parse_json_bounded_or_discarded(text);
  if (!j.is_object()) return std::nullopt;
  const auto lat = finite_member(j, "latitude");
  const auto lon = finite_member(j, "longitude");
  const auto t = finite_member(j, "time");
  if (!lat || !lon || !t || std::abs(*lat) > 90.0 || std::abs(*lon) > 180.0) return std::nullopt;
  OwnFix fix;
  fix.latitude = *lat;
  fix.longitude = *lon;
  fix.t = *t;
  fix.altitude_ft = finite_member(j, "altitude_ft").value_or(0.0);
  fix.ground_speed_kt = finite_member(j, "ground_speed_kt").value_or(0.0);
  fix.track_deg = finite_member(j, "track_deg").value_or(0.0);
  const auto fixed = j.find("fixed_position");
  fix.fixed_position = fixed != j.end() && fixed->is_boolean() && fixed->get<bool>();
  return fix;
}

// Shared by the writer and its worker, which may outlive the writer after a bounded join.
struct OwnFixWriter::State {
  fs::path folder;
  fs::path file;
  std::mutex mutex;  // guards everything below: written by the owner and the worker
  std::condition_variable cv;
  std::optional<OwnFix> pending;         // to be written
  bool remove_pending = false;           // the file is to go
  std::optional<OwnFix> last_published;  // what publish() took last, to skip repeats
  std::uint64_t requested = 0;           // counts hand-overs
  std::uint64_t done = 0;                // the hand-overs the worker has carried out
  bool stop = false;
  std::string error;
  BoundedThread thread;
};

namespace {

// Files of clients that ended without removing theirs (a crash, a power cut): a reader looks
// at a bounded number of files, so they must not pile up.
void remove_left_over_files(const fs::path& folder, const fs::path& own) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = file_name(it->path());
    if (!name.starts_with(FILE_PREFIX) || it->path() == own) continue;
    std::error_code time_ec;
    const auto written = fs::last_write_time(it->path(), time_ec);
    if (!time_ec && now - written > LEFT_OVER_AGE) fs::remove(it->path(), time_ec);
  }
}

void run_writer(const std::shared_ptr<OwnFixWriter::State>& state) {
  std::unique_lock lock(state->mutex);
  bool tidied = false;
  for (;;) {
    state->cv.wait(lock, [&] { return state->stop || state->pending || state->remove_pending; });
    const std::optional<OwnFix> fix = std::exchange(state->pending, std::nullopt);
    const bool remove = std::exchange(state->remove_pending, false) || (state->stop && !fix);
    const std::uint64_t generation = state->requested;
    const bool last = state->stop;
    lock.unlock();
    std::string error;
    if (fix) {
      std::error_code ec;
      fs::create_directories(state->folder, ec);
      if (!std::exchange(tidied, true)) remove_left_over_files(state->folder, state->file);
      error = write_file_atomically(state->file, own_fix_share_text(*fix));
    } else if (remove) {
      std::error_code ec;
      fs::remove(state->file, ec);
      if (ec) error = "could not remove " + path_utf8(state->file) + ": " + ec.message();
    }
    lock.lock();
    state->error = std::move(error);
    state->done = std::max(state->done, generation);
    state->cv.notify_all();
    if (last) return;
  }
}

}  // namespace

OwnFixWriter::OwnFixWriter(fs::path folder) : state_(std::make_shared<State>()) {
  state_->file = own_fix_share_file(folder, this_process_id());
  state_->folder = std::move(folder);
  state_->thread = BoundedThread([state = state_] { run_writer(state); });
}

OwnFixWriter::~OwnFixWriter() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->stop = true;
    state_->remove_pending = true;
    state_->pending.reset();
  }
  state_->cv.notify_all();
  // A disk that hangs must not hold the program's end; the worker keeps its state alive.
  if (!state_->thread.join_for(WRITER_JOIN_S)) state_->thread.detach();
}

void OwnFixWriter::publish(const OwnFix& fix) {
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->last_published == fix) return;
    state_->last_published = fix;
    state_->pending = fix;
    state_->remove_pending = false;
    ++state_->requested;
  }
  state_->cv.notify_all();
}

void OwnFixWriter::withdraw() {
  {
    const std::lock_guard lock(state_->mutex);
    if (!state_->last_published && !state_->pending) return;
    state_->last_published.reset();
    state_->pending.reset();
    state_->remove_pending = true;
    ++state_->requested;
  }
  state_->cv.notify_all();
}

bool OwnFixWriter::flush(double timeout_s) {
  std::unique_lock lock(state_->mutex);
  const std::uint64_t wanted = state_->requested;
  return state_->cv.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return state_->done >= wanted; });
}

const fs::path& OwnFixWriter::file() const noexcept { return state_->file; }

std::string OwnFixWriter::last_error() const {
  const std::lock_guard lock(state_->mutex);
  return state_->error;
}

OwnFixReader::OwnFixReader(fs::path folder, double fresh_s) : folder_(std::move(folder)), fresh_s_(fresh_s) {}

std::optional<OwnFix> OwnFixReader::read_file(const fs::path& file, double now) const {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size > SHARED_FIX_MAX_BYTES) return std::nullopt;
  // By its wide name on Windows: a profile folder outside the ANSI code page still works.
  std::FILE* in = open_file(file, "rb");
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(SHARED_FIX_MAX_BYTES) + 1, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), in));
  std::fclose(in);
  if (text.size() > SHARED_FIX_MAX_BYTES) return std::nullopt;
  auto fix = read_own_fix_share_text(text);
  if (!fix || !(now - fix->t <= fresh_s_) || fix->t - now > SHARED_FIX_AHEAD_S) return std::nullopt;
  return fix;
}

std::optional<OwnFix> OwnFixReader::read(double now) {
  if (!current_.empty()) {
    if (auto fix = read_file(current_, now)) {
      current_fix_ = fix;
      return fix;
    }
    // Windows refuses an open for a moment while the writer renames its new file into place:
    // the file is still there, so its last fix holds while it is fresh.
    std::error_code ec;
    if (current_fix_ && now - current_fix_->t <= fresh_s_ && fs::is_regular_file(current_, ec)) return current_fix_;
    current_.clear();
    current_fix_.reset();
  }
  std::error_code ec;
  fs::directory_iterator it(folder_, ec);
  if (ec) return std::nullopt;
  std::optional<OwnFix> best;
  fs::path best_file;
  std::size_t looked = 0;
  for (const fs::directory_iterator end; it != end && looked < SHARED_FIX_MAX_FILES; it.increment(ec)) {
    if (ec) break;
    if (!is_share_file_name(file_name(it->path()))) continue;
    ++looked;
    auto fix = read_file(it->path(), now);
    if (fix && (!best || fix->t > best->t)) {
      best = fix;
      best_file = it->path();
    }
  }
  if (best) {
    current_ = best_file;
    current_fix_ = best;
  }
  return best;
}

}  // namespace tarvik::map
