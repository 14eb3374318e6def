#include "program_log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "program_log_helper_lines.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace fs = std::filesystem;

namespace tarvik {
namespace {

// A fresh folder of this test's own, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<int> counter{0};
    std::random_device random;
    path_ = fs::temp_directory_path() /
            ("tarvik-program-log-" + std::to_string(random()) + "-" + std::to_string(counter++));
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool is_start_line(const std::string& line, std::string_view program) {
  return line.starts_with("--- " + std::string(program) + " started ") && line.ends_with(" ---");
}

// The log's text with the lines that mark each start taken out, and how many there were.
std::pair<std::string, int> without_start_lines(const std::string& log, std::string_view program) {
  std::string rest;
  int starts = 0;
  std::size_t at = 0;
  while (at < log.size()) {
    auto end = log.find('\n', at);
    end = end == std::string::npos ? log.size() : end + 1;
    const std::string line = log.substr(at, end - at);
    if (is_start_line(line.substr(0, line.find('\n')), program)) {
      ++starts;
    } else {
      rest += line;
    }
    at = end;
  }
  return {rest, starts};
}

// --- Text cut between pipe chunks -------------------------------------------------------

struct PrefixCase {
  const char* name;
  std::string bytes;
  std::size_t expected;
};
void PrintTo(const PrefixCase& row, std::ostream* os) { *os << row.name; }

class Utf8CompletePrefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(Utf8CompletePrefix, HoldsBackOnlyACutSequence) {
  EXPECT_EQ(utf8_complete_prefix(GetParam().bytes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Utf8CompletePrefix,
    ::testing::Values(PrefixCase{"empty", "", 0}, PrefixCase{"ascii", "abc\n", 4},
                      PrefixCase{"complete two-byte", "21\xc2\xb0", 4}, PrefixCase{"cut two-byte", "21\xc2", 2},
                      PrefixCase{"complete three-byte", "ok \xe2\x9c\x93", 6},
                      PrefixCase{"three-byte, one byte come", "ok \xe2", 3},
                      PrefixCase{"three-byte, two bytes come", "ok \xe2\x9c", 3},
                      PrefixCase{"complete four-byte", "\xf0\x9d\x84\x9e", 4},
                      PrefixCase{"four-byte, three bytes come", "a\xf0\x9d\x84", 1},
                      PrefixCase{"stray continuation bytes pass", "a\x80\x80\x80\x80", 5},
                      PrefixCase{"invalid lead byte passes", "a\xff", 2}),
    [](const auto& row_info) {
      std::string name = row_info.param.name;
      const auto not_alnum = [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); };
      std::replace_if(name.begin(), name.end(), not_alnum, '_');
      return name;
    });

// --- Where the log lives --------------------------------------------------------------------

TEST(ProgramLogFolder, UnderLocalAppDataElseSomewhereAbsolute) {
  const auto env_with = [](std::optional<std::string> local) {
    return [local](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "LOCALAPPDATA") return local;
      return std::nullopt;
    };
  };
  // UTF-8 in, the same folder out, whatever the platform's narrow code page.
  const fs::path given = fs::temp_directory_path() / u8"Z\u00fcrich";
  const std::u8string given_utf8 = given.u8string();
  EXPECT_EQ(program_log_folder(env_with(std::string(given_utf8.begin(), given_utf8.end()))),
            given / "Tarvik" / "logs");

  for (const auto& unset : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    const fs::path fallback = program_log_folder(env_with(unset));
    EXPECT_TRUE(fallback.is_absolute()) << fallback;
    EXPECT_EQ(fallback.filename(), "logs");
    EXPECT_EQ(fallback.parent_path().filename(), "Tarvik");
  }

