#include "program_log.h"

#include "path_text.h"

#include <algorithm>
#include <csignal>
#include <exception>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// The shell-folder headers need windows.h first.
#include <fcntl.h>
#include <io.h>
#include <knownfolders.h>
#include <shlobj.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace fs = std::filesystem;

namespace tarvik {

namespace {

// A line longer than this is appended in pieces rather than held back without bound.
constexpr std::size_t PARTIAL_LINE_MAX = 64 * 1024;

#ifdef _WIN32
std::wstring wide_of_utf8(std::string_view s) {
  if (s.empty()) return {};
  const int size = static_cast<int>(s.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, s.data(), size, nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), size, wide.data(), length);
  return wide;
}


std::optional<fs::path> known_local_app_data() {
  PWSTR folder = nullptr;
  std::optional<fs::path> result;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder)) && folder != nullptr)
    result = fs::path(folder);
  CoTaskMemFree(folder);
  return result;
}

bool write_all(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD slice = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), slice, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}
#endif

}  // namespace

fs::path program_log_folder(const ProgramLogEnv& env) {
  const ProgramLogEnv& lookup = env ? env : ProgramLogEnv(environment_variable);
  fs::path base;
  if (const auto local = lookup("LOCALAPPDATA"); local && !local->empty()) base = path_from_utf8(*local);
#ifdef _WIN32
  if (base.empty()) base = known_local_app_data().value_or(fs::path());
#endif
  if (base.empty()) {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
  }
  return base / "Tarvik" / "logs";
}

fs::path program_log_file(const fs::path& folder, std::string_view program) {
  std::string name(program);
  name += ".log";
  return folder / path_from_utf8(name);
}

fs::path program_log_old_file(const fs::path& file, int n) {
  fs::path old = file.stem();
  old += "." + std::to_string(n);
  old += file.extension();
  return file.parent_path() / old;
}

// Every process that appends to one file takes this lock around its size check, rotation and
// append; a lock on the file itself would not do, as the rotation renames it away.
#ifdef _WIN32
// A named mutex of the session, named after the file. A holder that died leaves it abandoned,
// which the next waiter simply takes over.
struct ProgramLogFile::Lock {
  HANDLE mutex = nullptr;

  explicit Lock(const fs::path& file) {
    std::error_code ec;
    std::string key = path_utf8(fs::absolute(file, ec).lexically_normal());
    std::transform(key.begin(), key.end(), key.begin(), [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a: stable across builds, unlike std::hash
    for (const char c : key) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 1099511628211ull;
    }
    std::wstring name = L"Local\\tarvik-log-";
    for (int shift = 60; shift >= 0; shift -= 4) name += L"0123456789abcdef"[(hash >> shift) & 0xF];
    mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  }
  ~Lock() {
    if (mutex != nullptr) CloseHandle(mutex);
  }
  // A holder that hangs must not stop this program's output for good: after 2 s, go on unlocked.
  bool acquire() {
    if (mutex == nullptr) return false;
    const DWORD result = WaitForSingleObject(mutex, 2000);
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
  }
  void release() { ReleaseMutex(mutex); }
};
#else
// flock on the folder: every process opens the folder itself, so the locks exclude each other.
struct ProgramLogFile::Lock {
  fs::path folder;
  int fd = -1;

  explicit Lock(const fs::path& file) : folder(file.parent_path().empty() ? fs::path(".") : file.parent_path()) {}
  ~Lock() {
    if (fd >= 0) ::close(fd);
  }
  bool acquire() {
    if (fd < 0) fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  void release() { ::flock(fd, LOCK_UN); }
};
#endif

namespace {

template <class L>
class LockHold {
 public:
  explicit LockHold(L& lock) : lock_(lock), owned_(lock.acquire()) {}
  ~LockHold() {
    if (owned_) lock_.release();
  }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  L& lock_;
  bool owned_;
};

#ifdef _WIN32
// Shared for reading, writing and deleting, so viewers, other copies and their rotations all
// work while it is open. A scanner holding the file for a moment makes the open fail: retry.
HANDLE open_for_append(const fs::path& file) {
  for (int attempt = 0;; ++attempt) {
    HANDLE handle = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return handle;
    const DWORD error = GetLastError();
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) || attempt == 4) return nullptr;
    Sleep(20);
  }
}
#endif

}  // namespace

ProgramLogFile::ProgramLogFile(fs::path file, std::uintmax_t max_bytes, int old_files)
    : file_(std::move(file)), max_bytes_(max_bytes), old_files_(std::max(old_files, 1)), lock_(std::make_unique<Lock>(file_)) {}

