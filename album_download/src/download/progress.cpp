// The default downloader: progress and the summary on standard error.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "comicfetch/comicfetch.hpp"
#include "download/progress.hpp"
#include "download/progress_line.hpp"
#include "http/engine.hpp"
#include "http/rate_limiter.hpp"
#include "text/join.hpp"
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

std::string chapter_label(const chapter_info& c) {
  std::string label = c.number.empty() ? "Oneshot" : "Ch. " + printable(c.number);
  if (!c.volume.empty()) label = "Vol. " + printable(c.volume) + " " + label;
  if (!c.title.empty()) label += " \"" + printable(c.title) + "\"";
  if (!c.language.empty()) label += " [" + printable(c.language) + "]";
  return label;
}

// "Vol. 2 Ch. 10.5", or "Oneshot": enough to find a chapter in a list of them.
std::string short_label(const chapter_info& c) {
  std::string label = c.number.empty() ? "Oneshot" : "Ch. " + printable(c.number);
  return c.volume.empty() ? label : "Vol. " + printable(c.volume) + " " + label;
}

// Chapters named in one summary line, at most: the rest are counted.
constexpr std::size_t most_chapters_in_a_line = 8;

// One line a distinct reason, in the order the reasons first came, naming the chapters it
// concerns: an album's twenty chapters failed for one cause read as one line, not twenty.
template <typename entries>
void by_reason(std::ostream& out, const char* heading, const entries& list) {
  std::vector<std::pair<std::string, std::vector<const chapter_info*>>> reasons;
  for (const auto& entry : list) {
    auto found = std::find_if(reasons.begin(), reasons.end(),
                              [&](const auto& r) { return r.first == entry.reason; });
    if (found == reasons.end()) found = reasons.insert(reasons.end(), {entry.reason, {}});
    found->second.push_back(&entry.chapter);
  }
  for (const auto& [reason, chapters] : reasons) {
    out << heading;
    if (chapters.size() == 1) {
      out << chapter_label(*chapters.front());
    } else {
      for (std::size_t i = 0; i < chapters.size() && i < most_chapters_in_a_line; ++i) {
        out << (i ? ", " : "") << short_label(*chapters[i]);
      }
      if (chapters.size() > most_chapters_in_a_line) {
        out << " and " << chapters.size() - most_chapters_in_a_line << " more";
      }
    }
    out << ": " << printable(reason) << '\n';
  }
}

// Columns of the terminal on standard error, asked at every redraw so a resize shows at once.
int terminal_columns() {
  constexpr int usual_columns = 80;
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return usual_columns;
}

using download::duration_text;
using download::size_text;

// Redrawn no more often than this while pages stream in: often enough to look alive.
constexpr auto least_redraw_interval = std::chrono::milliseconds(100);

// A wait that comes back with the same reason and the same end (within this) is the one already
// told: a transfer that ran for a moment in between does not make it a new wait.
constexpr auto same_wait_within = std::chrono::seconds(1);

class standard_error_downloader final : public downloader, public download::budget_listener {
 public:
  standard_error_downloader(const option& settings, download::progress_terminal terminal)
      : mode_(settings.progress),
        out_(*terminal.out),
        now_(std::move(terminal.now)),
        columns_(std::move(terminal.columns)),
        // The window as the budget keeps it (its margin included), so both count alike.
        look_up_rate_(http::window_rule(settings.at_home_rate, settings.at_home_window).count),
        look_up_window_(http::window_rule(settings.at_home_rate, settings.at_home_window).length),
        started_(now_()),
        estimate_(look_up_rate_, look_up_window_, started_) {
    if (mode_ == progress_mode::automatic) {
      mode_ = terminal.is_terminal ? progress_mode::bar : progress_mode::lines;
    }
  }

