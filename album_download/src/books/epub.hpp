// A book as one EPUB 3 file for e-readers: one page per image at the image's own size (fixed
// layout), in the title's reading direction with spreads paired in that order, or one scrolled
// strip per chapter for vertical strips. Images go in as they are, never re-encoded; a page whose
// header cannot be read goes in as the service sent it, with a notice readers show in its place.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "books/book.hpp"
#include "storage/files.hpp"

namespace comicfetch::books {

enum class epub_flavour {
  standard,
  // For Kobo's reader (named .kepub.epub): always fixed layout, a page per image even for
  // vertical strips (without spreads), each image in the span that reader keeps its place by.
  kepub,
};

// What a reader of the book should know beyond its pages.
struct epub_notes {
  std::size_t unreadable_pages = 0;  // kept as the service sent them, their header unreadable
  std::string first_unreadable;      // "page 3 of "Ch. 0002"" (empty when none)
};

// Writes `b` to `target` under a temporary name, synced to the disk, then renamed: `target` only
// ever names a whole book (an older one there stays until the new one is whole). Throws
// error(storage) naming the page or file at fault, or error(interrupted) once `stopping` says the
// run is stopping; nothing is left behind on failure.
epub_notes write_epub(const book& b, const std::filesystem::path& target,
                      epub_flavour flavour = epub_flavour::standard,
                      const storage::stop_check& stopping = {});

}  // namespace comicfetch::books
