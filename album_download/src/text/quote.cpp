/*
 * Turns arbitrary bytes into one quoted line, decoding a UTF-8 sequence at a time and choosing a
 * piece for each: the text itself or an escape. A piece is added whole or not at all, so a cut
 * never splits a character or an escape. The limit counts the escaped bytes; the quotes and the
 * ellipsis come on top.
 */
#include "text/quote.hpp"

#include "text/utf8.hpp"

namespace comicfetch {

bool unsafe_to_show(char32_t c) noexcept {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E ||
         c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x2028 || c == 0x2029 || c == 0xFEFF;
}

std::string quote_for_message(std::string_view text, std::size_t max_bytes) {
  static constexpr char hex_digits[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t shown = 0;
  bool cut = false;
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const std::size_t length = utf8_sequence(text, at, &c);
    std::string piece;
    if (length == 0) {
      const auto b = static_cast<unsigned char>(text[at]);
      piece = {'\\', 'x', hex_digits[b >> 4], hex_digits[b & 0xF]};
    } else if (c == '"' || c == '\\') {
      piece = {'\\', static_cast<char>(c)};
    } else if (c == '\t') {
      piece = "\\t";
    } else if (c == '\n') {
      piece = "\\n";
    } else if (c == '\r') {
      piece = "\\r";
    } else if (unsafe_to_show(c)) {
      piece = "\\u{";
      bool started = false;
      for (int shift = 20; shift >= 0; shift -= 4) {
        const unsigned nibble = (c >> shift) & 0xF;
        if (nibble != 0 || started || shift == 0) {
          piece += hex_digits[nibble];
          started = true;
        }
      }
      piece += '}';
    } else {
      piece = std::string(text.substr(at, length));
    }
    if (shown + piece.size() > max_bytes) {
      cut = true;
      break;
    }
    out += piece;
    shown += piece.size();
    // An invalid byte is passed alone, so decoding resumes at the very next one.
    at += length == 0 ? 1 : length;
  }
  out += '"';
  if (cut) out += "...";
  return out;
}

}  // namespace comicfetch
