// A book as one PDF: one page per image at the image's own size (72 dpi: a point per pixel, so a
// viewer's 100% is the image's own pixels), a bookmark per chapter. JPEG pages are embedded byte
// for byte (DCTDecode), and so is the compressed data of plain PNG pages (Flate with PNG
// predictors); PNG pages with transparency or interlacing are decoded and stored losslessly. GIF
// and WebP pages, and JPEGs a PDF reader cannot show (arithmetic-coded, say), are decoded and their
// pixels stored losslessly (Flate, with a soft mask for transparency; an animation's first frame).
// A page that cannot be decoded at all (a 12-bit or lossless JPEG) refuses the book, page named.
// The file is written as it goes, a page at a time, so memory stays flat whatever the book's size
// and a book can be begun before its last chapter is in.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "books/book.hpp"
#include "storage/files.hpp"

namespace comicfetch::books {

// Writes `b` to `target` under a temporary name, synced to the disk, then renamed: `target` only
// ever names a whole book (an older one there stays until the new one is whole). Throws
// error(unmakeable_book) naming the page when a PDF cannot hold it, error(storage) when the disk
// fails; nothing is left behind on failure.
void write_pdf(const book& b, const std::filesystem::path& target);

// One PDF written chapter by chapter: the cover and the document's description from `header`
// (its chapters are not read), then each chapter as it is added. Dropped before finish, it leaves
// nothing behind and an older book at `target` untouched. Throws error(storage) when the disk
// fails, error(unmakeable_book) when the PDF library refuses what it is given.
class pdf_writer {
 public:
  // add_chapter asks `stopping` before each page, and gives the book up once it says so.
  pdf_writer(const book& header, const std::filesystem::path& target,
             storage::stop_check stopping = {});
  ~pdf_writer();
  pdf_writer(const pdf_writer&) = delete;
  pdf_writer& operator=(const pdf_writer&) = delete;

  // Tells the writer the chapter to be added after those added or foreseen so far, so it prepares
  // its pages while earlier ones are written. Foreseen chapters are added in that order (a
  // chapter added without being foreseen is foreseen then).
  void foresee(const book_chapter& chapter);
  // Called on the writer's thread whenever it has asked for every page of the chapters foreseen
  // and has room to ask for more: `look` may foresee chapters that came in since, so their pages
  // are prepared while earlier ones are written rather than once the writer reaches them.
  void look_further_with(std::function<void()> look);
  // Writes the chapter's pages with a bookmark on the first; `number` counts chapters from 1 for
  // an untitled one's bookmark. Returns why the PDF cannot hold a page of it (naming the page and
  // the formats that keep it), and the writer must then be dropped; nullopt once written. Throws
  // error(interrupted) when the run is stopping, and the writer must be dropped too.
  std::optional<std::string> add_chapter(const book_chapter& chapter, std::size_t number);
  // Waits until every page added so far is written to the disk; throws error(storage) when the
  // disk refused any of it. For a writer about to wait for chapters to come: a full disk is then
  // told at once, not once the next chapter comes.
  void settle();
  // Animated pages written (each as its first frame), and the first of them ("page 3 of ...").
  std::size_t animated_pages() const;
  const std::string& first_animated_page() const;
  // Why the cover was left out (it cannot be decoded); nullopt when it is in or there is none.
  const std::optional<std::string>& cover_left_out() const;
  // Ends the document, syncs it and gives it its name. Throws error(other) when no chapter has a
  // page.
  void finish();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace comicfetch::books
