// The rate budget every run of a user shares through its state file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "http/shared_budget.hpp"
#include "support/temp_dir.hpp"

namespace {

using comicfetch::http::budget_clock;
using comicfetch::http::budget_kind;
using comicfetch::http::budget_limits;
using comicfetch::http::clock;
using comicfetch::http::shared_budget;
using comicfetch::http::wait_reason;
using namespace std::chrono_literals;

// The service's limits: 5 API calls a second, 40 at-home calls a minute.
const budget_limits service_limits{5, 40, 60s};

// Clocks the test moves by hand; they start as the machine's, on this boot.
struct stepped_clock final : budget_clock {
  clock::time_point steady = clock::now();
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();
  std::string boot = comicfetch::http::system_budget_clock().boot_id();
  clock::time_point now() const override { return steady; }
  std::chrono::system_clock::time_point wall_now() const override { return wall; }
  std::string boot_id() const override { return boot; }
  // Both clocks move on together to `t`; returns *this to chain a call after it.
  stepped_clock& at(clock::time_point t) {
    wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(t - steady);
    steady = t;
    return *this;
  }
};

std::int64_t monotonic_ms(clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The state file's second line: the boot, and when it was written on both clocks.
std::string boot_line(const stepped_clock& time) {
  const auto wall =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.wall.time_since_epoch());
  return "boot " + time.boot + " " + std::to_string(monotonic_ms(time.steady)) + " " +
         std::to_string(wall.count()) + "\n";
}

bool any_contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// Two budget objects on one file (as two runs would have) draw on one budget: what one takes,
// the other cannot, and the windows free up as the calls' answers leave them.
TEST(shared_budget, two_budgets_on_one_file_are_one_budget) {
  test_support::temp_dir dir;
  stepped_clock time;
  shared_budget a{service_limits, dir.path(), time};
  shared_budget b{service_limits, dir.path(), time};
  ASSERT_TRUE(a.shared());
  const auto t0 = time.steady;

  std::vector<std::uint64_t> a_calls, b_calls;
  for (int i = 0; i < 3; ++i) {
    const auto grant = (time.at(t0), a.try_start(budget_kind::api));
    ASSERT_TRUE(grant.granted()) << i;
    a_calls.push_back(grant.ticket);
  }
  for (int i = 0; i < 2; ++i) {
    const auto grant = (time.at(t0), b.try_start(budget_kind::api));
    ASSERT_TRUE(grant.granted()) << i;
    b_calls.push_back(grant.ticket);
  }
  // Five in the window, from two runs: the sixth waits, whoever asks.
  for (auto* budget : {&a, &b}) {
    const auto refused = (time.at(t0 + 1ms), budget->try_start(budget_kind::api));
    EXPECT_FALSE(refused.granted());
    EXPECT_EQ(refused.reason, wait_reason::api_window);
    EXPECT_TRUE(refused.shared);  // the other run's calls fill it too
  }
  // a's calls are answered; b's are still in flight and hold their places however long ago.
  for (const auto ticket : a_calls) (time.at(t0 + 100ms), a.done(ticket));
  const auto refused = (time.at(t0 + 200ms), b.try_start(budget_kind::api));
  EXPECT_FALSE(refused.granted());
  EXPECT_GE(refused.retry_at, t0 + 1100ms);  // a's answers plus a second, no earlier
  EXPECT_LE(refused.retry_at, t0 + 1200ms);
  const auto t_free = t0 + 1200ms;
  a_calls.clear();
  for (auto* budget : {&b, &a, &a}) {
    const auto grant = (time.at(t_free), budget->try_start(budget_kind::api));
    EXPECT_TRUE(grant.granted());
    (budget == &a ? a_calls : b_calls).push_back(grant.ticket);
  }
  EXPECT_FALSE(
      (time.at(t_free), b.try_start(budget_kind::api)).granted());  // two of b's still in flight
  for (const auto ticket : a_calls) (time.at(t_free), a.done(ticket));
  for (const auto ticket : b_calls) (time.at(t_free), b.done(ticket));

  // At-home calls, a quarter of a second apart (under the API limit), alternating between runs:
  // forty in the minute, then the forty-first waits for the first to leave the minute.
  const auto t1 = t0 + 10s;
  for (int i = 0; i < 40; ++i) {
    auto& budget = i % 2 ? b : a;
    const auto at = t1 + 250ms * i;
    const auto grant = (time.at(at), budget.try_start(budget_kind::at_home));
    ASSERT_TRUE(grant.granted()) << i;
    (time.at(at + 10ms), budget.done(grant.ticket));
  }
  const auto last = t1 + 250ms * 40;
  const auto full = (time.at(last), b.try_start(budget_kind::at_home));
  EXPECT_FALSE(full.granted());
  EXPECT_EQ(full.reason, wait_reason::at_home_window);
  EXPECT_GE(full.retry_at, t1 + 10ms + 60s);
  EXPECT_LE(full.retry_at, t1 + 10ms + 61s);
  // Plain API calls are not held by the at-home window.
  EXPECT_TRUE((time.at(last), b.try_start(budget_kind::api)).granted());
  EXPECT_TRUE((time.at(full.retry_at + 2ms), a.try_start(budget_kind::at_home)).granted());
  EXPECT_TRUE(a.take_warnings().empty());
  EXPECT_TRUE(b.take_warnings().empty());
}

// At the highest rate the option allows, the file stays small (calls answered close together are
// one line) and the window stays whole: the call past the limit waits for the first answers to be
// a window old, never less.
TEST(shared_budget, a_fast_run_keeps_the_file_small_and_the_window_whole) {
  test_support::temp_dir dir;
  stepped_clock time;
  shared_budget fast{{1000, 100000, 60s}, dir.path(), time};
  const auto t0 = time.steady;
  for (int i = 0; i < 1000; ++i) {
    const auto at = t0 + std::chrono::microseconds(100 * i);  // all within a tenth of a second
    const auto grant =
        (time.at(at), fast.try_start(i % 3 ? budget_kind::api : budget_kind::at_home));
    ASSERT_TRUE(grant.granted()) << i;
    (time.at(at + 50us), fast.done(grant.ticket));
  }
  const auto refused = (time.at(t0 + 100ms), fast.try_start(budget_kind::api));
  EXPECT_FALSE(refused.granted());
  EXPECT_GE(refused.retry_at, t0 + 1010ms);         // the first answers plus the window
  EXPECT_LE(refused.retry_at, t0 + 1010ms + 12ms);  // plus at most one step of a hundredth
  EXPECT_LT(std::filesystem::file_size(dir.path() / comicfetch::http::budget_file_name), 4096u);
  // Past the API window, the at-home calls still count against the at-home one.
  shared_budget other{{1000, 334, 60s}, dir.path(), time};
  const auto at_home = (time.at(t0 + 2s), other.try_start(budget_kind::at_home));
  EXPECT_FALSE(at_home.granted());
  EXPECT_EQ(at_home.reason, wait_reason::at_home_window);
  EXPECT_TRUE((time.at(t0 + 2s), other.try_start(budget_kind::api)).granted());
}

// A wait the service asked for holds every run, the next one too, and then lets go.
TEST(shared_budget, a_server_wait_holds_the_next_run) {
  test_support::temp_dir dir;
  stepped_clock time;
  const auto t0 = time.steady;
  { shared_budget{service_limits, dir.path(), time}.hold_until(t0 + 3s); }
  shared_budget next{service_limits, dir.path(), time};
  for (const auto kind : {budget_kind::api, budget_kind::at_home}) {
    const auto held = (time.at(t0 + 100ms), next.try_start(kind));
    EXPECT_FALSE(held.granted());
    EXPECT_EQ(held.reason, wait_reason::server_wait);
    EXPECT_GE(held.retry_at, t0 + 3s);
    EXPECT_LE(held.retry_at, t0 + 3s + 2ms);  // milliseconds in the file, rounded up
  }
  EXPECT_TRUE((time.at(t0 + 3s + 2ms), next.try_start(budget_kind::at_home)).granted());
}

// A run killed mid-call never says its answers came: its calls leave the window one window after
// they are found orphaned, never later; so does a call "in flight" far longer than any request.
TEST(shared_budget, calls_left_in_flight_expire) {
  test_support::temp_dir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Five calls started, then the process dies without a word (no destructors).
    shared_budget killed{service_limits, dir.path()};
    int granted = 0;
    for (int i = 0; i < 5; ++i) granted += killed.try_start(budget_kind::api).granted();
    ::_exit(granted == 5 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  stepped_clock time;  // from now, after the killed run's calls
  shared_budget next{service_limits, dir.path(), time};
  const auto t0 = time.steady;
  const auto held = (time.at(t0), next.try_start(budget_kind::api));
  EXPECT_FALSE(held.granted());  // they may have reached the service a moment ago
  EXPECT_GE(held.retry_at, t0 + 1s);
  EXPECT_LE(held.retry_at, t0 + 1100ms);
  // (Times are kept in whole milliseconds, rounded up.)
  const auto after = (time.at(held.retry_at + 2ms), next.try_start(budget_kind::api));
  EXPECT_TRUE(after.granted());
  (time.at(held.retry_at + 2ms), next.done(after.ticket));

  // A live process's call in flight holds its place, until it has been out longer than any
  // request takes to arrive (its process id may belong to another program by then).
  {
    shared_budget alive{service_limits, dir.path(), time, 1};
    const auto t1 = held.retry_at + 2s;
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE((time.at(t1), alive.try_start(budget_kind::api)).granted());
    EXPECT_FALSE((time.at(t1 + 4min), next.try_start(budget_kind::api)).granted());
    const auto stale = (time.at(t1 + 6min), next.try_start(budget_kind::api));
    EXPECT_FALSE(stale.granted());
    EXPECT_LE(stale.retry_at, t1 + 6min + 1100ms);
    EXPECT_TRUE((time.at(stale.retry_at + 2ms), next.try_start(budget_kind::api)).granted());
  }
}

// Whatever sits in the state file's place, the run goes on: the file is started afresh, with a
// warning, and works for the next run.
TEST(shared_budget, unreadable_state_is_replaced) {
  struct bad_state {
    const char* name;
    std::string content;
    bool folder = false;  // an empty folder in the file's place
  };
  stepped_clock time;
  const std::string header = "comicfetch rate budget 2\n";
  // A file that reads whole: the header, the boot, the lines, the end.
  const auto whole = [&](const std::string& lines) {
    return header + boot_line(time) + lines + "end\n";
  };
  const std::vector<bad_state> cases = {
      {"not_ours", "PK\x03\x04 some archive\n"},
      {"binary_zeros", std::string(64, '\0')},
      {"cut_short", header + boot_line(time) + "api 12 ab 1 1000 done 1\n"},
      {"line_cut_short", header + boot_line(time) + "api 12 ab 1 1000 do"},
      {"no_boot", header + "api 12 ab 1 1000 done 1\nend\n"},
      {"boot_without_times", header + "boot " + time.boot + "\nend\n"},
      {"unknown_kind", whole("page 12 ab 1 1000 done 1\n")},
      {"time_past_any_clock", whole("api 12 ab 1 99999999999999999999 done 1\n")},
      {"time_past_a_century_of_uptime", whole("api 12 ab 1 20000000000000 done 1\n")},
      {"no_calls", whole("api 12 ab 1 1000 done 0\n")},
      {"no_process", whole("api 0 ab 1 1000 flying 1\n")},
      {"hold_not_a_time", whole("hold soon\n")},
      {"a_folder", "", true},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.name);
    test_support::temp_dir dir;
    const auto file = dir.path() / comicfetch::http::budget_file_name;
    if (bad.folder) {
      std::filesystem::create_directories(file);
    } else {
      test_support::write_file(file, bad.content);
    }
    shared_budget first{service_limits, dir.path(), time};
    const auto t0 = time.steady;
    for (int i = 0; i < 5; ++i)
      EXPECT_TRUE((time.at(t0), first.try_start(budget_kind::api)).granted()) << i;
    const auto warnings = first.take_warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(any_contains(warnings, "could not be read")) << warnings[0];
    EXPECT_TRUE(any_contains(warnings, "started afresh")) << warnings[0];
    EXPECT_TRUE(first.shared());
    // The new file holds the five calls for the next run, and reads cleanly.
    shared_budget second{service_limits, dir.path(), time};
    EXPECT_FALSE((time.at(t0), second.try_start(budget_kind::api)).granted());
    EXPECT_TRUE(second.take_warnings().empty());
  }
}

// A run that died between writing a shorter budget and cutting the file to size leaves the end of
// the longer one behind: ignored, and the budget before it holds.
TEST(shared_budget, leftovers_after_the_end_are_ignored) {
  test_support::temp_dir dir;
  stepped_clock time;
  test_support::write_file(dir.path() / comicfetch::http::budget_file_name,
                           "comicfetch rate budget 2\n" + boot_line(time) + "hold " +
                               std::to_string(monotonic_ms(time.steady + 60s)) +
                               "\nend\n 12 ab 7 1700000000000 done 1\nat-home 12 ab 8 17000");
  shared_budget next{service_limits, dir.path(), time};
  const auto held = next.try_start(budget_kind::api);
  EXPECT_FALSE(held.granted());
  EXPECT_EQ(held.reason, wait_reason::server_wait);
  EXPECT_GT(held.retry_at, time.steady + 50s);
  EXPECT_TRUE(next.take_warnings().empty());
}

// A state folder that cannot be made or written is no reason to stop: the run paces itself alone
// (still within the limits) and says so.
TEST(shared_budget, unusable_folder_paces_alone) {
  test_support::temp_dir dir;
  stepped_clock time;
  test_support::write_file(dir.path() / "a_file", "in the way\n");
  // A folder of someone's files where the state file goes is not ours to remove.
  const auto taken = dir.path() / "taken";
  test_support::write_file(taken / comicfetch::http::budget_file_name / "notes.txt", "mine\n");
  for (const auto& folder : {dir.path() / "a_file" / "state", taken, std::filesystem::path{}}) {
    SCOPED_TRACE(folder.string());
    shared_budget alone{service_limits, folder, time};
    const auto t0 = time.steady;
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE((time.at(t0), alone.try_start(budget_kind::api)).granted()) << i;
    EXPECT_FALSE((time.at(t0), alone.try_start(budget_kind::api)).granted());
    EXPECT_FALSE(alone.shared());
    const auto warnings = alone.take_warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(any_contains(warnings, "paces itself alone")) << warnings[0];
    EXPECT_TRUE(alone.take_warnings().empty());  // said once
  }
}

// The wall clock may step either way while runs share the budget: the windows and the service's
// wait last as long as they should by the monotonic clock, whatever the wall clock says.
TEST(shared_budget, a_wall_clock_step_neither_frees_nor_blocks) {
  using wall_step = std::chrono::system_clock::duration;
  for (const auto step : {wall_step{1h}, wall_step{-1h}}) {
    SCOPED_TRACE(step > wall_step{0} ? "forward" : "backward");
    test_support::temp_dir dir;
    stepped_clock time;
    const auto t0 = time.steady;
    shared_budget a{service_limits, dir.path(), time};
    for (int i = 0; i < 5; ++i) {
      const auto grant = a.try_start(budget_kind::api);
      ASSERT_TRUE(grant.granted()) << i;
      a.done(grant.ticket);
    }
    time.wall += step;
    shared_budget b{service_limits, dir.path(), time};  // another run, after the step
    const auto full = (time.at(t0 + 100ms), b.try_start(budget_kind::api));
    EXPECT_FALSE(full.granted());
    EXPECT_EQ(full.reason, wait_reason::api_window);
    EXPECT_GE(full.retry_at, t0 + 1s);
    EXPECT_LE(full.retry_at, t0 + 1s + 40ms);  // the window's margin, a step, rounding
    EXPECT_TRUE((time.at(full.retry_at), b.try_start(budget_kind::api)).granted());

    const auto t1 = t0 + 2s;
    (time.at(t1), a.hold_until(t1 + 3s));
    time.wall += step;
    const auto held = (time.at(t1 + 100ms), b.try_start(budget_kind::at_home));
    EXPECT_FALSE(held.granted());
    EXPECT_EQ(held.reason, wait_reason::server_wait);
    EXPECT_GE(held.retry_at, t1 + 3s);
    EXPECT_LE(held.retry_at, t1 + 3s + 2ms);
    EXPECT_TRUE((time.at(held.retry_at), b.try_start(budget_kind::at_home)).granted());
    EXPECT_TRUE(a.take_warnings().empty());
    EXPECT_TRUE(b.take_warnings().empty());
  }
}

// A reboot starts the monotonic clock again: the budget's times are carried over by the wall
// time that passed since the file was written, and a wall clock behind that moment counts as no
// time passed, so nothing leaves its window early and nothing waits past its time plus the gap.
TEST(shared_budget, a_reboot_carries_the_budget_over_by_the_wall_clock) {
  struct reboot_case {
    const char* name;
    std::chrono::system_clock::duration wall_passed;
    clock::duration hold_left;     // of the 30 s the service asked for
    clock::duration at_home_left;  // of the minute (and its margin) the 40 calls fill
  };
  const std::vector<reboot_case> cases = {
      {"ten_seconds_later", 10s, 20s, 50s},
      {"wall_clock_behind", -1h, 30s, 60s},
      {"two_minutes_later", 120s, 0s, 0s},
  };
  const budget_limits fast_api{1000, 40, 60s};
  for (const auto& c : cases) {
    for (const bool hold : {true, false}) {
      SCOPED_TRACE(std::string{c.name} + (hold ? ", a hold" : ", a full window"));
      test_support::temp_dir dir;
      stepped_clock time;
      {
        shared_budget before{fast_api, dir.path(), time};
        if (hold) {
          before.hold_until(time.steady + 30s);
        } else {
          for (int i = 0; i < 40; ++i) {
            const auto grant = before.try_start(budget_kind::at_home);
            ASSERT_TRUE(grant.granted()) << i;
            before.done(grant.ticket);
          }
        }
      }
      time.boot = "another-boot";
      time.steady = clock::time_point{} + 45s;  // the new boot's uptime
      time.wall += c.wall_passed;
      const auto r0 = time.steady;
      shared_budget after{fast_api, dir.path(), time};
      const auto left = hold ? c.hold_left : c.at_home_left;
      auto grant = after.try_start(budget_kind::at_home);
      if (left > 0s) {
        EXPECT_FALSE(grant.granted());
        EXPECT_EQ(grant.reason, hold ? wait_reason::server_wait : wait_reason::at_home_window);
        EXPECT_GE(grant.retry_at, r0 + left);
        EXPECT_LE(grant.retry_at, r0 + left + 1s);  // the window's margin, rounding
        grant = (time.at(grant.retry_at), after.try_start(budget_kind::at_home));
      }
      EXPECT_TRUE(grant.granted());
      EXPECT_TRUE(after.take_warnings().empty());
    }
  }
}

// Owns a descriptor the test opens.
struct test_fd {
  int fd;
  ~test_fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Anyone who may write the state folder could plant a file there, such as a hold that stops every
// run: a file that is not ours, or that has a second name, is neither read nor written, and the
// run paces itself alone and says so. The folder the budget makes is ours alone.
TEST(shared_budget, a_planted_state_file_is_refused) {
  struct planted_case {
    const char* name;
    bool another_user;  // else a second name
    const char* why;
  };
  const std::vector<planted_case> cases = {
      {"hard_linked", false, "more than one name"},
      {"another_users", true, "belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only root can give a file away.
    if (c.another_user && ::geteuid() != 0) continue;
    test_support::temp_dir dir;
    stepped_clock time;
    const auto folder = dir.path() / "state" / "comicfetch";
    const auto file = folder / comicfetch::http::budget_file_name;
    const std::string planted = "comicfetch rate budget 2\n" + boot_line(time) + "hold " +
                                std::to_string(monotonic_ms(time.steady + 5min)) + "\nend\n";
    test_support::write_file(file, planted);
    if (c.another_user) {
      ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);  // nobody
    } else {
      std::filesystem::create_hard_link(file, dir.path() / "second-name");
    }
    shared_budget run{service_limits, folder, time};
    EXPECT_TRUE(run.try_start(budget_kind::api).granted());  // the planted hold is not read
    EXPECT_FALSE(run.shared());
    const auto warnings = run.take_warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(any_contains(warnings, c.why)) << warnings[0];
    EXPECT_TRUE(any_contains(warnings, "paces itself alone")) << warnings[0];
    EXPECT_EQ(test_support::read_file(file), planted);  // nor written
  }

  test_support::temp_dir dir;
  stepped_clock time;
  const auto folder = dir.path() / "state" / "comicfetch";
  shared_budget fresh{service_limits, folder, time};
  EXPECT_TRUE(fresh.try_start(budget_kind::api).granted());
  EXPECT_TRUE(fresh.shared());
  struct stat about {};
  ASSERT_EQ(::stat(folder.c_str(), &about), 0);
  EXPECT_EQ(about.st_mode & 07777, 0700u);
}

// Another run holding the lock never stops this one's network loop: the answer is to ask again
// shortly, what could not be written is written at the next look with its own time, and a lock
// held for seconds (a stopped process) leaves this run pacing itself alone.
TEST(shared_budget, a_busy_lock_is_never_waited_for) {
  test_support::temp_dir dir;
  stepped_clock time;
  const auto t0 = time.steady;
  shared_budget a{service_limits, dir.path(), time};
  const auto first = a.try_start(budget_kind::api);
  ASSERT_TRUE(first.granted());
  // Another run takes the lock through a descriptor of its own, as another process would.
  const test_fd other{::open((dir.path() / comicfetch::http::budget_file_name).c_str(), O_RDWR)};
  ASSERT_GE(other.fd, 0);
  ASSERT_EQ(::flock(other.fd, LOCK_EX | LOCK_NB), 0);

  (time.at(t0 + 100ms), a.done(first.ticket));
  const auto busy = (time.at(t0 + 150ms), a.try_start(budget_kind::api));
  EXPECT_FALSE(busy.granted());
  EXPECT_EQ(busy.reason, wait_reason::budget_busy);
  EXPECT_GT(busy.retry_at, t0 + 150ms);
  EXPECT_LE(busy.retry_at, t0 + 250ms);
  EXPECT_TRUE(a.shared());

  ASSERT_EQ(::flock(other.fd, LOCK_UN), 0);
  ASSERT_TRUE((time.at(busy.retry_at), a.try_start(budget_kind::api)).granted());
  // Another run sees the first call answered at t0 + 100 ms (the second is in flight): with
  // three calls of its own the window is full until the first answer is a second old.
  shared_budget b{service_limits, dir.path(), time};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.try_start(budget_kind::api).granted()) << i;
  const auto full = b.try_start(budget_kind::api);
  EXPECT_FALSE(full.granted());
  EXPECT_EQ(full.reason, wait_reason::api_window);
  EXPECT_GE(full.retry_at, t0 + 1100ms);
  EXPECT_LE(full.retry_at, t0 + 1140ms);

