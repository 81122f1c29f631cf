// The one progress line of the bar mode, and the time left it shows: pure functions of what the
// run has done and of a clock, so the display can be checked at any width and any moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace comicfetch::download {

// What the line shows.
struct progress_figures {
  int chapters_done = 0;
  int chapters_total = 0;
  int pages_done = 0;
  int pages_total = 0;
  std::uint64_t bytes = 0;
  double bytes_per_second = 0;
  std::optional<std::chrono::seconds>
      left;                      // nullopt: it cannot be known yet, and the line says so
  std::chrono::seconds wait{0};  // a wait holding the whole run, and why
  std::string wait_why;
};

// The line for a terminal `columns` wide (the caller keeps the last column free, or the cursor
// would wrap). Parts are dropped whole, never cut inside a number, in this order as the width
// shrinks: the bytes and speed, the bar, the pages, the time left; a wait's reason is cut last,
// after its figures. Empty when not even the chapter count fits.
std::string progress_line(const progress_figures& figures, std::size_t columns);

// "1h2m3s", "4m0s", "7s".
std::string duration_text(std::chrono::seconds seconds);
// "512.0 KB", "3.4 MB", "1.25 GB".
std::string size_text(std::uint64_t bytes);

// How long the run still takes, from what it has done so far: first what the at-home budget still
// allows (this run's look-ups to come at the window's pace, after the calls other runs of this
// user made in it, and after a wait in progress), then the page transfers at the rate measured
// while the run was not held (a wait never inflates the pace). During a wait what is shown falls
// by one second a second. Not known (nullopt) while nothing says how long it takes: no page in
// yet and no wait or look-up ahead.
class time_left_estimate {
 public:
  using clock = std::chrono::steady_clock;

  time_left_estimate(std::size_t look_up_rate, clock::duration look_up_window,
                     clock::time_point started);

  void planned(int chapters_to_look_up, int pages_to_fetch);
  void looked_up(clock::time_point at);
  void page_done(clock::time_point at);
  // A wait of `left` from `at` holds the run (0: none, or it is over).
  void waiting(std::chrono::seconds left, clock::time_point at);
  // The at-home budget as last read: other runs' calls in its window (oldest first), and a hold
  // no call may start before ({}: none).
  void budget_seen(std::vector<clock::time_point> others_at_home, clock::time_point hold);

  // What to show at `now`; during a wait never more than the last shown, less the time since.
  std::optional<std::chrono::seconds> shown(clock::time_point now);
  // The estimate itself, as `now` sees it.
  std::optional<clock::duration> left(clock::time_point now) const;

 private:
  clock::duration working_time(clock::time_point now) const;
  // How long until the last look-up to come can start, from `resume` on.
  clock::duration look_ups_left(clock::time_point now, clock::time_point resume) const;

  std::size_t look_up_rate_;
  clock::duration look_up_window_;
  clock::time_point started_;
  int to_look_up_ = 0;
  int pages_total_ = 0;
  int looked_up_ = 0;
  int pages_done_ = 0;
  std::deque<clock::time_point> recent_look_ups_;   // this run's, the last window's worth
  std::vector<clock::time_point> others_look_ups_;  // other runs', as the budget was last read
  clock::time_point hold_{};
  clock::duration waited_{0};  // in waits that are over
  std::optional<clock::time_point> wait_began_;
  clock::time_point wait_ends_{};
  // What was shown last during the wait in progress, and when.
  std::optional<std::pair<clock::duration, clock::time_point>> shown_in_wait_;
};

}  // namespace comicfetch::download
