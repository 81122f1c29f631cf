// A GIF's first frame as a PDF can hold it without decoding: its colour table, and its LZW codes
// re-packed into the bit order and code widths of a PDF LZWDecode stream. Decoding a GIF page and
// deflating its pixels cost a PDF of mixed pages most of its time; re-packing costs a copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace comicfetch::books {

// With /EarlyChange 0 a PDF reader widens its codes when a GIF decoder does.
inline constexpr int gif_lzw_early_change = 0;

struct gif_lzw_frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string palette;  // 3 bytes (red, green, blue) a colour, as many colours as the table holds
  std::optional<std::uint8_t> transparent;  // the index drawn as nothing, when the frame has one
  std::string codes;                        // the frame's pixels as an LZWDecode stream
  bool animated = false;                    // more frames follow: this is the first
};

// The first frame re-packed, or nullopt when it must be decoded instead: an interlaced frame, one
// that does not cover the whole picture, codes a PDF reader cannot follow as a GIF decoder does
// (a full table kept without a clear), an index past the colour table, or damaged data. Reads
// `bytes` only; never throws for what they hold.
std::optional<gif_lzw_frame> repack_gif(std::string_view bytes);

}  // namespace comicfetch::books
