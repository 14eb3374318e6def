// A program started by a test, its standard output read through a pipe; it is ended when the
// object goes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvik::testing {

class ChildProcess {
 public:
  // Starts argv[0] (a path) with the other arguments; throws std::runtime_error.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of its output without the line end; absent at the end of the output.
  std::optional<std::string> read_line();
  // Ends the program (SIGTERM on POSIX, so it can finish its output) and gives what it wrote
  // after the lines already read.
  std::string stop_and_read_rest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string pending_;
  bool stopped_ = false;
  bool read_chunk();  // false at the end of the output
};

}  // namespace tarvik::testing
