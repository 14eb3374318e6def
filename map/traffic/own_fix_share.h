// The own aircraft's newest fix, shared by a running client with the map programs on the same
// computer: each client keeps one small file of its own in the user's local application data,
// and a map reads the folder. Nothing leaves the computer, no port is opened, and any number of
// clients and maps may run, or none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "program_log.h"
#include "traffic_model.h"

namespace tarvik::map {

// A fix older than this (by the wall clock) is not the aircraft's position any more: the
// simulator or the client has stopped.
inline constexpr double SHARED_FIX_FRESH_S = 10.0;
// A fix time this far ahead of the reader's clock is not believed either.
inline constexpr double SHARED_FIX_AHEAD_S = 5.0;
// Larger files are not read: a fix takes about 200 bytes.
inline constexpr std::uintmax_t SHARED_FIX_MAX_BYTES = 4096;
// Files of the folder looked at per read; more are left alone.
inline constexpr std::size_t SHARED_FIX_MAX_FILES = 64;

// <LOCALAPPDATA>/Tarvik/own_fix, beside the program logs' folder.
std::filesystem::path own_fix_share_folder(const ProgramLogEnv& env = {});
// The file one client writes: "own_fix.<process id>.json".
std::filesystem::path own_fix_share_file(const std::filesystem::path& folder, long long process_id);

// The file's text and its reading. A text that is no fix (no object, a missing or non-finite
// latitude, longitude or time, a position out of range) gives nothing.
std::string own_fix_share_text(const OwnFix& fix);
std::optional<OwnFix> read_own_fix_share_text(const std::string& text);

// The client's side. publish() only hands the fix over; a worker of its own writes the file
// (whole, flushed, renamed over the last one), so the caller's thread never waits for the disk.
// The file goes with withdraw() and with the writer.
class OwnFixWriter {
 public:
  explicit OwnFixWriter(std::filesystem::path folder = own_fix_share_folder());
  ~OwnFixWriter();
  OwnFixWriter(const OwnFixWriter&) = delete;
  OwnFixWriter& operator=(const OwnFixWriter&) = delete;

  // Writes the fix unless it is the one written last. Any thread.
  void publish(const OwnFix& fix);
  // Removes the file: there is no fix to share (the feed stopped, the program ends).
  void withdraw();
  // Waits until what was handed over is on the disk (or failed); for tests and the end.
  bool flush(double timeout_s = 2.0);

  const std::filesystem::path& file() const noexcept;
  // The last failure to write or remove the file, empty when the last try worked.
  std::string last_error() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The map's side. One read looks at the folder's files (a few small reads: a window's timer
// may call it every second or so); it keeps to the client it took while that client's fix
// stays fresh, so two clients do not make the map jump between them, and takes the freshest
// other one when it goes stale. No client, no folder or only stale files: nothing.
class OwnFixReader {
 public:
  explicit OwnFixReader(std::filesystem::path folder = own_fix_share_folder(), double fresh_s = SHARED_FIX_FRESH_S);

  // The fix to follow at wall-clock time `now` (seconds since the epoch), or none.
  std::optional<OwnFix> read(double now);

  const std::filesystem::path& folder() const noexcept { return folder_; }

 private:
  std::optional<OwnFix> read_file(const std::filesystem::path& file, double now) const;

  std::filesystem::path folder_;
  double fresh_s_;
  std::filesystem::path current_;  // the file of the client followed last; empty: none
  std::optional<OwnFix> current_fix_;  // its last fix
};

}  // namespace tarvik::map
