#include "download/progress_line.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace comicfetch::download {
namespace {

// Cells of the bar: wide enough to move visibly, narrow beside the figures.
constexpr int bar_cells = 24;
// A wait's reason is cut to no fewer columns than this; below that only its figures stay.
constexpr std::size_t least_reason_columns = 12;
constexpr std::string_view cut_mark = "...";

// Columns a UTF-8 text takes: one a code point (the reason is printable text, no wide marks).
std::size_t columns_of(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The first `columns` code points of `text`.
std::string first_columns(std::string_view text, std::size_t columns) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && seen++ == columns) break;
  }
  return std::string{text.substr(0, at)};
}

enum part { bar, chapters, pages, size, left, waiting, reason };

std::string text_of(part which, const progress_figures& f) {
  switch (which) {
    case bar: {
      const int filled =
          f.pages_total > 0
              ? static_cast<int>(static_cast<long long>(bar_cells) * f.pages_done / f.pages_total)
              : 0;
      std::string cells(static_cast<std::size_t>(std::clamp(filled, 0, bar_cells)), '#');
      cells.resize(bar_cells, '.');
      return "[" + cells + "]";
    }
    case chapters:
      return "chapters " + std::to_string(f.chapters_done) + "/" + std::to_string(f.chapters_total);
    case pages:
      return "pages " + std::to_string(f.pages_done) + "/" + std::to_string(f.pages_total);
    case size:
      return size_text(f.bytes) + " " +
             size_text(static_cast<std::uint64_t>(std::max(0.0, f.bytes_per_second))) + "/s";
    case left:
      return f.left ? "left " + duration_text(*f.left) : "time left not known yet";
    case waiting:
      return "waiting " + duration_text(f.wait);
    case reason:
      return f.wait_why;  // joined by its own rule, after a colon
  }
  return {};
}

}  // namespace

std::string duration_text(std::chrono::seconds seconds) {
  const auto s = std::max<long long>(0, seconds.count());
  std::string text;
  if (s >= 3600) text += std::to_string(s / 3600) + "h";
  if (s >= 60) text += std::to_string((s / 60) % 60) + "m";
  return text + std::to_string(s % 60) + "s";
}

