// The console lines of a window program, kept where a user can find them. A Windows window
// program has no console, so start_program_log() sends the C runtime's standard output and
// error into a log file in the user's local application-data folder, and on to the console
// or redirected output the program was started with. Elsewhere programs keep their terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

// Past this size the log becomes <program>.1.log, the older ones move up to <program>.4.log,
// and a new one starts: 50 MiB in all, days of flying with every diagnostic channel on.
inline constexpr std::uintmax_t PROGRAM_LOG_MAX_BYTES = 10 * 1024 * 1024;
inline constexpr int PROGRAM_LOG_OLD_FILES = 4;

struct ProgramLogLimits {
  std::uintmax_t max_bytes = PROGRAM_LOG_MAX_BYTES;
  int old_files = PROGRAM_LOG_OLD_FILES;
};

// An environment variable as UTF-8, absent when unset.
using ProgramLogEnv = std::function<std::optional<std::string>(const char*)>;

// <LOCALAPPDATA>/Tarvik/logs. Without LOCALAPPDATA: the local application-data folder that
// Windows reports, else the temporary folder. `env` defaults to the process environment.
std::filesystem::path program_log_folder(const ProgramLogEnv& env = {});

// <folder>/<program>.log
std::filesystem::path program_log_file(const std::filesystem::path& folder, std::string_view program);
// The older files beside `file`: <program>.1.log (the newest of them) to <program>.<n>.log
std::filesystem::path program_log_old_file(const std::filesystem::path& file, int n = 1);

// Appends to one log file that other processes (other copies of the program) append to as
// well. Only whole lines are appended, under a lock shared by every process, so lines of two
// writers never mix and a rotation never overtakes another's. A file that cannot be opened
// drops the text; nothing throws. One thread at a time per object.
class ProgramLogFile {
 public:
  explicit ProgramLogFile(std::filesystem::path file, std::uintmax_t max_bytes = PROGRAM_LOG_MAX_BYTES,
                          int old_files = PROGRAM_LOG_OLD_FILES);
  ~ProgramLogFile();
  ProgramLogFile(const ProgramLogFile&) = delete;
  ProgramLogFile& operator=(const ProgramLogFile&) = delete;

  // Appends the complete lines of what has come so far; a trailing partial line waits for
  // its line break (or for flush), unless it grows past a bound.
  void write(std::string_view bytes);
  // Appends the waiting partial line too, ended with a line break: text that follows, such
  // as the next run's, starts on a line of its own.
  void flush();

  const std::filesystem::path& path() const { return file_; }

 private:
  void append(std::string_view bytes);
  void rotate();

  std::filesystem::path file_;
  std::uintmax_t max_bytes_;
  int old_files_;
  std::string partial_;
  struct Lock;  // the lock shared between processes; opaque so the header needs no system headers
  std::unique_ptr<Lock> lock_;
};

// Length of the longest prefix of `bytes` that does not end inside a UTF-8 sequence, so a
// chunk can be converted now and its last few bytes with the next one.
std::size_t utf8_complete_prefix(std::string_view bytes);

// Call first in main. On Windows: the C runtime's standard output and error (descriptors 1
// and 2, stdout, stderr and the C++ streams over them) go into a pipe whose copy thread
// appends each line to program_log_file(program_log_folder(), program) and echoes it to the
// output the program was started with, or else to the console of the parent process, as
// UTF-16 so UTF-8 text shows as written. Registers stop_program_log() to run at exit.
// Elsewhere it does nothing. Returns the log file, absent when there is none (other
// platforms, or a folder that cannot be made). Later calls return the first call's answer.
// What is written before an abort(), an unhandled C++ exception or a crash is in the file
// before the process ends.
std::optional<std::filesystem::path> start_program_log(std::string_view program, ProgramLogLimits limits = {});

// Flushes the C streams, lets the copy thread write out everything written so far and ends
// it (waiting at most 2 s). Output written later is discarded. Safe to call more than once.
void stop_program_log();

}  // namespace tarvik