// Under the lock. Each older file moves up one place, the oldest goes; should a rename fail (a
// viewer without delete sharing), the next append goes on in the big file.
void ProgramLogFile::rotate() {
  for (int n = old_files_; n >= 1; --n) {
    const fs::path from = n == 1 ? file_ : program_log_old_file(file_, n - 1);
    const fs::path to = program_log_old_file(file_, n);
#ifdef _WIN32
    MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
#else
    ::rename(from.c_str(), to.c_str());
#endif
  }
}

ProgramLogFile::~ProgramLogFile() = default;

void ProgramLogFile::write(std::string_view bytes) {
  partial_.append(bytes);
  const auto last_break = partial_.rfind('\n');
  if (last_break != std::string::npos) {
    append(std::string_view(partial_).substr(0, last_break + 1));
    partial_.erase(0, last_break + 1);
  }
  if (partial_.size() > PARTIAL_LINE_MAX) {
    append(partial_);
    partial_.clear();
  }
}

void ProgramLogFile::flush() {
  if (partial_.empty()) return;
  partial_.push_back('\n');
  append(partial_);
  partial_.clear();
}

void ProgramLogFile::append(std::string_view bytes) {
  if (bytes.empty()) return;
  const LockHold hold(*lock_);
  // An empty file takes any amount, so one huge piece never rotates away a file of nothing.
  const auto needs_rotation = [&](std::uintmax_t size) { return size > 0 && size + bytes.size() > max_bytes_; };
#ifdef _WIN32
  HANDLE handle = open_for_append(file_);
  if (handle == nullptr) return;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(handle, &size) && needs_rotation(static_cast<std::uintmax_t>(size.QuadPart))) {
    CloseHandle(handle);
    rotate();
    handle = open_for_append(file_);
    if (handle == nullptr) return;
  }
  write_all(handle, bytes);
  CloseHandle(handle);
#else
  const auto open_for_append = [&] { return ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644); };
  int fd = open_for_append();
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && needs_rotation(static_cast<std::uintmax_t>(info.st_size))) {
    ::close(fd);
    rotate();
    fd = open_for_append();
    if (fd < 0) return;
  }
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  ::close(fd);
#endif
}

std::size_t utf8_complete_prefix(std::string_view bytes) {
  const std::size_t size = bytes.size();
  // The last lead byte is at most 3 bytes back in valid text; further back means invalid text,
  // which is passed on as it is.
  for (std::size_t back = 1; back <= 4 && back <= size; ++back) {
    const auto c = static_cast<unsigned char>(bytes[size - back]);
    if ((c & 0xC0) == 0x80) continue;
    std::size_t needed = 1;
    if ((c & 0xE0) == 0xC0) needed = 2;
    else if ((c & 0xF0) == 0xE0) needed = 3;
    else if ((c & 0xF8) == 0xF0) needed = 4;
    return back < needed ? size - back : size;
  }
  return size;
}

#ifdef _WIN32

namespace {

// Where the lines go besides the file: the output the program was started with, else the
// console of the parent process. Console text goes as UTF-16, whatever the console's code page.
struct Echo {
  HANDLE handle = nullptr;
  bool console = false;
};

// What one start shares with its threads; kept alive by them should a stop give up waiting.
struct Run {
  HANDLE pipe_read = nullptr;
  std::unique_ptr<ProgramLogFile> file;
  Echo echo;

  std::mutex mutex;
  std::condition_variable changed;
  std::string echo_pending;  // guarded by mutex: filled by the reader, emptied by the echo thread
  bool reader_done = false;  // guarded by mutex
  bool echo_done = false;    // guarded by mutex
};

// A console that is blocked (a selection in its window) or a parent that stops reading must
// not block the program's own writes, so the echo has a queue of its own, bounded.
constexpr std::size_t ECHO_PENDING_MAX = 1024 * 1024;
constexpr std::size_t PIPE_CHUNK = 64 * 1024;

struct Global {
  std::mutex mutex;
  bool started = false;                 // guarded by mutex
  std::optional<fs::path> file;         // guarded by mutex
  std::shared_ptr<Run> run;             // guarded by mutex: present while the output is redirected
  std::vector<int> redirected;          // guarded by mutex: the C runtime descriptors on the pipe
  std::thread reader;                   // guarded by mutex
  std::thread echoer;                   // guarded by mutex
};

// Never destroyed: the stop runs at exit, after other static objects may be gone.
Global& global() {
  static Global* const g = new Global;
  return *g;
}

HANDLE duplicate(HANDLE handle) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return nullptr;
  return copy;
}

std::optional<Echo> parent_console() {
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED) return std::nullopt;
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return std::nullopt;
  return Echo{console, true};
}

