// The rate budget every run of a user shares through its state file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "http/shared_budget.hpp"
#include "support/temp_dir.hpp"

namespace {

using comicfetch::http::budget_kind;
using comicfetch::http::budget_limits;
using comicfetch::http::clock;
using comicfetch::http::shared_budget;
using comicfetch::http::wait_reason;
using namespace std::chrono_literals;

// The service's limits: 5 API calls a second, 40 at-home calls a minute.
const budget_limits service_limits{5, 40, 60s};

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
  shared_budget a{service_limits, dir.path()};
  shared_budget b{service_limits, dir.path()};
  ASSERT_TRUE(a.shared());
  const auto t0 = clock::now();

  std::vector<std::uint64_t> a_calls, b_calls;
  for (int i = 0; i < 3; ++i) {
    const auto grant = a.try_start(budget_kind::api, t0);
    ASSERT_TRUE(grant.granted()) << i;
    a_calls.push_back(grant.ticket);
  }
  for (int i = 0; i < 2; ++i) {
    const auto grant = b.try_start(budget_kind::api, t0);
    ASSERT_TRUE(grant.granted()) << i;
    b_calls.push_back(grant.ticket);
  }
  // Five in the window, from two runs: the sixth waits, whoever asks.
  for (auto* budget : {&a, &b}) {
    const auto refused = budget->try_start(budget_kind::api, t0 + 1ms);
    EXPECT_FALSE(refused.granted());
    EXPECT_EQ(refused.reason, wait_reason::api_window);
    EXPECT_TRUE(refused.shared);  // the other run's calls fill it too
  }
  // a's calls are answered; b's are still in flight and hold their places however long ago.
  for (const auto ticket : a_calls) a.done(ticket, t0 + 100ms);
  const auto refused = b.try_start(budget_kind::api, t0 + 200ms);
  EXPECT_FALSE(refused.granted());
  EXPECT_GE(refused.retry_at, t0 + 1100ms);  // a's answers plus a second, no earlier
  EXPECT_LE(refused.retry_at, t0 + 1200ms);
  const auto t_free = t0 + 1200ms;
  a_calls.clear();
  for (auto* budget : {&b, &a, &a}) {
    const auto grant = budget->try_start(budget_kind::api, t_free);
    EXPECT_TRUE(grant.granted());
    (budget == &a ? a_calls : b_calls).push_back(grant.ticket);
  }
  EXPECT_FALSE(b.try_start(budget_kind::api, t_free).granted());  // two of b's still in flight
  for (const auto ticket : a_calls) a.done(ticket, t_free);
  for (const auto ticket : b_calls) b.done(ticket, t_free);

  // At-home calls, a quarter of a second apart (under the API limit), alternating between runs:
  // forty in the minute, then the forty-first waits for the first to leave the minute.
  const auto t1 = t0 + 10s;
  for (int i = 0; i < 40; ++i) {
    auto& budget = i % 2 ? b : a;
    const auto at = t1 + 250ms * i;
    const auto grant = budget.try_start(budget_kind::at_home, at);
    ASSERT_TRUE(grant.granted()) << i;
    budget.done(grant.ticket, at + 10ms);
  }
  const auto last = t1 + 250ms * 40;
  const auto full = b.try_start(budget_kind::at_home, last);
  EXPECT_FALSE(full.granted());
  EXPECT_EQ(full.reason, wait_reason::at_home_window);
  EXPECT_GE(full.retry_at, t1 + 10ms + 60s);
  EXPECT_LE(full.retry_at, t1 + 10ms + 61s);
  // Plain API calls are not held by the at-home window.
  EXPECT_TRUE(b.try_start(budget_kind::api, last).granted());
  EXPECT_TRUE(a.try_start(budget_kind::at_home, full.retry_at + 2ms).granted());
  EXPECT_TRUE(a.take_warnings().empty());
  EXPECT_TRUE(b.take_warnings().empty());
}

