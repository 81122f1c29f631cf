// The default downloader: progress and the summary on standard error.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <set>
#include <sstream>

#include "comicfetch/comicfetch.hpp"

namespace comicfetch {
namespace {

using std::chrono::steady_clock;

// Service text goes to a terminal: no control bytes (escape sequences) may pass, C1 included.
std::string printable(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += '?';
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += '?';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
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

class standard_error_downloader final : public downloader {
 public:
  explicit standard_error_downloader(progress_mode mode) : mode_(mode) {
    if (mode_ == progress_mode::automatic) {
      mode_ = ::isatty(STDERR_FILENO) ? progress_mode::bar : progress_mode::lines;
    }
  }

  void album_resolved(const album_info& album) override {
    album_ = album;
    started_ = steady_clock::now();
    if (mode_ == progress_mode::none) return;
    std::cerr << "comicfetch: " << printable(album.title) << ": " << album.chapters_planned
              << " chapters (" << album.chapters_already_complete << " already complete) into "
              << printable(album.folder.string()) << '\n';
  }

  void chapter_done(const chapter_info& chapter, bool complete) override {
    ++chapters_done_;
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
    for (const auto& w : outcome.warnings) out << "  warning:  " << printable(w) << '\n';
    std::string credits;
    for (const auto& c : outcome.credits) credits += (credits.empty() ? "" : "; ") + printable(c);
    out << "  credits:  " << credits << '\n';
    std::cerr << out.str() << std::flush;
  }

 private:
  void draw(bool force) {
    if (mode_ != progress_mode::bar) return;
    const auto now = steady_clock::now();
    if (!force && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    drawn_ = true;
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
    std::string left = "--";
    if (pages_done_ > 0 && total_pages > pages_done_) {
      const double per_page = seconds / pages_done_;
      left = duration_text(
          std::chrono::seconds(static_cast<long long>(per_page * (total_pages - pages_done_))));
    }
    std::cerr << "\r[" << bar << "] chapters " << chapters_done_ << "/" << total_chapters
              << "  pages " << pages_done_ << "/" << total_pages << "  " << size_text(bytes_)
              << "  " << size_text(static_cast<std::uint64_t>(speed)) << "/s  left " << left
              << "\x1b[K" << std::flush;
  }

  progress_mode mode_;
  album_info album_;
  steady_clock::time_point started_ = steady_clock::now();
  steady_clock::time_point last_draw_{};
  int chapters_done_ = 0;
  int pages_done_ = 0;
  std::uint64_t bytes_ = 0;
  bool drawn_ = false;
};

}  // namespace

std::unique_ptr<downloader> make_default_downloader(progress_mode mode) {
  return std::make_unique<standard_error_downloader>(mode);
}

}  // namespace comicfetch
