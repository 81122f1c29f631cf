// The one progress line of the bar mode, and the time left it shows: pure functions of what the
// run has done and of a clock, so the display can be checked at any width and any moment.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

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

// How long the run still takes, from what it has done so far. The page transfers are timed only
// while the run is not held by a wait, so a wait never inflates the pace; during a wait the time
// left falls by one second a second. The chapter look-ups the service's window still allows
// (`look_up_rate` a `look_up_window`) bound it from below: on a long title they take the time.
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

  // nullopt while nothing says how long it takes: no page in yet and no wait or look-up ahead.
  std::optional<std::chrono::seconds> left(clock::time_point now) const;

 private:
  clock::duration working_time(clock::time_point now) const;
  clock::duration look_ups_left(clock::time_point now) const;

  std::size_t look_up_rate_;
  clock::duration look_up_window_;
  clock::time_point started_;
  int to_look_up_ = 0;
  int pages_total_ = 0;
  int looked_up_ = 0;
  int pages_done_ = 0;
  std::deque<clock::time_point> recent_look_ups_;  // the last window's worth
  clock::duration waited_{0};                      // in waits that are over
  std::optional<clock::time_point> wait_began_;
  clock::time_point wait_ends_{};
};

}  // namespace comicfetch::download
