// The default downloader: progress and the summary on standard error.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>

#include "comicfetch/comicfetch.hpp"
#include "http/rate_limiter.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace comicfetch {
namespace {

using std::chrono::steady_clock;

// Service text goes to a terminal: no control bytes (escape sequences) may pass, C1 included.
std::string printable(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const std::size_t length = utf8_sequence(text, at, &c);
    // Invalid bytes and code points that would garble the line each show as one '?'.
    if (length == 0 || unsafe_to_show(c)) {
      out += '?';
    } else {
      out.append(text.substr(at, length));
    }
    at += length == 0 ? 1 : length;
  }
  return out;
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

std::string duration_text(std::chrono::seconds seconds) {
  const auto s = seconds.count();
  std::ostringstream out;
  if (s >= 3600) out << s / 3600 << "h";
  if (s >= 60) out << (s / 60) % 60 << "m";
  out << s % 60 << "s";
  return out.str();
}

std::string chapter_label(const chapter_info& c) {
  std::string label = c.number.empty() ? "Oneshot" : "Ch. " + printable(c.number);
  if (!c.volume.empty()) label = "Vol. " + printable(c.volume) + " " + label;
  if (!c.title.empty()) label += " \"" + printable(c.title) + "\"";
  if (!c.language.empty()) label += " [" + printable(c.language) + "]";
  return label;
}

// Columns of the terminal on standard error.
int terminal_columns() {
  constexpr int usual_columns = 80;
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return usual_columns;
}

class standard_error_downloader final : public downloader {
 public:
  explicit standard_error_downloader(const option& settings)
      : mode_(settings.progress), at_home_(settings.at_home_rate, settings.at_home_window) {
    if (mode_ == progress_mode::automatic) {
      mode_ = ::isatty(STDERR_FILENO) ? progress_mode::bar : progress_mode::lines;
    }
  }

  void album_resolved(const album_info& album) override {
    album_ = album;
    resolved_ = true;
    started_ = steady_clock::now();
    if (mode_ == progress_mode::none) return;
    std::cerr << "comicfetch: " << printable(album.title) << ": " << album.chapters_planned
              << " chapters (" << album.chapters_already_complete << " already complete) into "
              << printable(album.folder.string()) << '\n';
  }

  void chapter_started(const chapter_info& chapter) override { looked_up(chapter); }

  void chapter_done(const chapter_info& chapter, bool complete) override {
    ++chapters_done_;
    looked_up(chapter);
    if (mode_ != progress_mode::lines) return draw(true);
    std::cerr << "comicfetch: " << (complete ? "saved " : "incomplete ") << chapter_label(chapter)
              << " (" << chapter.pages << " pages)\n";
  }

  void page_saved(const chapter_info&, int, std::uint64_t) override {
    ++pages_done_;
    draw(false);
  }

  void page_failed(const chapter_info&, int, const std::string&) override {
    ++pages_done_;
    draw(false);
  }

  void bytes_received(std::uint64_t bytes) override {
    bytes_ += bytes;
    draw(false);
  }

  void waiting(std::chrono::seconds left, const std::string& why) override {
    const bool news = left.count() > 0 && (wait_.count() == 0 || why != wait_why_);
    wait_ = left;
    wait_why_ = why;
    if (mode_ == progress_mode::lines && news) {
      std::cerr << "comicfetch: waiting " << duration_text(left) << ": " << printable(why);
      if (const auto all = time_left(); resolved_ && all) {
        std::cerr << " (about " << duration_text(*all) << " left in all)";
      }
      std::cerr << '\n';
    }
    draw(true);
  }

  void finished(const result& outcome) override {
    if (mode_ == progress_mode::none) return;
    if (drawn_) std::cerr << "\r\x1b[K" << std::flush;
    drawn_ = false;
    // A run stopped before it knew its album has nothing to sum up: its error says it all.
    if (outcome.album.title.empty()) return;
    std::ostringstream out;
    out << "comicfetch: "
        << (!outcome.stopped.empty() ? "STOPPED: "
            : outcome.complete()     ? "done: "
                                     : "INCOMPLETE: ")
        << printable(outcome.album.title) << '\n'
        << "  folder:   " << printable(outcome.album.folder.string()) << '\n'
        << "  chapters: " << outcome.chapters_saved << " saved, "
        << outcome.chapters_already_complete << " already complete, " << outcome.skipped.size()
        << " skipped, " << outcome.failed.size() << " failed\n"
        << "  pages:    " << outcome.pages_saved << " saved, " << size_text(outcome.bytes_saved)
        << " in "
        << duration_text(std::chrono::duration_cast<std::chrono::seconds>(outcome.elapsed)) << '\n';
    for (const auto& s : outcome.skipped) {
      out << "  skipped:  " << chapter_label(s.chapter) << ": " << printable(s.reason) << '\n';
    }
    for (const auto& f : outcome.failed) {
      out << "  failed:   " << chapter_label(f.chapter) << ": " << printable(f.reason) << '\n';
    }
    for (const auto& b : outcome.books_not_made) {
      out << "  not made: " << printable(b.name) << ": " << printable(b.reason) << '\n';
    }
    for (const auto& w : outcome.warnings) out << "  warning:  " << printable(w) << '\n';
    std::string credits;
    for (const auto& c : outcome.credits) credits += (credits.empty() ? "" : "; ") + printable(c);
    out << "  credits:  " << credits << '\n';
    std::cerr << out.str() << std::flush;
  }