std::string size_text(std::uint64_t bytes) {
  char buffer[32];
  if (bytes < 1024 * 1024) {
    std::snprintf(buffer, sizeof buffer, "%.1f KB", static_cast<double>(bytes) / 1024);
  } else if (bytes < 1024ull * 1024 * 1024) {
    std::snprintf(buffer, sizeof buffer, "%.1f MB", static_cast<double>(bytes) / (1024 * 1024));
  } else {
    std::snprintf(buffer, sizeof buffer, "%.2f GB",
                  static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
  }
  return buffer;
}

std::string progress_line(const progress_figures& f, std::size_t columns) {
  const bool held = f.wait.count() > 0;
  const bool known = f.chapters_total > 0 || f.chapters_done > 0;
  // Most complete first; each next one has dropped one more part. A wait's reason is shown
  // whole while any figure can still give way, and only then cut (cut_reason).
  struct choice {
    std::vector<part> parts;
    bool cut_reason = false;
  };
  std::vector<choice> choices;
  if (!known) {
    if (held) choices = {{{waiting, reason}}, {{waiting, reason}, true}, {{waiting}}};
  } else if (held) {
    choices = {{{bar, chapters, pages, left, waiting, reason}},
               {{chapters, pages, left, waiting, reason}},
               {{chapters, left, waiting, reason}},
               {{chapters, left, waiting, reason}, true},
               {{chapters, left, waiting}},
               {{chapters, waiting}},
               {{waiting}}};
  } else {
    choices = {{{bar, chapters, pages, size, left}},
               {{bar, chapters, pages, left}},
               {{chapters, pages, left}},
               {{chapters, left}},
               {{chapters}}};
  }
  for (const auto& [parts, cut_reason] : choices) {
    std::string line;
    bool with_reason = false;
    for (const part p : parts) {
      if (p == reason) {
        with_reason = true;
        continue;
      }
      // The bar leads its counts ("[###...] chapters"); other parts stand two spaces apart.
      if (!line.empty()) line += line.back() == ']' ? " " : "  ";
      line += text_of(p, f);
    }
    if (!with_reason) {
      if (columns_of(line) <= columns) return line;
      continue;
    }
    line += ": ";
    const std::size_t used = columns_of(line);
    if (used + columns_of(f.wait_why) <= columns) return line + f.wait_why;
    if (cut_reason && used + least_reason_columns <= columns) {
      return line + first_columns(f.wait_why, columns - used - cut_mark.size()) +
             std::string{cut_mark};
    }
  }
  return {};
}

time_left_estimate::time_left_estimate(std::size_t look_up_rate, clock::duration look_up_window,
                                       clock::time_point started)
    : look_up_rate_(std::max<std::size_t>(1, look_up_rate)),
      look_up_window_(look_up_window),
      started_(started) {}

void time_left_estimate::planned(int chapters_to_look_up, int pages_to_fetch) {
  to_look_up_ = chapters_to_look_up;
  pages_total_ = pages_to_fetch;
}

void time_left_estimate::looked_up(clock::time_point at) {
  ++looked_up_;
  recent_look_ups_.push_back(at);
  if (recent_look_ups_.size() > look_up_rate_) recent_look_ups_.pop_front();
}

void time_left_estimate::page_done(clock::time_point) {
  ++pages_done_;
  pages_total_ = std::max(pages_total_, pages_done_);
}

void time_left_estimate::waiting(std::chrono::seconds left, clock::time_point at) {
  if (left.count() > 0) {
    if (!wait_began_) wait_began_ = at;
    wait_ends_ = at + left;
    return;
  }
  if (wait_began_) {
    waited_ += at - *wait_began_;
    wait_began_.reset();
  }
  shown_in_wait_.reset();
}

void time_left_estimate::budget_seen(std::vector<clock::time_point> others_at_home,
                                     clock::time_point hold) {
  others_look_ups_ = std::move(others_at_home);
  hold_ = hold;
}

time_left_estimate::clock::duration time_left_estimate::working_time(clock::time_point now) const {
  auto working = now - started_ - waited_;
  if (wait_began_) working -= now - *wait_began_;
  return std::max(clock::duration::zero(), working);
}

// When the last chapter still to be looked up can be: each look-up goes once the one
// `look_up_rate_` places before it (this run's or another's) has left the window.
time_left_estimate::clock::duration time_left_estimate::look_ups_left(
    clock::time_point now, clock::time_point resume) const {
  const long long to_come = static_cast<long long>(to_look_up_) - looked_up_;
  if (to_come <= 0) return clock::duration::zero();
  std::vector<clock::time_point> all{recent_look_ups_.begin(), recent_look_ups_.end()};
  all.insert(all.end(), others_look_ups_.begin(), others_look_ups_.end());
  std::sort(all.begin(), all.end());
  // Only the last window's worth bounds what comes next.
  std::deque<clock::time_point> times{
      all.end() - static_cast<std::ptrdiff_t>(std::min(all.size(), look_up_rate_)), all.end()};
  clock::time_point last = resume;
  for (long long i = 0; i < to_come; ++i) {
    last = resume;
    if (times.size() >= look_up_rate_) {
      last = std::max(resume, times.front() + look_up_window_);
      times.pop_front();
    }
    times.push_back(last);
  }
  return last - now;
}

std::optional<time_left_estimate::clock::duration> time_left_estimate::left(
    clock::time_point now) const {
  const clock::duration wait_rest =
      wait_began_ ? std::max(clock::duration::zero(), wait_ends_ - now) : clock::duration::zero();
  // No call starts before the wait in progress, or a hold the service asked for, is over.
  const auto resume = std::max({now, now + wait_rest, hold_});
  const clock::duration look_ups = look_ups_left(now, resume);
  const long long to_come = static_cast<long long>(to_look_up_) - looked_up_;
  clock::duration pages_rest = clock::duration::zero();
  clock::duration last_chapter = clock::duration::zero();
  if (pages_done_ > 0) {
    const auto per_page = working_time(now) / pages_done_;
    pages_rest = per_page * std::max(0, pages_total_ - pages_done_);
    // The pages of the last chapter looked up come after its look-up.
    if (to_come > 0 && to_look_up_ > 0) last_chapter = per_page * (pages_total_ / to_look_up_);
  } else if (wait_rest == clock::duration::zero() && look_ups == clock::duration::zero() &&
             resume == now) {
    return std::nullopt;
  }
  return std::max({look_ups + last_chapter, wait_rest + pages_rest, resume - now});
}

std::optional<std::chrono::seconds> time_left_estimate::shown(clock::time_point now) {
  auto estimate = left(now);
  if (!estimate) return std::nullopt;
  if (wait_began_) {
    if (shown_in_wait_) {
      const auto& [last, at] = *shown_in_wait_;
      estimate = std::min(*estimate, last - (now - at));
    }
    const auto wait_rest = std::max(clock::duration::zero(), wait_ends_ - now);
    estimate = std::max(*estimate, wait_rest);
    shown_in_wait_ = {*estimate, now};
  }
  return std::chrono::ceil<std::chrono::seconds>(*estimate);
}

}  // namespace comicfetch::download