  const fs::path file = program_log_file("logs", "tarvik_gui");
  EXPECT_EQ(file, fs::path("logs") / "tarvik_gui.log");
  EXPECT_EQ(program_log_old_file(file), fs::path("logs") / "tarvik_gui.1.log");
}

// --- The file: whole lines, rotation, several writers ------------------------------------------

class ProgramLogFileTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  fs::path file = dir.path() / "prog.log";
  fs::path old_file = dir.path() / "prog.1.log";
};

TEST_F(ProgramLogFileTest, AppendsWholeLinesAndTheRestAtFlush) {
  write_file(file, "earlier run\n");
  ProgramLogFile log(file);
  log.write("one\ntw");
  EXPECT_EQ(read_file(file), "earlier run\none\n");
  log.write("o\nthr");
  log.write("ee");
  EXPECT_EQ(read_file(file), "earlier run\none\ntwo\n");
  // At the end the last line is ended, so the next run's lines start on a line of their own.
  log.flush();
  EXPECT_EQ(read_file(file), "earlier run\none\ntwo\nthree\n");
  log.flush();
  EXPECT_EQ(read_file(file), "earlier run\none\ntwo\nthree\n");

  // A line without end is not held back without bound.
  const std::string endless(70 * 1024, 'x');
  log.write(endless);
  EXPECT_EQ(read_file(file), "earlier run\none\ntwo\nthree\n" + endless);
}

TEST_F(ProgramLogFileTest, RotatesPastTheLimitKeepingOneOldFile) {
  write_file(old_file, "a much older file\n");
  ProgramLogFile log(file, 20, 1);
  for (const char* line : {"line-1\n", "line-2\n", "line-3\n"}) log.write(line);
  EXPECT_EQ(read_file(old_file), "line-1\nline-2\n");
  EXPECT_EQ(read_file(file), "line-3\n");
  for (const char* line : {"line-4\n", "line-5\n"}) log.write(line);
  EXPECT_EQ(read_file(old_file), "line-3\nline-4\n");
  EXPECT_EQ(read_file(file), "line-5\n");
  EXPECT_FALSE(fs::exists(dir.path() / "prog.2.log"));

  // A piece bigger than the limit goes whole into a fresh file; an empty file is not rotated.
  const std::string big = std::string(50, 'b') + "\n";
  log.write(big);
  EXPECT_EQ(read_file(old_file), "line-5\n");
  EXPECT_EQ(read_file(file), big);
  fs::resize_file(file, 0);
  log.write(big);
  EXPECT_EQ(read_file(old_file), "line-5\n");
  EXPECT_EQ(read_file(file), big);
}

TEST_F(ProgramLogFileTest, OlderFilesMoveUpAndTheOldestGoes) {
  ProgramLogFile log(file, 8, 3);
  for (int i = 1; i <= 6; ++i) log.write("line-" + std::to_string(i) + "\n");  // 7 bytes: one a file
  EXPECT_EQ(read_file(file), "line-6\n");
  EXPECT_EQ(read_file(dir.path() / "prog.1.log"), "line-5\n");
  EXPECT_EQ(read_file(dir.path() / "prog.2.log"), "line-4\n");
  EXPECT_EQ(read_file(dir.path() / "prog.3.log"), "line-3\n");
  EXPECT_FALSE(fs::exists(dir.path() / "prog.4.log"));
  EXPECT_EQ(PROGRAM_LOG_MAX_BYTES * (PROGRAM_LOG_OLD_FILES + 1), 50u * 1024 * 1024) << "a day of flying at 45 KB a minute";
}

TEST_F(ProgramLogFileTest, AFolderThatIsNotThereDropsTheText) {
  ProgramLogFile log(dir.path() / "missing" / "prog.log");
  log.write("lost\n");
  log.flush();
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

// "A 0000012 xxx...\n", 91 bytes: the lines of program_log_helper's fill mode.
std::string numbered_line(char tag, int i) {
  const std::string number = std::to_string(i);
  return std::string(1, tag) + ' ' + std::string(7 - number.size(), '0') + number + ' ' + std::string(80, 'x') + '\n';
}

// Every line of every tag exactly once, whole, in its writer's order.
void expect_every_line_once(const std::string& text, const std::map<char, int>& counts) {
  std::map<char, int> next;
  for (const auto& line : lines_of(text)) {
    ASSERT_FALSE(line.empty());
    const char tag = line[0];
    ASSERT_TRUE(counts.contains(tag)) << "torn line: " << line;
    ASSERT_EQ(line + '\n', numbered_line(tag, next[tag])) << "missing, doubled or torn";
    ++next[tag];
  }
  for (const auto& [tag, count] : counts) EXPECT_EQ(next[tag], count) << tag;
}

TEST_F(ProgramLogFileTest, TwoWritersAtOnceLoseAndTearNothing) {
  // 2 x 600 lines of 91 bytes past a limit of 60000: one rotation, so both files hold it all.
  constexpr int LINES = 600;
  const auto writer = [&](char tag) {
    ProgramLogFile log(file, 60000);
    for (int i = 0; i < LINES; ++i) {
      // In two pieces, so the other writer has every chance to come between them.
      const std::string line = numbered_line(tag, i);
      log.write(std::string_view(line).substr(0, 5));
      log.write(std::string_view(line).substr(5));
    }
  };
  std::thread a(writer, 'A');
  std::thread b(writer, 'B');
  a.join();
  b.join();
  ASSERT_TRUE(fs::exists(old_file));
  expect_every_line_once(read_file(old_file) + read_file(file), {{'A', LINES}, {'B', LINES}});
}

// --- The real thing: a program that starts the log ---------------------------------------------

fs::path own_folder() {
#ifdef _WIN32
  std::wstring buffer(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(length);
  return fs::path(buffer).parent_path();
#else
  return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}

struct Launch {
  std::optional<fs::path> local_app_data;
  // Where its output goes; absent (Windows only): no handles and no console, as when a
  // window program is started from the desktop.
  std::optional<fs::path> out;
  std::optional<fs::path> err;
};

#ifdef _WIN32
std::wstring wide(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())).wstring(); }

class Helper {
 public:
  Helper(const std::vector<std::string>& args, const Launch& launch) {
    const fs::path exe = own_folder() / "program_log_helper.exe";
    std::wstring command = L"\"" + exe.wstring() + L"\"";
    for (const auto& arg : args) command += L" \"" + wide(arg) + L"\"";

    // This process's environment with LOCALAPPDATA replaced.
    std::wstring block;
    const wchar_t* all = GetEnvironmentStringsW();
    for (const wchar_t* entry = all; *entry != L'\0'; entry += wcslen(entry) + 1) {
      if (_wcsnicmp(entry, L"LOCALAPPDATA=", 13) == 0) continue;
      block.append(entry).push_back(L'\0');
    }
    FreeEnvironmentStringsW(const_cast<wchar_t*>(all));
    if (launch.local_app_data) block.append(L"LOCALAPPDATA=" + launch.local_app_data->wstring()).push_back(L'\0');
    block.push_back(L'\0');

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    DWORD flags = CREATE_UNICODE_ENVIRONMENT;
    BOOL inherit = FALSE;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const auto create = [&](const fs::path& path) {
      return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE out = nullptr;
    HANDLE err = nullptr;
    if (launch.out && launch.err) {
      out = create(*launch.out);
      err = create(*launch.err);
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdOutput = out;
      startup.hStdError = err;
      inherit = TRUE;
    } else {
      flags |= DETACHED_PROCESS;
    }
    started_ = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, inherit, flags, block.data(), nullptr,
                              &startup, &process_) != 0;
    if (out != nullptr) CloseHandle(out);
    if (err != nullptr) CloseHandle(err);
  }
  ~Helper() {
    if (!started_) return;
    if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(process_.hProcess, 99);
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // The exit code, absent when it did not start or end within a minute.
  std::optional<int> wait() {
    if (!started_ || WaitForSingleObject(process_.hProcess, 60000) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_.hProcess, &code);
    return static_cast<int>(code);
  }

 private:
  bool started_ = false;
  PROCESS_INFORMATION process_{};
};
#else
class Helper {
 public:
  Helper(const std::vector<std::string>& args, const Launch& launch) {
    const std::string exe = (own_folder() / "program_log_helper").string();
    std::vector<std::string> argv_text{exe};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("LOCALAPPDATA=")) env_text.emplace_back(*e);
    }
    if (launch.local_app_data) env_text.push_back("LOCALAPPDATA=" + launch.local_app_data->string());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    constexpr int FLAGS = O_WRONLY | O_CREAT | O_TRUNC;
    if (launch.out) posix_spawn_file_actions_addopen(&actions, 1, launch.out->c_str(), FLAGS, 0644);
    if (launch.err) posix_spawn_file_actions_addopen(&actions, 2, launch.err->c_str(), FLAGS, 0644);
    started_ = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Helper() {
    if (started_ && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  std::optional<int> wait() {
    if (!started_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped_ = true;
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
  }

 private:
  bool started_ = false;
  bool reaped_ = false;
  pid_t pid_ = 0;
};
#endif

std::string helper_text(bool (*wanted)(const testing::HelperLine&)) {
  std::string text;
  for (const auto& line : testing::HELPER_LINES) {
    if (wanted(line)) text += line.text;
  }
  return text;
}
const std::string ALL_LINES = helper_text([](const testing::HelperLine&) { return true; });
const std::string STDOUT_LINES = helper_text([](const testing::HelperLine& l) { return !l.to_stderr(); });
const std::string STDERR_LINES = helper_text([](const testing::HelperLine& l) { return l.to_stderr(); });

class ProgramLogProcess : public ::testing::Test {
 protected:
  ScratchDir dir;
  fs::path local = dir.path() / u8"AppData \u00e9\u00e8";  // a profile name outside ASCII
  fs::path logs = local / "Tarvik" / "logs";
  fs::path out = dir.path() / "out.txt";
  fs::path err = dir.path() / "err.txt";

  Launch redirected() const { return {.local_app_data = local, .out = out, .err = err}; }

  static void run(const std::vector<std::string>& args, const Launch& launch) {
    Helper helper(args, launch);
    EXPECT_EQ(helper.wait(), 0);
  }
};

#ifdef _WIN32
constexpr bool LOG_KEPT = true;
#else
constexpr bool LOG_KEPT = false;
#endif

TEST_F(ProgramLogProcess, EveryRouteReachesTheLogAndTheOutputItWasGiven) {
  run({"prog", "lines"}, redirected());
  if (!LOG_KEPT) {
    // The terminal keeps its output as it was, and no file is made.
    EXPECT_EQ(read_file(out), STDOUT_LINES);
    EXPECT_EQ(read_file(err), STDERR_LINES);
    EXPECT_FALSE(fs::exists(local));
    return;
  }
  // One pipe keeps the order of writing; standard error goes where standard output goes.
  EXPECT_EQ(read_file(out), ALL_LINES);
  EXPECT_EQ(read_file(err), "");
  const auto [text, starts] = without_start_lines(read_file(logs / "prog.log"), "prog");
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(text, ALL_LINES + "\n");
}

TEST_F(ProgramLogProcess, StartedWithNoOutputAtAllItStillKeepsTheLog) {
  if (!LOG_KEPT) GTEST_SKIP() << "the log file is kept on Windows only";
  run({"prog", "lines"}, {.local_app_data = local});
  run({"prog", "lines"}, {.local_app_data = local});
  const auto [text, starts] = without_start_lines(read_file(logs / "prog.log"), "prog");
  EXPECT_EQ(starts, 2);
  // The second run appends after the first, whose unended last line was ended at its exit.
  EXPECT_EQ(text, ALL_LINES + "\n" + ALL_LINES + "\n");
}

TEST_F(ProgramLogProcess, ALogFolderThatCannotBeMadeChangesNothingElse) {
  write_file(dir.path() / "a file", "not a folder\n");
  run({"prog", "lines"}, {.local_app_data = dir.path() / "a file", .out = out, .err = err});
  EXPECT_EQ(read_file(out), LOG_KEPT ? ALL_LINES : STDOUT_LINES);
  EXPECT_EQ(read_file(dir.path() / "a file"), "not a folder\n");
}

TEST_F(ProgramLogProcess, PastTheLimitTheLogRotatesKeepingFourOldFiles) {
  if (!LOG_KEPT) GTEST_SKIP() << "the log file is kept on Windows only";
  // 25000 lines of 91 bytes: about 2.2 MiB, eight rotations of 256 KiB.
  constexpr int LINES = 25000;
  constexpr std::uintmax_t LIMIT = 256 * 1024;
  run({"prog", "fill", "A", std::to_string(LINES), std::to_string(LIMIT)}, redirected());
  const fs::path log = logs / "prog.log";
  std::string kept;
  for (int n = PROGRAM_LOG_OLD_FILES; n >= 1; --n) {
    const fs::path old_log = program_log_old_file(log, n);
    ASSERT_TRUE(fs::exists(old_log)) << old_log;
    EXPECT_LE(fs::file_size(old_log), LIMIT);
    EXPECT_GT(fs::file_size(old_log), LIMIT - 64 * 1024);
    kept += read_file(old_log);
  }
  EXPECT_FALSE(fs::exists(program_log_old_file(log, PROGRAM_LOG_OLD_FILES + 1)));
  EXPECT_LE(fs::file_size(log), LIMIT);

  // What is kept is an unbroken run of lines that ends with the last one written.
  const auto [text, starts] = without_start_lines(kept + read_file(log), "prog");
  EXPECT_EQ(starts, 0);
  const auto lines = lines_of(text);
  ASSERT_FALSE(lines.empty());
  const int first = std::stoi(lines.front().substr(2, 7));
  ASSERT_EQ(static_cast<int>(lines.size()), LINES - first);
  for (std::size_t i = 0; i < lines.size(); ++i)
    ASSERT_EQ(lines[i] + '\n', numbered_line('A', first + static_cast<int>(i)));
}

TEST_F(ProgramLogProcess, TwoCopiesAtOnceKeepEveryLineWhole) {
  if (!LOG_KEPT) GTEST_SKIP() << "the log file is kept on Windows only";
  // 2 x 10000 lines of 91 bytes: about 1.7 MiB, so one rotation and nothing dropped.
  constexpr int LINES = 10000;
  {
    Helper a({"prog", "fill", "A", std::to_string(LINES), "1048576"}, {.local_app_data = local});
    Helper b({"prog", "fill", "B", std::to_string(LINES), "1048576"}, {.local_app_data = local});
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
  }
  const fs::path old_log = logs / "prog.1.log";
  ASSERT_TRUE(fs::exists(old_log));
  const auto [text, starts] = without_start_lines(read_file(old_log) + read_file(logs / "prog.log"), "prog");
  EXPECT_EQ(starts, 2);
  expect_every_line_once(text, {{'A', LINES}, {'B', LINES}});
}

// The lines that explain a crash are the ones that must not be lost.
TEST_F(ProgramLogProcess, LinesWrittenJustBeforeTheProgramDiesAreInTheLog) {
  if (!LOG_KEPT) GTEST_SKIP() << "the log file is kept on Windows only";
  for (const char* how : {"abort", "throw", "crash"}) {
    SCOPED_TRACE(how);
    fs::remove_all(logs);
    {
      Helper helper({"prog", how}, {.local_app_data = local});
      const auto status = helper.wait();
      EXPECT_NE(status, 0);
    }
    const std::string text = read_file(logs / "prog.log");
    for (int i = 1; i <= 5; ++i)
      EXPECT_NE(text.find("line " + std::to_string(i) + " before the end\n"), std::string::npos) << text;
    if (std::string_view(how) == "throw") EXPECT_NE(text.find("Unhandled exception: the last straw"), std::string::npos) << text;
    if (std::string_view(how) == "crash") EXPECT_NE(text.find("Crashed: exception 0xC0000005"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tarvik
