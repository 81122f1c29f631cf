// Small books made of generated images, shared by the EPUB and PDF writer tests.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "books/book.hpp"
#include "catalogue.hpp"
#include "support/book_check.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace book_samples {

namespace fs = std::filesystem;
using fake_service::image_format;

// Small pages keep the tests fast; the generators still make real, decodable images.
constexpr std::size_t page_bytes = 6000;

// Text as hostile as the service could send (markup, quotes, controls, broken UTF-8, emoji).
inline const std::string hostile =
    "A & B <i>\"x\"</i> 'q' ]]> \x01\x1b[0m \xff\xfe \u65e5\u672c \U0001F600";

inline std::string write_image(const fs::path& file, image_format format, std::uint64_t seed) {
  std::string bytes = fake_service::generate_image(format, page_bytes, seed);
  test_support::write_file(file, bytes);
  return bytes;
}

struct chapter_sample {
  std::string title;
  std::vector<image_format> formats;
};

// A book whose chapters are folders of pages 001.ext, 002.ext, ... as the download leaves them;
// `sources` holds every page's bytes in reading order (the cover first when there is one).
struct book_sample {
  comicfetch::books::book book;
  std::vector<std::string> sources;
};

inline book_sample make_book(const fs::path& root, const std::vector<chapter_sample>& chapters,
                             std::uint64_t seed = 1) {
  book_sample sample;
  comicfetch::books::book& b = sample.book;
  b.id = "a1c7c817-4e59-43b7-9365-09675a149a6f/vol-3";
  b.title = "The Series, Vol. 3";
  b.series = "The Series";
  b.volume_index = 3;
  b.language = "en";
  b.description = "A story about a garden.";
  b.source_url = "https://mangadex.org/title/a1c7c817-4e59-43b7-9365-09675a149a6f";
  b.authors = {"Author One", "Both Hands"};
  b.artists = {"Both Hands", "Artist Two"};
  b.credits = {"Group A", "Group & B"};
  for (std::size_t c = 0; c < chapters.size(); ++c) {
    comicfetch::books::book_chapter chapter;
    chapter.title = chapters[c].title;
    chapter.folder = root / ("chapter " + std::to_string(c + 1));
    for (std::size_t p = 0; p < chapters[c].formats.size(); ++p) {
      const image_format format = chapters[c].formats[p];
      std::string name = std::to_string(p + 1);
      name = std::string(3 - std::min<std::size_t>(3, name.size()), '0') + name + "." +
             fake_service::extension(format);
      const std::string bytes = write_image(chapter.folder / name, format, seed++);
      chapter.pages.push_back({name, bytes.size(), fake_service::sha256_hex(bytes)});
      sample.sources.push_back(bytes);
    }
    b.chapters.push_back(std::move(chapter));
  }
  return sample;
}

// Gives the book a separate series cover, which becomes its first image.
inline void add_cover(book_sample& sample, const fs::path& file, image_format format) {
  sample.sources.insert(sample.sources.begin(), write_image(file, format, 999));
  sample.book.cover = file;
}

// Until destroyed, no file this process writes may grow past `bytes`: the write fails with EFBIG,
// as on a full disk, and unlike a read-only folder this stops root too.
class file_size_limit {
 public:
  explicit file_size_limit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  file_size_limit(const file_size_limit&) = delete;
  file_size_limit& operator=(const file_size_limit&) = delete;
  ~file_size_limit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = nullptr;
};

using test_support::run_tool;

}  // namespace book_samples
