// A book as one PDF: one page per image at the image's own size (72 dpi: a point per pixel, so a
// viewer's 100% is the image's own pixels), a bookmark per chapter. JPEG pages are embedded byte
// for byte (DCTDecode); PNG pages are decoded and stored losslessly (Flate). GIF and WebP pages
// cannot go into a PDF as they are: such a book is refused with the page named.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "storage/book.hpp"

namespace comicfetch::storage {

// Writes `b` to `target` under a temporary name, synced to the disk, then renamed: `target` only
// ever names a whole book (an older one there stays until the new one is whole). Throws
// error(storage) naming the page or file at fault, before writing anything when a page is a
// format PDF cannot hold; nothing is left behind on failure.
void write_pdf(const book& b, const std::filesystem::path& target);

// Why write_pdf would refuse the book's pages (naming the page and the formats that keep it);
// nullopt when a PDF can hold them. Throws error(storage) when a page cannot be read.
std::optional<std::string> pdf_refusal(const book& b);

}  // namespace comicfetch::storage