// At the highest rate the option allows, the file stays small (calls answered close together are
// one line) and the window stays whole: the call past the limit waits for the first answers to be
// a window old, never less.
TEST(shared_budget, a_fast_run_keeps_the_file_small_and_the_window_whole) {
  test_support::temp_dir dir;
  shared_budget fast{{1000, 100000, 60s}, dir.path()};
  const auto t0 = clock::now();
  for (int i = 0; i < 1000; ++i) {
    const auto at = t0 + std::chrono::microseconds(100 * i);  // all within a tenth of a second
    const auto grant = fast.try_start(i % 3 ? budget_kind::api : budget_kind::at_home, at);
    ASSERT_TRUE(grant.granted()) << i;
    fast.done(grant.ticket, at + 50us);
  }
  const auto refused = fast.try_start(budget_kind::api, t0 + 100ms);
  EXPECT_FALSE(refused.granted());
  EXPECT_GE(refused.retry_at, t0 + 1010ms);         // the first answers plus the window
  EXPECT_LE(refused.retry_at, t0 + 1010ms + 12ms);  // plus at most one step of a hundredth
  EXPECT_LT(std::filesystem::file_size(dir.path() / comicfetch::http::budget_file_name), 4096u);
  // Past the API window, the at-home calls still count against the at-home one.
  shared_budget other{{1000, 334, 60s}, dir.path()};
  const auto at_home = other.try_start(budget_kind::at_home, t0 + 2s);
  EXPECT_FALSE(at_home.granted());
  EXPECT_EQ(at_home.reason, wait_reason::at_home_window);
  EXPECT_TRUE(other.try_start(budget_kind::api, t0 + 2s).granted());
}

