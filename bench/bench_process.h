// A driver program started by a bench, its standard input and output piped to the bench, and its
// CPU and memory read from outside: /proc/PID/stat and /proc/PID/status while it runs, wait4 at
// its end. POSIX only, like the benches that use it.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tarvik::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// User and system CPU seconds of a running process.
inline double process_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);  // one line
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {  // field 3 is the state
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A line of /proc/PID/status in KiB ("VmHWM", "VmRSS").
inline long process_status_kib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

// VmHWM in MiB, -1 when it cannot be read.
inline double peak_mib(pid_t pid) {
  const long kib = process_status_kib(pid, "VmHWM");
  return kib < 0 ? -1 : static_cast<double>(kib) / 1024.0;
}

// A process's CPU seconds per minute over a span, and its peak memory at the span's end.
struct Usage {
  double cpu_per_min = -1;
  double peak = -1;  // MiB
};

class UsageSpan {
 public:
  explicit UsageSpan(pid_t pid) : pid_(pid), t0_(Clock::now()), cpu0_(process_cpu(pid)) {}
  Usage end() const {
    const double cpu = process_cpu(pid_) - cpu0_;
    return {cpu / (ms_since(t0_) / 60000.0), peak_mib(pid_)};
  }

 private:
  pid_t pid_;
  Clock::time_point t0_;
  double cpu0_;
};

// Lets the process settle for `settle_s`, then measures `seconds` of it.
inline Usage measure_usage(pid_t pid, double settle_s, double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(settle_s));
  const UsageSpan span(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return span.end();
}

struct DriverOptions {
  const char* bench = "bench";       // the name in our messages
  bool search_path = false;          // for programs such as "python3"
  bool pass_on_other_lines = false;  // lines expect() skips go to stderr
};

// A driver started with exec, its standard input and output piped to us.
class Driver {
 public:
  Driver(DriverOptions options, std::vector<std::string> argv) : options_(options) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    for (const int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    started_ = Clock::now();
    const int spawned = options_.search_path ? posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ)
                                             : posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = fdopen(from_child[0], "r");
    if (spawned != 0) {
      std::fprintf(stderr, "%s: cannot start %s: %s\n", options_.bench, args[0], std::strerror(spawned));
      pid_ = 0;
    }
  }
  ~Driver() { finish(); }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }
  // The wait status once finished.
  int status() const { return status_; }
  bool exited_ok() const { return WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

  // The next line of its output, without the line end.
  std::optional<std::string> next_line() {
    char line[512];
    if (!out_ || !std::fgets(line, sizeof line, out_)) return std::nullopt;
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // The rest of the next line that starts with KEY; a line that starts with "failed" ends the wait.
  std::optional<std::string> expect(const std::string& key) {
    while (const auto line = next_line()) {
      const std::string& s = *line;
      if (s == key) return std::string();
      if (s.rfind(key + " ", 0) == 0) return s.substr(key.size() + 1);
      if (s.rfind("failed", 0) == 0) {
        std::fprintf(stderr, "driver: %s\n", s.c_str());
        return std::nullopt;
      }
      if (options_.pass_on_other_lines) std::fprintf(stderr, "driver: %s\n", s.c_str());
    }
    return std::nullopt;
  }
  void send(const char* line) {
    if (in_ >= 0 && write(in_, line, std::strlen(line)) < 0) std::fprintf(stderr, "%s: write: %s\n", options_.bench, std::strerror(errno));
  }
  // Closes its input, so it ends; returns its CPU seconds over its whole life.
  double finish() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (out_) std::fclose(out_);
    out_ = nullptr;
    if (pid_ <= 0) return 0;
    rusage ru{};
    while (wait4(pid_, &status_, 0, &ru) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }

 private:
  DriverOptions options_;
  pid_t pid_ = 0;
  int in_ = -1;
  FILE* out_ = nullptr;
  int status_ = 0;
  Clock::time_point started_;
};

}  // namespace tarvik::bench
