// A book as one PDF: one page per image at the image's own size (72 dpi: a point per pixel, so a
// viewer's 100% is the image's own pixels), a bookmark per chapter. JPEG pages are embedded byte
// for byte (DCTDecode), and so is the compressed data of plain PNG pages (Flate with PNG
// predictors); PNG pages with transparency or interlacing are decoded and stored losslessly. GIF
// and WebP pages, and JPEGs a PDF reader cannot show (lossless, arithmetic-coded, 12-bit), cannot
// go into a PDF as they are: such a book is refused with the page named.
// The file is written as it goes, a page at a time, so memory stays flat whatever the book's size
// and a book can be begun before its last chapter is in.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "books/book.hpp"

namespace comicfetch::books {

// Writes `b` to `target` under a temporary name, synced to the disk, then renamed: `target` only
// ever names a whole book (an older one there stays until the new one is whole). Throws
// error(storage) naming the page or file at fault, before writing anything when a page is a
// format PDF cannot hold; nothing is left behind on failure.
void write_pdf(const book& b, const std::filesystem::path& target);

// Why write_pdf would refuse the book's pages (naming the page and the formats that keep it);
// nullopt when a PDF can hold them. Throws error(storage) when a page cannot be read.
std::optional<std::string> pdf_refusal(const book& b);

// One PDF written chapter by chapter: the cover and the document's description from `header`
// (its chapters are not read), then each chapter as it is added. Dropped before finish, it leaves
// nothing behind and an older book at `target` untouched. Throws error(storage).
class pdf_writer {
 public:
  pdf_writer(const book& header, const std::filesystem::path& target);
  ~pdf_writer();
  pdf_writer(const pdf_writer&) = delete;
  pdf_writer& operator=(const pdf_writer&) = delete;

  // Writes the chapter's pages with a bookmark on the first; `number` counts chapters from 1 for
  // an untitled one's bookmark. Returns why the PDF cannot hold a page of it, having written none
  // of it, and nullopt once written.
  std::optional<std::string> add_chapter(const book_chapter& chapter, std::size_t number);
  // Ends the document, syncs it and gives it its name. Throws error(other) when no chapter has a
  // page.
  void finish();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace comicfetch::books
