// The service's limits are per address, not per process: every comicfetch run of a user draws on
// one budget of API and at-home calls, kept in a small state file under a lock, so that runs in a
// row or at the same time never together exceed the limits. Server waits (a 429's or a 503's) are
// kept there too, so the next run honours a wait the last one was told.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "http/rate_limiter.hpp"

namespace comicfetch::http {

enum class budget_kind { api, at_home };  // an at-home call counts against both windows

// What holds a call back. budget_busy: another run holds the state file's lock this instant.
enum class wait_reason { none, api_window, at_home_window, server_wait, budget_busy };

struct budget_grant {
  std::uint64_t ticket = 0;  // 0: not granted
  clock::time_point retry_at{};
  wait_reason reason = wait_reason::none;
  bool shared = false;  // calls of another run take places in the window that holds us
  bool granted() const { return ticket != 0; }
};

// The at-home window as the budget last read it: what a time left must count besides this run's
// own look-ups.
struct budget_outlook {
  // When each call of another run of this user still taking a place in the window took it (a
  // call in flight: when the budget was read), oldest first.
  std::vector<clock::time_point> others_at_home;
  clock::time_point hold{};  // no call starts before it ({}: none)
};

struct budget_limits {
  double api_rate;  // per second
  double at_home_rate;
  clock::duration at_home_per;
};

// $XDG_STATE_HOME/comicfetch (~/.local/state/comicfetch when unset); empty when neither that nor
// HOME is an absolute path.
std::filesystem::path default_state_folder();

inline constexpr const char* budget_file_name = "rate-budget";

// The clocks the budget reads. Times are kept on the monotonic clock, which every process of one
// boot shares and no one can step; the wall clock only carries time across a reboot.
class budget_clock {
 public:
  virtual ~budget_clock() = default;
  virtual clock::time_point now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // The kernel's id of this boot ("" when it cannot be read).
  virtual std::string boot_id() const = 0;
};

// The machine's clocks and /proc/sys/kernel/random/boot_id.
const budget_clock& system_budget_clock();

class shared_budget {
 public:
  // Keeps the budget in `folder`/rate-budget; an empty folder, or one that cannot be used, paces
  // this process alone (with a warning). `pid` is the process the calls are recorded for. The
  // clock must outlive the budget.
  shared_budget(const budget_limits& limits, const std::filesystem::path& folder,
                const budget_clock& time = system_budget_clock(), pid_t pid = ::getpid());
  // Calls still in flight are recorded as answered now, so they leave the window on time.
  ~shared_budget();
  shared_budget(const shared_budget&) = delete;
  shared_budget& operator=(const shared_budget&) = delete;

  // Records a call starting now when every window and server wait allows it; otherwise says when
  // to ask again and why. Never waits: while another run holds the lock, the answer is to ask
  // again shortly (wait_reason::budget_busy).
  budget_grant try_start(budget_kind kind);
  // The call with this ticket has its answer (or failed) now.
  void done(std::uint64_t ticket);
  // No API or at-home call of any run starts before `until`.
  void hold_until(clock::time_point until);

  // The at-home window as last read (by try_start or hold_until); reads nothing itself.
  budget_outlook outlook() const;

  // Whether the budget is shared through the state file (false: this process alone).
  bool shared() const;
  // What went wrong with the state file since the last call, each said once.
  std::vector<std::string> take_warnings();

  struct state;

 private:
  std::unique_ptr<state> state_;
};

}  // namespace comicfetch::http
