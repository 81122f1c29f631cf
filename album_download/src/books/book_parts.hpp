// A book too large for the reader's limit, cut into parts at chapter boundaries: each part as
// large as it can be under the limit, every chapter in one part, in reading order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "books/book.hpp"

namespace comicfetch::books {

// What a book's file costs beyond its pages' bytes: the fixed part (package, navigation, the
// cover) and a page's own (its document, entry and table lines). Generous, so a part made to the
// estimate is under the limit.
inline constexpr std::uint64_t book_fixed_bytes = 64 * 1024;
inline constexpr std::uint64_t book_bytes_per_page = 4 * 1024;

// The estimated size of each chapter of `b` in a book, from its pages' sizes; and of the book's
// fixed part, its cover included.
std::vector<std::uint64_t> chapter_bytes(const book& b);
std::uint64_t fixed_bytes(const book& b);

// Runs of chapters [first, last) in reading order, each estimated at most `limit` bytes; a chapter
// that alone is over it is a part of its own. One run of every chapter when the whole fits.
std::vector<std::pair<std::size_t, std::size_t>> split_into_parts(
    const std::vector<std::uint64_t>& chapters, std::uint64_t fixed, std::uint64_t limit);

// "Vol. 01.epub", part 1 of 2 -> "Vol. 01 (part 1 of 2).epub", the stem cut (on a character) so
// the stem and the part's label stay within `max_stem_bytes`.
std::string part_name(const std::string& name, std::size_t part, std::size_t parts,
                      std::size_t max_stem_bytes);

}  // namespace comicfetch::books
