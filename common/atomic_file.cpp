#include "atomic_file.h"

#include "system_error_text.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "path_text.h"

#ifdef _WIN32
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace tarvik {

namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

long process_id() {
#ifdef _WIN32
  return static_cast<long>(_getpid());
#else
  return static_cast<long>(::getpid());
#endif
}

}  // namespace

fs::path unique_temp_path(const fs::path& target) {
  static std::atomic<unsigned long> counter{0};
  std::string suffix = ".";
  suffix += std::to_string(process_id());
  suffix += '-';
  suffix += std::to_string(++counter);
  suffix += ".tmp";
  fs::path temp = target;
  temp += suffix;
  return temp;
}

bool flush_to_disk(std::FILE* file) {
  if (std::fflush(file) != 0) return false;
#ifdef _WIN32
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (handle == INVALID_HANDLE_VALUE || !FlushFileBuffers(handle)) {
    errno = EIO;
    return false;
  }
  return true;
#else
  return ::fsync(::fileno(file)) == 0;
#endif
}

std::string replace_file(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
  constexpr int ATTEMPTS = 8;
  DWORD error = 0;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) break;
  }
  return system_error_text(static_cast<int>(error));
#else
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec ? error_text(ec) : std::string{};
#endif
}

std::string write_file_atomically(const fs::path& path, std::string_view content) {
  const fs::path temp = unique_temp_path(path);
  std::FILE* f = open_file(temp, "wb");
  if (!f) return "cannot open " + path_utf8(temp) + ": " + errno_text(errno);
  const bool written = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  int err = errno;
  const bool flushed = written && flush_to_disk(f);
  if (written && !flushed) err = errno;
  const bool closed = std::fclose(f) == 0;
  if (written && flushed && !closed) err = errno;
  std::string failure;
  if (!written || !flushed || !closed) {
    failure = "cannot write " + path_utf8(temp) + ": " + errno_text(err);
  } else if (std::string reason = replace_file(temp, path); !reason.empty()) {
    failure = "cannot replace " + path_utf8(path) + ": " + reason;
  }
  if (!failure.empty()) {
    std::error_code ignored;
    fs::remove(temp, ignored);
  }
  return failure;
}

}  // namespace tarvik
