// Shapes that text from outside must have before it is used in an address or a file name.
#pragma once

#include <cstddef>
#include <string_view>

namespace comicfetch {

// A name that can go into an address or a path as it is: a letter or digit, then letters, digits,
// '.', '_' or '-', no "..", at most max_bytes.
bool is_plain_name(std::string_view text, std::size_t max_bytes = 255);

// http:// or https:// (any case), a host of letters, digits, '.', '-', '_', ':', '[' and ']' (no
// credentials), and an optional path with no white space, control byte, '?' or '#'.
bool is_web_address(std::string_view text);

// One or more ASCII digits, nothing else.
bool is_all_digits(std::string_view text);

enum class letter_case { any, lower_only };

// 8-4-4-4-12 hex digits. The service writes them in lower case; a person may paste either.
bool is_uuid(std::string_view text, letter_case letters = letter_case::lower_only);

}  // namespace comicfetch
