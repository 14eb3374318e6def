// The developer programs as the tests run them: the real executables on loopback.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "child_process.h"
#include "temp_dir.h"

namespace tarvik::testing {

inline std::string tool_program(const std::string& name) { return std::string(TARVIK_BIN_DIR) + "/" + name + TARVIK_EXE_SUFFIX; }

// A program whose first line tells the port it serves on: after `port_after`, or else after the
// last colon. It is ended when the object goes.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> args, const std::string& program = tool_program("tarvik_reference_server"),
                         const std::string& port_after = "")
      : process_(with_program(program, std::move(args))) {
    const auto first = process_.read_line();
    if (!first) throw std::runtime_error("no output");
    const auto at = port_after.empty() ? first->rfind(':') + 1 : first->find(port_after);
    if (at == std::string::npos) throw std::runtime_error("no port in: " + *first);
    port_ = std::stoi(first->substr(port_after.empty() ? at : at + port_after.size()));
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::optional<std::string> read_line() { return process_.read_line(); }
  // What the program printed after the lines read, up to now; the program is ended.
  std::string rest_of_output() { return process_.stop_and_read_rest(); }

 private:
  static std::vector<std::string> with_program(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return args;
  }
  ChildProcess process_;
  int port_ = 0;
};

struct Finished {
  int status = -1;
  std::string output;  // standard output and error
};

// Runs a program that is known to end, for its exit status and all it wrote.
inline Finished run_to_end(const std::string& program, const std::vector<std::string>& args, const TempDir& folder) {
  const auto output = folder.path() / "run-output.txt";
  std::string command = "\"" + program + "\"";
  for (const auto& a : args) command += " \"" + a + "\"";
  command += " > \"" + output.string() + "\" 2>&1";
#ifdef _WIN32
  command = "\"" + command + "\"";  // cmd /c drops the outer quotes
#endif
  int status = std::system(command.c_str());
#ifndef _WIN32
  status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  return {status, read_file(output)};
}

}  // namespace tarvik::testing