  void album_resolved(const album_info& album) override {
    album_ = album;
    resolved_ = true;
    started_ = now_();
    estimate_ = download::time_left_estimate(look_up_rate_, look_up_window_, started_);
    estimate_.planned(album.chapters_planned - album.chapters_already_complete,
                      album.pages_planned);
    if (mode_ == progress_mode::none) return;
    show("comicfetch: " + printable(album.title) + ": " +
         counted(album.chapters_planned, "chapter") + " (" +
         std::to_string(album.chapters_already_complete) + " already complete) into " +
         printable(album.folder.string()) + '\n');
  }

  void chapter_started(const chapter_info& chapter) override { looked_up(chapter); }

  void chapter_done(const chapter_info& chapter, bool complete) override {
    ++chapters_done_;
    looked_up(chapter);
    if (mode_ != progress_mode::lines) return draw(true);
    show("comicfetch: " + std::string{complete ? "saved " : "incomplete "} +
         chapter_label(chapter) + " (" + counted(chapter.pages, "page") + ")\n");
  }

  void page_saved(const chapter_info&, int, std::uint64_t) override { page_done(); }

  void page_failed(const chapter_info&, int, const std::string&) override { page_done(); }

  void bytes_received(std::uint64_t bytes) override {
    bytes_ += bytes;
    draw(false);
  }

  // One line per wait in lines mode: a wait is told again only when its reason or its end
  // changes, not as its time left counts down, nor when it resumes after a moment's break.
  void waiting(std::chrono::seconds left, const std::string& why) override {
    const auto now = now_();
    const auto ends = now + left;
    const bool news =
        left.count() > 0 && (why != told_why_ || ends - told_end_ > same_wait_within ||
                             told_end_ - ends > same_wait_within);
    wait_ = left;
    wait_why_ = why;
    estimate_.waiting(left, now);
    if (news) {
      told_why_ = why;
      told_end_ = ends;
    }
    if (mode_ == progress_mode::lines && news) {
      std::string line = "comicfetch: waiting " + duration_text(left) + ": " + printable(why);
      if (const auto all = estimate_.shown(now); resolved_ && all) {
        line += " (about " + duration_text(*all) + " left in all)";
      }
      show(line + '\n');
    }
    draw(true);
  }

  void budget_seen(const http::budget_outlook& seen) override {
    estimate_.budget_seen(seen.others_at_home, seen.hold);
  }

  void finished(const result& outcome) override {
    if (mode_ == progress_mode::none) return;
    if (drawn_) show("\r\x1b[K");
    drawn_ = false;
    // A run stopped before its plan was made (no album found, the album lock refused) has saved
    // nothing and has nothing to sum up: its error line says it all.
    if (!resolved_) return;
    std::ostringstream out;
    out << "comicfetch: "
        << (outcome.plan_only          ? "plan (nothing fetched): "
            : !outcome.stopped.empty() ? "STOPPED: "
            : outcome.complete()       ? "done: "
                                       : "INCOMPLETE: ")
        << printable(outcome.album.title) << '\n'
        << "  folder:   " << printable(outcome.album.folder.string()) << '\n'
        << "  chapters: " << outcome.chapters_saved << " saved, "
        << outcome.chapters_already_complete << " already complete, " << outcome.skipped.size()
        << " skipped, " << outcome.failed.size() << " failed\n"
        << "  pages:    " << outcome.pages_saved << " saved, " << size_text(outcome.bytes_saved)
        << " in "
        << duration_text(std::chrono::duration_cast<std::chrono::seconds>(outcome.elapsed)) << '\n';
    if (outcome.plan_only) {
      out << "  to fetch: " << counted(outcome.chapters_to_fetch, "chapter") << ", "
          << counted(outcome.album.pages_planned, "page") << '\n';
    }
    by_reason(out, "  skipped:  ", outcome.skipped);
    by_reason(out, "  kept:     ", outcome.kept);
    by_reason(out, "  failed:   ", outcome.failed);
    for (const auto& b : outcome.books_not_made) {
      out << "  not made: " << printable(b.name) << ": " << printable(b.reason) << '\n';
    }
    for (const auto& w : outcome.warnings) out << "  warning:  " << printable(w) << '\n';
    std::string credits;
    for (const auto& c : outcome.credits) credits += (credits.empty() ? "" : "; ") + printable(c);
    out << "  credits:  " << credits << '\n';
    if (!outcome.ledger.empty()) {
      out << "  ledger:   " << printable(outcome.ledger.string()) << '\n';
    }
    show(out.str());
  }

