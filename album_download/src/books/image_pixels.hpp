// A page's pixels, decoded: for a writer that cannot carry the image's own bytes (a PDF cannot hold
// GIF or WebP data, nor JPEGs its readers cannot show), so it stores these losslessly instead.
#pragma once

#include <cstdint>
#include <functional>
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

// What a decoded image is, told before its first row: 8 bits a sample, `colours` (1: grey, 3: RGB)
// and, with `alpha`, one sample of coverage after each pixel's colours.
struct image_shape {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int colours = 0;
  bool alpha = false;
  bool animated = false;
  std::size_t row_bytes() const {
    return std::size_t{width} * static_cast<std::size_t>(colours + (alpha ? 1 : 0));
  }
};

// Interleaved samples (a pixel's colours, then its coverage) split in two: the colours appended to
// `colour`, the coverage to `coverage`; `opaque` turns false at the first coverage short of full.
void split_coverage(std::string_view samples, int colours, std::string& colour,
                    std::string& coverage, bool& opaque);

// A strip of whole rows, top to bottom, `rows` rows of shape.row_bytes() bytes each, one after the
// other: the decoder's own memory, valid for the call alone.
using image_rows = std::function<void(std::string_view samples, std::uint32_t rows)>;

// The same decode as decode_image, given a strip at a time as the decoder makes it, so the whole
// image is never held decoded (nor copied). `begin` is told the shape before the first strip; on a
// decode that failed and is tried again, `begin` is told again and the rows start over. Throws
// undecodable_image, and what `begin` and `rows` throw.
void decode_image_rows(std::string_view bytes, const std::function<void(const image_shape&)>& begin,
                       const image_rows& rows);

}  // namespace comicfetch::books
