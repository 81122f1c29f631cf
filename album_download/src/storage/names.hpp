// Names on disk: portable everywhere, never leaving the download folder, sorted in reading order.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "service/model.hpp"

namespace comicfetch::storage {

// One path component made portable: no / \ : * ? " < > |, no control characters (C0, DEL, C1),
// no bidirectional controls, invalid UTF-8 replaced, white space runs folded, no leading or
// trailing dot or space, not "." or "..", not a reserved device name (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9, with or without extension, any case), at most max_bytes bytes cut on a UTF-8 boundary.
// Returns fallback (itself assumed clean) when nothing is left.
std::string portable_name(std::string_view name, std::string_view fallback,
                          std::size_t max_bytes = 255);

// Folder (or archive stem) of a chapter: "Ch. 0010.5 - Title" style, so that a plain byte-wise sort
// lists 9 < 10 < 10.5 < 11; oneshots (no number) come after numbered chapters. Two chapters that
// would still collide are told apart by the caller (the plan), which appends part of the chapter
// id.
std::string chapter_folder_name(const service::chapter& chapter);

// A chapter number read as digits: "007" and "7.0" are both {"7", ""}; "5.10" is {"5", "10"}, part
// 10 of chapter 5, not 5.1. Two numbers are the same chapter only when both fields are equal.
struct chapter_number {
  std::string whole;     // no leading zeros ("0" for zero)
  std::string fraction;  // as written; "" when there is none or it is all zeros
  bool operator==(const chapter_number&) const = default;
};

// nullopt when the text is not digits with an optional fraction (signs, exponents, words).
std::optional<chapter_number> parse_chapter_number(std::string_view text);

// Reading order: the whole parts, then the fractions, each compared as integers, so that
// 5 < 5.1 < 5.2 < 5.10 < 6.
std::strong_ordering reading_order(const chapter_number& a, const chapter_number& b);

// "001.png": the page's 1-based position, at least three digits, and the extension of the service's
// file name when it is a known image type (png, jpg, jpeg, gif, webp), else ".img".
std::string page_file_name(int page_index_1based, std::string_view service_file_name);

// Whether a file name is one page_file_name gives (of any page, in any quality).
bool is_page_file_name(std::string_view name);

// The 64 hex digits after the dash in a service file name like "3-<sha256>.png", lower-cased;
// "" when the name carries none.
std::string digest_in_file_name(std::string_view service_file_name);

}  // namespace comicfetch::storage
