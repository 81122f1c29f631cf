// Text from outside, made safe to show in a one-line message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace comicfetch {

// Code points that would garble a terminal line: controls (C0, DEL, C1), line and paragraph
// separators, bidirectional marks and overrides, and the byte order mark.
bool unsafe_to_show(char32_t c) noexcept;

// Control bytes and invalid UTF-8 escaped, cut to at most max_bytes with an ellipsis, in double
// quotes.
std::string quote_for_message(std::string_view text, std::size_t max_bytes = 80);

}  // namespace comicfetch