 private:
  void looked_up(const chapter_info& chapter) {
    if (!looked_up_.insert(chapter.id).second) return;
    recent_look_ups_.push_back(steady_clock::now());
    if (recent_look_ups_.size() > at_home_.count) recent_look_ups_.pop_front();
  }

  // When the last chapter still to be looked up can be, at at_home_rate per window: the first of
  // them as the window allows, then `count` a window. On a long title this, not the pages, is
  // what takes the time.
  std::chrono::seconds at_home_time_left(steady_clock::time_point now) const {
    const int total_chapters = album_.chapters_planned - album_.chapters_already_complete;
    const auto to_look_up =
        static_cast<long long>(total_chapters) - static_cast<long long>(looked_up_.size());
    if (to_look_up <= 0) return std::chrono::seconds(0);
    std::deque<steady_clock::time_point> times = recent_look_ups_;
    for (long long i = 0; i < to_look_up; ++i) {
      auto at = now;
      if (times.size() >= at_home_.count) {
        at = std::max(now, times.front() + at_home_.length);
        times.pop_front();
      }
      times.push_back(at);
    }
    return std::chrono::ceil<std::chrono::seconds>(times.back() - now);
  }

  // The longest of: the pages at the pace so far, the chapter look-ups the budget still allows,
  // and the wait under way; nullopt while none of them says anything yet.
  std::optional<std::chrono::seconds> time_left() const {
    const auto now = steady_clock::now();
    const int total_pages = std::max(album_.pages_planned, pages_done_);
    const std::chrono::seconds budget = std::max(wait_, at_home_time_left(now));
    if (pages_done_ > 0 && total_pages > pages_done_) {
      const double per_page = std::chrono::duration<double>(now - started_).count() / pages_done_;
      return std::max(budget, std::chrono::seconds(
                                  static_cast<long long>(per_page * (total_pages - pages_done_))));
    }
    if (pages_done_ == 0 && budget.count() == 0) return std::nullopt;
    return budget;
  }

  void draw(bool force) {
    if (mode_ != progress_mode::bar) return;
    const auto now = steady_clock::now();
    if (!force && now - last_draw_ < std::chrono::milliseconds(100)) return;
    if (!resolved_ && wait_.count() == 0 && !drawn_) return;
    last_draw_ = now;
    const double seconds = std::chrono::duration<double>(now - started_).count();
    const double speed = seconds > 0 ? static_cast<double>(bytes_) / seconds : 0;
    const int total_chapters = album_.chapters_planned - album_.chapters_already_complete;
    const int total_pages = std::max(album_.pages_planned, pages_done_);
    constexpr int width = 24;
    const int filled =
        total_pages > 0
            ? static_cast<int>(static_cast<long long>(width) * pages_done_ / total_pages)
            : 0;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(width, '.');
    const auto left_seconds = time_left();
    const std::string left = left_seconds ? duration_text(*left_seconds) : "--";
    std::ostringstream counts;
    counts << "[" << bar << "] chapters " << chapters_done_ << "/" << total_chapters << "  pages "
           << pages_done_ << "/" << total_pages;
    // The first of these that fits the terminal (the last one cut to fit): a wider line would wrap,
    // and "\r" would redraw only its last part.
    std::vector<std::string> lines;
    if (wait_.count() > 0) {
      const std::string waiting = "waiting " + duration_text(wait_) + ": " + printable(wait_why_);
      if (resolved_) {
        // On a narrow terminal the figures come first, and the end of the reason is cut.
        lines = {
            counts.str() + "  " + waiting + "  left " + left, waiting + "; left " + left,
            "waiting " + duration_text(wait_) + ", left " + left + ": " + printable(wait_why_)};
      } else {
        lines = {waiting};
      }
    } else if (resolved_) {
      lines = {counts.str() + "  " + size_text(bytes_) + "  " +
                   size_text(static_cast<std::uint64_t>(speed)) + "/s  left " + left,
               counts.str() + "  left " + left};
    }
    const auto columns = static_cast<std::size_t>(std::max(1, terminal_columns() - 1));
    std::string line;
    for (auto& candidate : lines) {
      line = std::move(candidate);
      if (line.size() <= columns) break;
    }
    if (line.size() > columns) line.resize(columns);
    drawn_ = true;
    std::cerr << "\r" << line << "\x1b[K" << std::flush;
  }

  progress_mode mode_;
  comicfetch::http::window_rule at_home_;
  album_info album_;
  bool resolved_ = false;
  std::set<std::string> looked_up_;                       // chapters whose at-home call is done
  std::deque<steady_clock::time_point> recent_look_ups_;  // the last window's worth of them
  std::chrono::seconds wait_{0};
  std::string wait_why_;
  steady_clock::time_point started_ = steady_clock::now();
  steady_clock::time_point last_draw_{};
  int chapters_done_ = 0;
  int pages_done_ = 0;
  std::uint64_t bytes_ = 0;
  bool drawn_ = false;
};

}  // namespace

std::unique_ptr<downloader> make_default_downloader(const option& settings) {
  return std::make_unique<standard_error_downloader>(settings);
}

std::unique_ptr<downloader> make_default_downloader(progress_mode mode) {
  option settings;
  settings.progress = mode;
  return make_default_downloader(settings);
}

}  // namespace comicfetch
