#include "child_process.h"

#include <cerrno>
#include <stdexcept>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace tarvik::testing {

#ifdef _WIN32
namespace {
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Quoted as the C runtime splits a command line (backslashes doubled only before a quote).
std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}
}  // namespace

struct ChildProcess::Impl {
  PROCESS_INFORMATION process{};
  HANDLE output = nullptr;
};

ChildProcess::ChildProcess(const std::vector<std::string>& argv) : impl_(std::make_unique<Impl>()) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE write_end = nullptr;
  if (!CreatePipe(&impl_->output, &write_end, &inherit, 0)) throw std::runtime_error("pipe");
  SetHandleInformation(impl_->output, HANDLE_FLAG_INHERIT, 0);
  std::wstring command;
  for (const auto& arg : argv) command += (command.empty() ? L"" : L" ") + quoted(widen(arg));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  const std::wstring program = widen(argv.at(0));
  const BOOL ok = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                 &impl_->process);
  CloseHandle(write_end);
  if (!ok) {
    CloseHandle(impl_->output);
    throw std::runtime_error("cannot start " + argv.at(0));
  }
}

ChildProcess::~ChildProcess() {
  stop_and_read_rest();
  CloseHandle(impl_->output);
  CloseHandle(impl_->process.hThread);
  CloseHandle(impl_->process.hProcess);
}

bool ChildProcess::read_chunk() {
  char buf[512];
  DWORD got = 0;
  if (!ReadFile(impl_->output, buf, sizeof buf, &got, nullptr) || got == 0) return false;
  pending_.append(buf, got);
  return true;
}

std::string ChildProcess::stop_and_read_rest() {
  if (!stopped_) {
    stopped_ = true;
    // Windows has no polite stop for a console program; its lines are flushed one by one.
    TerminateProcess(impl_->process.hProcess, 1);
    WaitForSingleObject(impl_->process.hProcess, INFINITE);
  }
  while (read_chunk()) {
  }
  return std::exchange(pending_, {});
}

#else

struct ChildProcess::Impl {
  pid_t pid = -1;
  int output = -1;
};

ChildProcess::ChildProcess(const std::vector<std::string>& argv) : impl_(std::make_unique<Impl>()) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  const int rc = posix_spawn(&impl_->pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + argv.at(0));
  }
  impl_->output = out[0];
}

ChildProcess::~ChildProcess() {
  stop_and_read_rest();
  ::close(impl_->output);
}

bool ChildProcess::read_chunk() {
  char buf[512];
  for (;;) {
    const auto got = ::read(impl_->output, buf, sizeof buf);
    if (got > 0) {
      pending_.append(buf, static_cast<std::size_t>(got));
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

std::string ChildProcess::stop_and_read_rest() {
  if (!stopped_) {
    stopped_ = true;
    ::kill(impl_->pid, SIGTERM);
    int status = 0;
    ::waitpid(impl_->pid, &status, 0);
  }
  while (read_chunk()) {
  }
  return std::exchange(pending_, {});
}

#endif

std::optional<std::string> ChildProcess::read_line() {
  for (;;) {
    const auto lf = pending_.find('\n');
    if (lf != std::string::npos) {
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (!read_chunk()) return std::nullopt;
  }
}

}  // namespace tarvik::testing