 private:
  // Each message goes out whole, in one write where the stream allows. A write the terminal cut
  // short (a signal arriving mid-write, where its handler does not ask for writes to be
  // restarted) leaves the stream failed, and it would take nothing more: the next message, the
  // summary above all, is not to go with it.
  void show(const std::string& text) {
    out_.clear();
    out_ << text << std::flush;
  }

  void looked_up(const chapter_info& chapter) {
    if (looked_up_.insert(chapter.id).second) estimate_.looked_up(now_());
  }

  void page_done() {
    ++pages_done_;
    estimate_.page_done(now_());
    draw(false);
  }

  void draw(bool force) {
    if (mode_ != progress_mode::bar) return;
    const auto now = now_();
    if (!force && now - last_draw_ < least_redraw_interval) return;
    if (!resolved_ && wait_.count() == 0 && !drawn_) return;
    last_draw_ = now;
    const double seconds = std::chrono::duration<double>(now - started_).count();
    download::progress_figures figures;
    if (resolved_) {
      figures.chapters_done = chapters_done_;
      figures.chapters_total = album_.chapters_planned - album_.chapters_already_complete;
      figures.pages_done = pages_done_;
      figures.pages_total = std::max(album_.pages_planned, pages_done_);
      figures.bytes = bytes_;
      figures.bytes_per_second = seconds > 0 ? static_cast<double>(bytes_) / seconds : 0;
      figures.left = estimate_.shown(now);
    }
    figures.wait = wait_;
    figures.wait_why = printable(wait_why_);
    // The last column stays free: a line that fills it wraps on some terminals, and "\r" would
    // then redraw only its last part.
    const auto columns = static_cast<std::size_t>(std::max(1, columns_() - 1));
    drawn_ = true;
    show("\r" + download::progress_line(figures, columns) + "\x1b[K");
  }

  progress_mode mode_;
  std::ostream& out_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  std::function<int()> columns_;
  std::size_t look_up_rate_;
  std::chrono::steady_clock::duration look_up_window_;
  album_info album_;
  bool resolved_ = false;
  std::set<std::string> looked_up_;  // chapters whose at-home call is done
  std::chrono::seconds wait_{0};
  std::string wait_why_;
  std::string told_why_;  // the last wait told, and when it was to end
  steady_clock::time_point told_end_{};
  steady_clock::time_point started_;
  download::time_left_estimate estimate_;
  steady_clock::time_point last_draw_{};
  int chapters_done_ = 0;
  int pages_done_ = 0;
  std::uint64_t bytes_ = 0;
  bool drawn_ = false;
};

}  // namespace

namespace download {

std::unique_ptr<downloader> make_progress_downloader(const option& settings,
                                                     progress_terminal terminal) {
  return std::make_unique<standard_error_downloader>(settings, std::move(terminal));
}

void connect_progress(http::engine& engine, downloader& hooks) {
  engine.on_wait(
      [&hooks](std::chrono::seconds left, const std::string& why) { hooks.waiting(left, why); });
  if (auto* listener = dynamic_cast<budget_listener*>(&hooks)) {
    engine.on_budget([listener](const http::budget_outlook& seen) { listener->budget_seen(seen); });
  }
}

}  // namespace download

std::unique_ptr<downloader> make_default_downloader(const option& settings) {
  download::progress_terminal terminal;
  terminal.out = &std::cerr;
  terminal.now = [] { return steady_clock::now(); };
  terminal.columns = terminal_columns;
  terminal.is_terminal = ::isatty(STDERR_FILENO) != 0;
  return download::make_progress_downloader(settings, std::move(terminal));
}

std::unique_ptr<downloader> make_default_downloader(progress_mode mode) {
  option settings;
  settings.progress = mode;
  return make_default_downloader(settings);
}

}  // namespace comicfetch