  ASSERT_EQ(::flock(other.fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ((time.at(t0 + 300ms), a.try_start(budget_kind::api)).reason, wait_reason::budget_busy);
  EXPECT_NE((time.at(t0 + 2400ms), a.try_start(budget_kind::api)).reason, wait_reason::budget_busy);
  EXPECT_FALSE(a.shared());
  const auto warnings = a.take_warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(any_contains(warnings, "held its lock for over 2 seconds")) << warnings[0];
  ASSERT_EQ(::flock(other.fd, LOCK_UN), 0);  // b's last look need not wait it out
}

// Where the state file lives, from the environment.
TEST(shared_budget, state_folder_follows_the_environment) {
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* name : {"XDG_STATE_HOME", "HOME"}) {
    if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
  }
  struct environment_case {
    const char* xdg;  // nullptr: unset
    const char* home;
    std::filesystem::path expected;
  };
  const std::vector<environment_case> cases = {
      {"/state", "/home/reader", "/state/comicfetch"},
      {nullptr, "/home/reader", "/home/reader/.local/state/comicfetch"},
      {"relative/state", "/home/reader", "/home/reader/.local/state/comicfetch"},
      {"", "/home/reader", "/home/reader/.local/state/comicfetch"},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    for (const char* name : {"XDG_STATE_HOME", "HOME"}) ::unsetenv(name);
    if (c.xdg != nullptr) ::setenv("XDG_STATE_HOME", c.xdg, 1);
    if (c.home != nullptr) ::setenv("HOME", c.home, 1);
    EXPECT_EQ(comicfetch::http::default_state_folder(), c.expected)
        << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
  for (const char* name : {"XDG_STATE_HOME", "HOME"}) ::unsetenv(name);
  for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace
