/*
 * Starts a child program with its three standard streams on pipes, feeds and drains them in one
 * poll loop until both outputs close or time runs out, then reaps it. What the child needs is laid
 * out before fork; afterwards the parent drops the pipe ends it does not use, since a reader sees
 * end of file only when the last write end is closed. Output gathers in the result as it arrives,
 * which is also what the watch callback is shown; the exit code or signal is filled in last.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace test_support {
namespace {

// Closes its descriptor on every way out of run_process, a throw included. -1 means it holds none,
// so a second reset cannot close a number the system has since given to another file.
class fd_owner {
 public:
  explicit fd_owner(int fd = -1) : fd_(fd) {}
  ~fd_owner() { reset(); }
  fd_owner(const fd_owner&) = delete;
  fd_owner& operator=(const fd_owner&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

process_result run_process(const std::string& program, const process_options& options) {
  // A child that exits before reading all its input must not kill the test runner.
  ::signal(SIGPIPE, SIG_IGN);
  int in_fds[2], out_fds[2], err_fds[2];
  // O_CLOEXEC makes the child's copies of all six ends vanish at exec; its dup2 copies on 0, 1 and
  // 2 do not carry the flag. Otherwise the child would hold the write end of its own input and
  // never see it end.
  if (::pipe2(in_fds, O_CLOEXEC) != 0 || ::pipe2(out_fds, O_CLOEXEC) != 0 ||
      ::pipe2(err_fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  fd_owner in_read(in_fds[0]), in_write(in_fds[1]);
  fd_owner out_read(out_fds[0]), out_write(out_fds[1]);
  fd_owner err_read(err_fds[0]), err_write(err_fds[1]);

  // Build everything the child needs before fork: only async-signal-safe calls after it.
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string line{*entry};
    const std::string name = line.substr(0, line.find('='));
    // A replaced variable is dropped here and added once below, so the child does not get two
    // entries for it. A name in both env and unset_env ends up set.
    bool drop = options.env.contains(name);
    for (const auto& unset : options.unset_env) drop = drop || unset == name;
    if (!drop) env_text.push_back(line);
  }
  for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
  std::vector<char*> env_pointers;
  // Taken once env_text has stopped growing: another push_back could move the strings and leave
  // these pointers dangling.
  for (auto& line : env_text) env_pointers.push_back(line.data());
  env_pointers.push_back(nullptr);
  std::vector<std::string> arg_text{program};
  arg_text.insert(arg_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> arg_pointers;
  for (auto& arg : arg_text) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);

  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::dup2(in_read.get(), STDIN_FILENO);
    ::dup2(out_write.get(), STDOUT_FILENO);
    ::dup2(err_write.get(), STDERR_FILENO);
    if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) ::_exit(126);
    // The test runner may ignore SIGINT or SIGPIPE; the child starts with the defaults.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    // Comes after the two resets above, so a SIGINT listed here does stay ignored.
    for (const int signal_number : options.ignored_signals) ::signal(signal_number, SIG_IGN);
    if (options.file_size_limit) {
      // Ignored signals stay ignored across exec, so the child sees EFBIG rather than dying.
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{*options.file_size_limit, *options.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    ::execve(program.c_str(), arg_pointers.data(), env_pointers.data());
    ::_exit(127);
  }
  in_read.reset();
  out_write.reset();
  err_write.reset();

  process_result result;
  std::size_t input_sent = 0;
  if (options.input.empty() && options.close_input) in_write.reset();
  ::fcntl(in_write.get(), F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  bool out_open = true, err_open = true;
  int status = 0;
  bool reaped = false;
  while (out_open || err_open) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      result.timed_out = true;
      ::kill(child, SIGKILL);
      break;
    }
    pollfd fds[3] = {
        {out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}, {in_write.get(), POLLOUT, 0}};
    // At most 100 ms, so the deadline and the watch are looked at even while the child is silent.
    // The cast drops part of a millisecond: with 0.4 ms left it gives 0, and the + 1 makes poll
    // wait 1 ms instead of spinning.
    const int wait_ms = static_cast<int>(std::min<long long>(
        100, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
    const nfds_t count = in_write.get() >= 0 ? 3 : 2;
    // poll skips an entry with a negative descriptor and leaves its revents at 0.
    if (!out_open) fds[0].fd = -1;
    if (!err_open) fds[1].fd = -1;
    if (::poll(fds, count, wait_ms) < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
          (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          (i == 0 ? out_open : err_open) = false;
        }
      }
    }
    if (count == 3 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t sent = ::write(in_write.get(), options.input.data() + input_sent,
                                   options.input.size() - input_sent);
      if (sent > 0) input_sent += static_cast<std::size_t>(sent);
      // A child that closed its input is no error: sending stops, and its output is still drained.
      if (sent < 0 && errno != EAGAIN && errno != EINTR) in_write.reset();
      if (input_sent == options.input.size() && options.close_input) in_write.reset();
    }
    if (options.watch) {
      if (const int signal_number = options.watch(result.out, result.err); signal_number != 0) {
        ::kill(child, signal_number);
      }
    }
  }
  in_write.reset();
  // Output closed (or the deadline passed): wait for the child itself, also bounded.
  while (!reaped) {
    // After a timeout the child has been sent SIGKILL, so this may block. Otherwise it asks every
    // 2 ms, and a child still running 5 s past the deadline is killed too.
    const pid_t done = ::waitpid(child, &status, result.timed_out ? 0 : WNOHANG);
    if (done == child) {
      reaped = true;
    } else if (std::chrono::steady_clock::now() >= deadline + std::chrono::seconds(5)) {
      result.timed_out = true;
      ::kill(child, SIGKILL);
    } else {
      ::usleep(2000);
    }
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace test_support
