// A page's pixels, decoded: for a writer that cannot carry the image's own bytes (a PDF cannot hold
// GIF or WebP data, nor JPEGs its readers cannot show), so it stores these losslessly instead.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace comicfetch::books {

struct image_pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int colours = 0;        // 1: grey, 3: RGB; 8 bits a sample, rows top to bottom
  std::string pixels;     // width * height * colours bytes
  std::string alpha;      // width * height bytes of coverage; empty when every pixel is opaque
  bool animated = false;  // more frames follow: these are the first frame's
};

// The image cannot be decoded here (a 12-bit or lossless JPEG, a broken file): no book that must
// decode it can be made, however often it is tried. what() says why, in the decoder's words.
class undecodable_image : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decodes `bytes` (JPEG, PNG, GIF or WebP; an animation's first frame) into 8-bit grey or RGB,
// with alpha when some pixel is not opaque. Throws undecodable_image.
image_pixels decode_image(std::string_view bytes);

}  // namespace comicfetch::books