// Output handed to the program (a file or pipe of whoever started it, or its console) wins;
// a window program started from a console has none and attaches to that console.
Echo echo_target() {
  for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) continue;
    SetLastError(NO_ERROR);
    const DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) continue;
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) return Echo{duplicate(handle), true};
    // A character device that is no console of ours: perhaps the parent's console.
    if (type == FILE_TYPE_CHAR) {
      if (auto console = parent_console()) return *console;
    }
    // Duplicated, as moving the descriptors onto the pipe closes the original.
    if (HANDLE copy = duplicate(handle)) return Echo{copy, false};
  }
  return parent_console().value_or(Echo{});
}

// Separates the runs of the program (and two copies of it) in a file that only grows.
std::string start_line(std::string_view program) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_s(&local, &now);
  char when[32] = {};
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  std::string line = "--- ";
  line.append(program);
  line += " started ";
  line += when;
  line += ", process ";
  line += std::to_string(GetCurrentProcessId());
  line += " ---\n";
  return line;
}

void echo_bytes(const Echo& echo, std::string& carry, std::string_view bytes) {
  if (!echo.console) {
    write_all(echo.handle, bytes);
    return;
  }
  // A sequence cut by the pipe's chunking waits for its rest.
  carry.append(bytes);
  const std::size_t complete = utf8_complete_prefix(carry);
  const std::wstring wide = wide_of_utf8(std::string_view(carry).substr(0, complete));
  carry.erase(0, complete);
  std::size_t done = 0;
  while (done < wide.size()) {
    std::size_t slice = std::min<std::size_t>(wide.size() - done, 8192);
    // Never split a surrogate pair between two writes.
    if (done + slice < wide.size() && wide[done + slice - 1] >= 0xD800 && wide[done + slice - 1] <= 0xDBFF) --slice;
    DWORD written = 0;
    if (!WriteConsoleW(echo.handle, wide.data() + done, static_cast<DWORD>(slice), &written, nullptr) || written == 0)
      return;
    done += written;
  }
}

void read_pipe(const std::shared_ptr<Run>& run) {
  std::vector<char> buffer(PIPE_CHUNK);
  for (;;) {
    DWORD got = 0;
    // Fails with ERROR_BROKEN_PIPE once every write end is closed and the pipe is empty.
    if (!ReadFile(run->pipe_read, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) break;
    if (got == 0) continue;
    const std::string_view chunk(buffer.data(), got);
    if (run->echo.handle != nullptr) {
      const std::lock_guard lock(run->mutex);
      if (run->echo_pending.size() + chunk.size() <= ECHO_PENDING_MAX) run->echo_pending.append(chunk);
      run->changed.notify_all();
    }
    if (run->file) run->file->write(chunk);
  }
  if (run->file) run->file->flush();
  const std::lock_guard lock(run->mutex);
  run->reader_done = true;
  run->changed.notify_all();
}

void echo_loop(const std::shared_ptr<Run>& run) {
  std::string carry;
  for (;;) {
    std::string chunk;
    {
      std::unique_lock lock(run->mutex);
      run->changed.wait(lock, [&] { return !run->echo_pending.empty() || run->reader_done; });
      if (run->echo_pending.empty()) break;
      chunk.swap(run->echo_pending);
    }
    echo_bytes(run->echo, carry, chunk);
  }
  const std::lock_guard lock(run->mutex);
  run->echo_done = true;
  run->changed.notify_all();
}

// A window program started without handles has streams with no descriptor (-2), which would
// never write to the pipe: give them one.
void give_streams_descriptors() {
#if defined(_UCRT) || defined(_MSC_VER)
  // The universal C runtime's FILE is opaque; reopening gives the stream a descriptor.
  for (FILE* stream : {stdout, stderr}) {
    if (_fileno(stream) < 0) {
      FILE* reopened = nullptr;
      _wfreopen_s(&reopened, L"NUL", L"wb", stream);
    }
  }
#else
  // msvcrt.dll, whose FILE is public: descriptors 1 and 2, which then go onto the pipe. (Its
  // reopen refuses such a stream under wine.)
  const std::pair<FILE*, int> streams[] = {{stdout, 1}, {stderr, 2}};
  for (const auto& [stream, fd] : streams) {
    _lock_file(stream);
    if (stream->_file < 0) stream->_file = fd;
    _unlock_file(stream);
  }
#endif
}

// Points descriptors 1 and 2 and the stdout/stderr streams at `handle` (which they then own
// copies of), with no text-mode translation, so UTF-8 bytes pass unchanged.
std::vector<int> point_outputs_at(HANDLE handle, const std::vector<int>& previous) {
  std::vector<int> targets = previous;
  if (targets.empty()) {
    give_streams_descriptors();
    for (const int fd : {1, 2, _fileno(stdout), _fileno(stderr)}) {
      if (fd >= 0 && std::find(targets.begin(), targets.end(), fd) == targets.end()) targets.push_back(fd);
    }
  }
  const int source = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (source < 0) {
    CloseHandle(handle);
    return targets;
  }
  for (const int fd : targets) {
    _dup2(source, fd);
    _setmode(fd, _O_BINARY);
    // Started programs must not inherit a write end: the pipe would never see its end.
    SetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), HANDLE_FLAG_INHERIT, 0);
  }
  _close(source);
  SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
  return targets;
}

