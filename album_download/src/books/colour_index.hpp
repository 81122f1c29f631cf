// A decoded page of few colours, stored as indexes into a table of them: a screentone page, a
// greyscale one or a flat-coloured one decoded to RGB holds at most 256, and its indexes (1, 2, 4
// or 8 bits a pixel) deflate three times faster than its RGB samples, and to less.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace comicfetch::books {

struct indexed_image {
  std::string palette;  // 3 bytes a colour (RGB), in the order first seen
  unsigned bits = 8;    // a pixel's index: 1, 2, 4 or 8 bits
  // Each row's indexes, high bits first, every row from a fresh byte (as PDF reads them).
  std::string rows;
};

// The pixels of `rgb` (width * height * 3 samples, rows top to bottom) as indexes into a table of
// their colours; nullopt when they hold more than 256, or no pixel.
std::optional<indexed_image> index_colours(const unsigned char* rgb, std::uint32_t width,
                                           std::uint32_t height);

}  // namespace comicfetch::books
