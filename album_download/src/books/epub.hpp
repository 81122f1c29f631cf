// A book as one EPUB 3 file for e-readers: one page per image at the image's own size (fixed
// layout), turned right to left for Japanese originals, or one scrolled strip per chapter for long
// strips. Images go in as they are, never re-encoded.
#pragma once

#include <filesystem>

#include "books/book.hpp"

namespace comicfetch::books {

// Writes `b` to `target` under a temporary name, synced to the disk, then renamed: `target` only
// ever names a whole book (an older one there stays until the new one is whole). Throws
// error(storage) naming the page or file at fault; nothing is left behind on failure.
void write_epub(const book& b, const std::filesystem::path& target);

}  // namespace comicfetch::books
