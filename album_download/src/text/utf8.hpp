// UTF-8 decoding shared by everything that must judge text from outside.
#pragma once

#include <cstddef>
#include <string_view>

namespace comicfetch {

// Length of the well-formed UTF-8 sequence at text[at] (overlongs, surrogates and code points past
// U+10FFFF refused), 0 when there is none; the code point goes to *code_point.
std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t* code_point);

// ASCII letters compared without case; everything else byte for byte.
char ascii_lower(char c);
bool equals_ignoring_case(std::string_view a, std::string_view b);

}  // namespace comicfetch
