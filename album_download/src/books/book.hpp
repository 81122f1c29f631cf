// One book (a volume, or any run of chapters) as the EPUB and PDF writers take it: the pages of
// each chapter on disk, in reading order, and what the reader's library shows about it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "books/image_header.hpp"
#include "service/model.hpp"
#include "storage/comic_info.hpp"

namespace comicfetch::books {

// How a reader turns the pages.
enum class book_layout {
  left_to_right,
  right_to_left,  // Japanese originals
  long_strip,     // one tall strip a chapter, scrolled top to bottom, never cut into pages
};

// The title's reading direction (service::reading_direction_of) as a book lays it out.
book_layout layout_of(const service::manga& manga);

struct book_chapter {
  std::string title;  // table of contents entry and bookmark, e.g. "Ch. 10.5 - Interlude"
  std::filesystem::path folder;
  std::vector<storage::page_entry> pages;  // in reading order; `file` is the name inside `folder`
};

struct book {
  // A stable key for this book, e.g. "<manga id>/vol-3": the same key always gives the same
  // identifier, so a reader replaces an older copy of the book rather than listing it twice.
  std::string id;
  std::string title;
  std::string series;
  std::optional<int> volume_index;  // position in the series
  // A book of one chapter: its number, its position in the series (nullopt for a oneshot), and the
  // volume it belongs to (nullopt when none yet).
  std::optional<std::string> chapter_number;
  std::optional<std::string> volume;
  std::string language;  // BCP 47 tag of the pages' text (the translation), "" unknown
  std::string description;
  std::string source_url;  // the title's page on the site
  std::vector<std::string> authors;
  std::vector<std::string> artists;
  std::vector<std::string> credits;  // scanlation groups
  book_layout layout = book_layout::left_to_right;
  // The series cover, shown first; without one the first page is the cover.
  std::optional<std::filesystem::path> cover;
  std::vector<book_chapter> chapters;
};

// One image of the book, in reading order.
struct book_page {
  std::filesystem::path file;
  image_header header;
  std::size_t chapter = 0;  // index into book::chapters (meaningless for the cover)
  bool is_cover = false;    // the separate series cover, before the first chapter
  std::size_t number = 0;   // 1-based within its chapter (0 for the cover)
  // Its header cannot be read (a broken upload its digest vouched for): kept as the service sent
  // it, of kind unknown, with the size of the nearest readable page of the book stated for it.
  bool unreadable = false;
};

// Every image of the book in reading order, the separate cover first when there is one, each
// with its kind and size read from its header (see book_page::unreadable for a page whose header
// cannot be read). Throws error(storage) naming the first file that is missing or unreadable from
// the disk, and error(other) for a book with no page at all. `between_pages` (when given) is
// called before each header is read, and may throw to end the reading: a large book's headers
// are thousands of reads, which a stop should not wait for.
std::vector<book_page> book_pages(const book& b, const std::function<void()>& between_pages = {});

// "page 3 of "Ch. 0002 - Title"", or "the cover", for messages.
std::string page_place(const book& b, const book_page& page);

// "urn:uuid:..." derived from book::id alone (a name-based, version 5 UUID).
std::string book_identifier(const book& b);

// The line that credits the scanlation groups, "" when there are none.
std::string credit_line(const book& b);

// What the book is called on a shelf: its title, else its series, else "Untitled".
std::string shelf_title(const book& b);

// A chapter's entry in the table of contents: its title, else "Chapter <n>" (counting from 1).
std::string chapter_title(const book& b, std::size_t index);

}  // namespace comicfetch::books
