// Runs a program through real pipes, with a deadline, for tests.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct process_result {
  std::string out;
  std::string err;
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal ended it
  bool timed_out = false;
  // Like a shell's $?: the exit code, or 128 + the signal.
  int status() const { return signal != 0 ? 128 + signal : exit_code; }
};

struct process_options {
  std::vector<std::string> args;
  std::string input;
  bool close_input = true;                 // end of input after `input`
  std::map<std::string, std::string> env;  // added to (or replacing in) the current environment
  std::vector<std::string> unset_env;
  std::string working_dir;
  std::chrono::milliseconds deadline{std::chrono::seconds(120)};
  // When set, no file the child writes may grow past this (RLIMIT_FSIZE; the write fails with
  // EFBIG instead of raising SIGXFSZ): a full disk that stops root too.
  std::optional<std::uint64_t> file_size_limit;
  // Signals the child starts with ignored, as a shell starts a background job with SIGINT ignored.
  std::vector<int> ignored_signals;
  // Called while the process runs with its output so far; may return a signal to send it (0: none).
  std::function<int(const std::string& out, const std::string& err)> watch;
};

process_result run_process(const std::string& program, const process_options& options);

}  // namespace test_support