// A wait the service asked for holds every run, the next one too, and then lets go.
TEST(shared_budget, a_server_wait_holds_the_next_run) {
  test_support::temp_dir dir;
  const auto t0 = clock::now();
  { shared_budget{service_limits, dir.path()}.hold_until(t0 + 3s, t0); }
  shared_budget next{service_limits, dir.path()};
  for (const auto kind : {budget_kind::api, budget_kind::at_home}) {
    const auto held = next.try_start(kind, t0 + 100ms);
    EXPECT_FALSE(held.granted());
    EXPECT_EQ(held.reason, wait_reason::server_wait);
    EXPECT_GE(held.retry_at, t0 + 3s);
    EXPECT_LE(held.retry_at, t0 + 3s + 2ms);  // milliseconds in the file, rounded up
  }
  EXPECT_TRUE(next.try_start(budget_kind::at_home, t0 + 3s + 2ms).granted());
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
    for (int i = 0; i < 5; ++i)
      granted += killed.try_start(budget_kind::api, clock::now()).granted();
    ::_exit(granted == 5 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  shared_budget next{service_limits, dir.path()};
  const auto t0 = clock::now();
  const auto held = next.try_start(budget_kind::api, t0);
  EXPECT_FALSE(held.granted());  // they may have reached the service a moment ago
  EXPECT_GE(held.retry_at, t0 + 1s);
  EXPECT_LE(held.retry_at, t0 + 1100ms);
  // (Times are kept in whole milliseconds, rounded up.)
  const auto after = next.try_start(budget_kind::api, held.retry_at + 2ms);
  EXPECT_TRUE(after.granted());
  next.done(after.ticket, held.retry_at + 2ms);

  // A live process's call in flight holds its place, until it has been out longer than any
  // request takes to arrive (its process id may belong to another program by then).
  {
    shared_budget alive{service_limits, dir.path(), 1};
    const auto t1 = held.retry_at + 2s;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(alive.try_start(budget_kind::api, t1).granted());
    EXPECT_FALSE(next.try_start(budget_kind::api, t1 + 4min).granted());
    const auto stale = next.try_start(budget_kind::api, t1 + 6min);
    EXPECT_FALSE(stale.granted());
    EXPECT_LE(stale.retry_at, t1 + 6min + 1100ms);
    EXPECT_TRUE(next.try_start(budget_kind::api, stale.retry_at + 2ms).granted());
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
  // A file that reads whole: the header, the lines, the end.
  const auto whole = [](const std::string& lines) {
    return "comicfetch rate budget 1\n" + lines + "end\n";
  };
  const std::vector<bad_state> cases = {
      {"not_ours", "PK\x03\x04 some archive\n"},
      {"binary_zeros", std::string(64, '\0')},
      {"cut_short", "comicfetch rate budget 1\napi 12 ab 1 1700000000000 done 1\n"},
      {"line_cut_short", "comicfetch rate budget 1\napi 12 ab 1 1700000000000 do"},
      {"unknown_kind", whole("page 12 ab 1 1700000000000 done 1\n")},
      {"time_past_any_clock", whole("api 12 ab 1 99999999999999999999 done 1\n")},
      {"time_in_the_year_2603", whole("api 12 ab 1 20000000000000 done 1\n")},
      {"no_calls", whole("api 12 ab 1 1700000000000 done 0\n")},
      {"no_process", whole("api 0 ab 1 1700000000000 flying 1\n")},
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
    shared_budget first{service_limits, dir.path()};
    const auto t0 = clock::now();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(first.try_start(budget_kind::api, t0).granted()) << i;
    const auto warnings = first.take_warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(any_contains(warnings, "could not be read")) << warnings[0];
    EXPECT_TRUE(any_contains(warnings, "started afresh")) << warnings[0];
    EXPECT_TRUE(first.shared());
    // The new file holds the five calls for the next run, and reads cleanly.
    shared_budget second{service_limits, dir.path()};
    EXPECT_FALSE(second.try_start(budget_kind::api, t0).granted());
    EXPECT_TRUE(second.take_warnings().empty());
  }
}

// A run that died between writing a shorter budget and cutting the file to size leaves the end of
// the longer one behind: ignored, and the budget before it holds.
TEST(shared_budget, leftovers_after_the_end_are_ignored) {
  test_support::temp_dir dir;
  const auto in_a_minute = std::chrono::duration_cast<std::chrono::milliseconds>(
      (std::chrono::system_clock::now() + 60s).time_since_epoch());
  test_support::write_file(dir.path() / comicfetch::http::budget_file_name,
                           "comicfetch rate budget 1\nhold " + std::to_string(in_a_minute.count()) +
                               "\nend\n 12 ab 7 1700000000000 done 1\nat-home 12 ab 8 17000");
  shared_budget next{service_limits, dir.path()};
  const auto held = next.try_start(budget_kind::api, clock::now());
  EXPECT_FALSE(held.granted());
  EXPECT_EQ(held.reason, wait_reason::server_wait);
  EXPECT_GT(held.retry_at, clock::now() + 50s);
  EXPECT_TRUE(next.take_warnings().empty());
}

// A state folder that cannot be made or written is no reason to stop: the run paces itself alone
// (still within the limits) and says so.
TEST(shared_budget, unusable_folder_paces_alone) {
  test_support::temp_dir dir;
  test_support::write_file(dir.path() / "a_file", "in the way\n");
  // A folder of someone's files where the state file goes is not ours to remove.
  const auto taken = dir.path() / "taken";
  test_support::write_file(taken / comicfetch::http::budget_file_name / "notes.txt", "mine\n");
  for (const auto& folder : {dir.path() / "a_file" / "state", taken, std::filesystem::path{}}) {
    SCOPED_TRACE(folder.string());
    shared_budget alone{service_limits, folder};
    const auto t0 = clock::now();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(alone.try_start(budget_kind::api, t0).granted()) << i;
    EXPECT_FALSE(alone.try_start(budget_kind::api, t0).granted());
    EXPECT_FALSE(alone.shared());
    const auto warnings = alone.take_warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(any_contains(warnings, "paces itself alone")) << warnings[0];
    EXPECT_TRUE(alone.take_warnings().empty());  // said once
  }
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