void stop_locked(Global& g);

// abort(), an unhandled exception or a crash would end the process before the copy thread has
// read the last lines out of the pipe: let it, without waiting for a lock that the dying thread
// may hold.
void drain_before_death() noexcept {
  Global& g = global();
  std::unique_lock lock(g.mutex, std::try_to_lock);
  if (lock.owns_lock()) stop_locked(g);
}

void on_abort_signal(int) {
  drain_before_death();  // abort() goes on to end the process once this returns
}

std::terminate_handler previous_terminate = nullptr;

void on_terminate() {
  if (const std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      std::fprintf(stderr, "Unhandled exception: %s\n", x.what());
    } catch (...) {
      std::fprintf(stderr, "Unhandled exception of an unknown type\n");
    }
  }
  drain_before_death();
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

LONG WINAPI on_crash(EXCEPTION_POINTERS* info) {
  if (info != nullptr && info->ExceptionRecord != nullptr) {
    std::fprintf(stderr, "Crashed: exception 0x%08lX at %p\n", static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode),
                 info->ExceptionRecord->ExceptionAddress);
  }
  drain_before_death();
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

std::optional<fs::path> start_program_log(std::string_view program, ProgramLogLimits limits) {
  Global& g = global();
  const std::lock_guard lock(g.mutex);
  if (g.started) return g.file;
  g.started = true;

  auto run = std::make_shared<Run>();
  const fs::path folder = program_log_folder();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (fs::is_directory(folder, ec)) {
    const fs::path file = program_log_file(folder, program);
    run->file = std::make_unique<ProgramLogFile>(file, limits.max_bytes, limits.old_files);
    run->file->write(start_line(program));
    if (fs::exists(file, ec)) g.file = file;
    else run->file.reset();
  }
  run->echo = echo_target();
  if (!run->file && run->echo.handle == nullptr) return std::nullopt;

  HANDLE pipe_write = nullptr;
  if (!CreatePipe(&run->pipe_read, &pipe_write, nullptr, static_cast<DWORD>(PIPE_CHUNK))) {
    if (run->echo.handle != nullptr) CloseHandle(run->echo.handle);
    return std::nullopt;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  g.redirected = point_outputs_at(pipe_write, {});
  // Each write goes into the pipe at once: a line must not wait in a buffer for a crash, nor
  // come after lines written later to the other stream. (The C runtime buffers both streams
  // fully when they are no console, standard error included.)
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);

  g.reader = std::thread([run] { read_pipe(run); });
  if (run->echo.handle != nullptr) g.echoer = std::thread([run] { echo_loop(run); });
  g.run = std::move(run);
  std::atexit(stop_program_log);
  std::signal(SIGABRT, on_abort_signal);
  previous_terminate = std::set_terminate(on_terminate);
  SetUnhandledExceptionFilter(on_crash);
  return g.file;
}

void stop_program_log() {
  Global& g = global();
  const std::lock_guard lock(g.mutex);
  stop_locked(g);
}

namespace {

void stop_locked(Global& g) {
  if (!g.run) return;
  const std::shared_ptr<Run> run = std::move(g.run);
  g.run.reset();

  std::fflush(stdout);
  std::fflush(stderr);
  // Moving the descriptors to NUL closes the pipe's last write ends: the reader drains what
  // is left and sees the end.
  HANDLE nul =
      CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (nul != INVALID_HANDLE_VALUE) point_outputs_at(nul, g.redirected);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::unique_lock run_lock(run->mutex);
  const bool reader_done = run->changed.wait_until(run_lock, deadline, [&] { return run->reader_done; });
  const bool echo_done =
      run->changed.wait_until(run_lock, deadline, [&] { return run->echo_done || run->echo.handle == nullptr; });
  run_lock.unlock();

  if (reader_done) {
    g.reader.join();
    CloseHandle(run->pipe_read);
  } else {
    g.reader.detach();
  }
  if (g.echoer.joinable()) {
    if (echo_done) {
      g.echoer.join();
    } else {
      g.echoer.detach();
    }
  }
  if (echo_done && run->echo.handle != nullptr) CloseHandle(run->echo.handle);
}

}  // namespace

#else

std::optional<fs::path> start_program_log(std::string_view, ProgramLogLimits) { return std::nullopt; }

void stop_program_log() {}

#endif

}  // namespace tarvik
