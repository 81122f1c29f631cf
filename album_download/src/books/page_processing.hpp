// Pages fitted to a device's screen, for books: scaled down to fit (never up, proportions kept),
// greyscale when asked, written as JPEG (or PNG where that is smaller, as for line art), and
// double-page spreads kept whole, turned or cut in two. One page at a time, each written to disk
// before the next is read, so memory stays flat whatever the book's length. The pages as served
// are only read: the kept chapters stay exactly as the service sent them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "books/book.hpp"
#include "books/device_profile.hpp"
#include "storage/comic_info.hpp"

namespace comicfetch::books {

// How one page is placed.
struct page_shape {
  bool spread = false;         // a landscape page of a portrait series, on a portrait screen
  bool right_to_left = false;  // a split spread's right half is read first, a turned one on top
  bool long_strip = false;     // scrolled: only the width is fitted, the strip keeps its length
};

// Fits `source` into `folder` as `<stem>.jpg` or `<stem>.png` (a split spread as `<stem>a` and
// `<stem>b`, in reading order) and returns what it wrote. Throws undecodable_image when no
// decoder here reads the page, error(storage) when the disk fails.
std::vector<storage::page_entry> fit_page(const std::filesystem::path& source,
                                          const image_header& header, const page_shape& shape,
                                          const device_target& target,
                                          const std::filesystem::path& folder,
                                          const std::string& stem);

// A chapter of the book fitted into `folder` (made if missing): its pages in reading order there.
// Which landscape pages are spreads is judged within the chapter: most of its pages portrait. A
// page no decoder here reads goes in as served, counted in `kept_as_served`.
struct fitted_chapter {
  book_chapter chapter;
  std::size_t kept_as_served = 0;
  std::string first_kept;  // "page 3 of Ch. 0001: why", when one was
};
fitted_chapter fit_chapter(const book_chapter& chapter, book_layout layout,
                           const device_target& target, const std::filesystem::path& folder);

// The series cover fitted as a page (never a spread), as `<folder>/cover.<ext>`; nullopt when it
// cannot be decoded (the book then shows it as served).
std::optional<std::filesystem::path> fit_cover(const std::filesystem::path& cover,
                                               const device_target& target,
                                               const std::filesystem::path& folder);

}  // namespace comicfetch::books
