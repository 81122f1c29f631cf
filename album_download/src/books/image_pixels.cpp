#include "books/image_pixels.hpp"

#include <webp/decode.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "books/image_library.hpp"

namespace comicfetch::books {
namespace {

// The decoder's own words for what went wrong, taken from its (process-wide) error buffer.
[[noreturn]] void fail(const std::string& doing) {
  std::string why = vips().error_buffer();
  vips().error_clear();
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  std::replace(why.begin(), why.end(), '\n', ';');
  throw undecodable_image(doing + (why.empty() ? "" : ": " + why));
}

image_handle checked(VipsImage* image, int status, const std::string& doing) {
  if (status != 0 || image == nullptr) fail(doing);
  return image_handle(image);
}

// Rows are asked of the decoder this many at a time: a strip of a page (tens of kilobytes) is still
// in the cache when its reader takes it, and the decoder's work per ask is spread over many rows.
constexpr int strip_rows = 16;

void decode_once(std::string_view bytes, const std::function<void(const image_shape&)>& begin,
                 const image_rows& rows) {
  // The decoder reads `bytes` in place (they outlive every image made of them); the first frame
  // alone is decoded, and rows in order: what it holds at once is the strip being read.
  VipsImage* loaded = vips().image_new_from_buffer(bytes.data(), bytes.size(), "", "access",
                                                   VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (loaded == nullptr) fail("it cannot be decoded");
  image_handle image(loaded);
  image_shape shape;
  shape.animated = vips().image_get_n_pages(image.get()) > 1;
  const VipsInterpretation interpretation = vips().image_get_interpretation(image.get());
  const bool grey =
      interpretation == VIPS_INTERPRETATION_B_W || interpretation == VIPS_INTERPRETATION_GREY16;
  shape.alpha = vips().image_hasalpha(image.get()) != 0;
  const VipsInterpretation wanted = grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  VipsImage* step = nullptr;
  if (interpretation != wanted) {
    // Already in the wanted space (a WebP, most PNGs), the conversion would be a copy stage alone.
    image = checked(step, vips().colourspace(image.get(), &step, wanted, nullptr),
                    "its colours cannot be converted");
  }
  if (vips().image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    // 16-bit samples become 8-bit: the PDF's images are 8 bits a sample.
    image = checked(step, vips().cast_uchar(image.get(), &step, "shift", TRUE, nullptr),
                    "its samples cannot be converted");
  }
  shape.colours = grey ? 1 : 3;
  const int bands = shape.colours + (shape.alpha ? 1 : 0);
  if (vips().image_get_bands(image.get()) != bands) {
    throw undecodable_image("it decodes to " + std::to_string(vips().image_get_bands(image.get())) +
                            " bands where " + std::to_string(bands) + " were expected");
  }
  const int width = vips().image_get_width(image.get());
  const int height = vips().image_get_height(image.get());
  shape.width = static_cast<std::uint32_t>(width);
  shape.height = static_cast<std::uint32_t>(height);
  begin(shape);
  // The rows are read from the decoder's own buffers: no image of the whole is written out.
  region_handle region(vips().region_new(image.get()));
  if (!region) fail("it cannot be decoded");
  const std::size_t row_bytes = shape.row_bytes();
  for (int top = 0; top < height; top += strip_rows) {
    const int count = std::min(strip_rows, height - top);
    VipsRect strip{0, top, width, count};
    if (vips().region_prepare(region.get(), &strip) != 0) fail("it cannot be decoded");
    // The strip asked starts at the region's first column; its rows are `bpl` bytes apart.
    const VipsRegion& held = *region;
    const std::size_t stride = static_cast<std::size_t>(held.bpl);
    const char* first = reinterpret_cast<const char*>(held.data) +
                        static_cast<std::size_t>(top - held.valid.top) * stride;
    if (stride == row_bytes) {
      rows(std::string_view(first, row_bytes * static_cast<std::size_t>(count)),
           static_cast<std::uint32_t>(count));
    } else {
      for (int row = 0; row < count; ++row) {
        rows(std::string_view(first + static_cast<std::size_t>(row) * stride, row_bytes), 1);
      }
    }
  }
}

// A still WebP is decoded by libwebp itself, whole, into memory of its own: through the image
// library the same decode cost four times the CPU (its loader writes the frame out on a worker
// thread, then copies it into the reader's region), and a PDF of WebP pages waited on it.
// Past this many decoded bytes (a page of 4,000 x 4,000 with alpha) an image streams through the
// image library instead, a strip at a time, so no page is held decoded whole past it.
constexpr std::size_t whole_webp_limit = std::size_t{64} << 20;
// Each thread keeps one buffer this large (a page of 1,000 x 1,400 with alpha) for the pages that
// fit it: a fresh one a page had the kernel fault in and clear megabytes each time (about a third
// of the system time of typical_mixed's album). Untouched, its rest costs no memory.
constexpr std::size_t kept_webp_bytes = std::size_t{4} << 20;

std::string_view webp_trouble(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "the WebP data is broken";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "a WebP feature this decoder lacks";
    case VP8_STATUS_SUSPENDED:
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "the WebP data ends early";
    default:
      return "the WebP decoder failed";
  }
}

bool is_webp(std::string_view bytes) {
  return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
}

// Decodes a still WebP; false, having told nothing, for one the image library is to take (an
// animation, whose first frame it composes; a page too large to hold decoded whole).
bool decode_still_webp(std::string_view bytes, const std::function<void(const image_shape&)>& begin,
                       const image_rows& rows) {
  WebPDecoderConfig config;
  if (WebPInitDecoderConfig(&config) == 0) {
    throw undecodable_image("it cannot be decoded: the WebP decoder does not match its header");
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (const VP8StatusCode status = WebPGetFeatures(data, bytes.size(), &config.input);
      status != VP8_STATUS_OK) {
    throw undecodable_image("it cannot be decoded: " + std::string(webp_trouble(status)));
  }
  if (config.input.has_animation != 0) return false;
  image_shape shape;
  shape.width = static_cast<std::uint32_t>(config.input.width);
  shape.height = static_cast<std::uint32_t>(config.input.height);
  shape.colours = 3;  // WebP holds colour alone
  shape.alpha = config.input.has_alpha != 0;
  const std::size_t row_bytes = shape.row_bytes();
  if (row_bytes == 0 || shape.height > whole_webp_limit / row_bytes) return false;
  const std::size_t total = row_bytes * shape.height;
  static thread_local std::unique_ptr<std::uint8_t[]> kept;
  std::unique_ptr<std::uint8_t[]> own;
  std::uint8_t* pixels = nullptr;
  if (total <= kept_webp_bytes) {
    if (!kept) kept = std::make_unique_for_overwrite<std::uint8_t[]>(kept_webp_bytes);
    pixels = kept.get();
  } else {
    own = std::make_unique_for_overwrite<std::uint8_t[]>(total);
    pixels = own.get();
  }
  config.output.colorspace = shape.alpha ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = pixels;
  config.output.u.RGBA.stride = static_cast<int>(row_bytes);
  config.output.u.RGBA.size = total;
  const VP8StatusCode status = WebPDecode(data, bytes.size(), &config);
  WebPFreeDecBuffer(&config.output);  // nothing of its own with our memory, but its contract
  if (status != VP8_STATUS_OK) {
    throw undecodable_image("it cannot be decoded: " + std::string(webp_trouble(status)));
  }
  begin(shape);
  for (std::uint32_t top = 0; top < shape.height; top += strip_rows) {
    const std::uint32_t count = std::min<std::uint32_t>(strip_rows, shape.height - top);
    rows(std::string_view(reinterpret_cast<const char*>(pixels) + top * row_bytes,
                          count * row_bytes),
         count);
  }
  return true;
}

// The decoder keeps its words about a failure in one buffer for the whole process, which pages
// decoded at once share: a decode that fails is done again with no other running, so its message
// is its own, neither lost to a neighbour's failure nor mixed with it.
std::shared_mutex decoders;

}  // namespace

void decode_image_rows(std::string_view bytes, const std::function<void(const image_shape&)>& begin,
                       const image_rows& rows) {
  if (is_webp(bytes) && decode_still_webp(bytes, begin, rows)) return;
  try {
    const std::shared_lock beside_others(decoders);
    decode_once(bytes, begin, rows);
    return;
  } catch (const undecodable_image&) {
    // Not the word to keep: the decode below, alone, throws it again with the decoder's own.
  }
  const std::unique_lock alone(decoders);
  vips().error_clear();
  decode_once(bytes, begin, rows);
}

void split_coverage(std::string_view samples, int colours, std::string& colour,
                    std::string& coverage, bool& opaque) {
  const auto count = static_cast<std::size_t>(colours);
  for (std::size_t at = 0; at + count < samples.size(); at += count + 1) {
    colour.append(samples.substr(at, count));
    const char covered = samples[at + count];
    opaque = opaque && static_cast<unsigned char>(covered) == 0xFF;
    coverage.push_back(covered);
  }
}

image_pixels decode_image(std::string_view bytes) {
  image_pixels out;
  image_shape shape;
  bool opaque = true;
  decode_image_rows(
      bytes,
      [&](const image_shape& told) {
        shape = told;
        out = image_pixels{shape.width, shape.height, shape.colours, {}, {}, shape.animated};
        opaque = true;
        const std::size_t pixels = std::size_t{shape.width} * shape.height;
        out.pixels.reserve(pixels * static_cast<std::size_t>(shape.colours));
        if (shape.alpha) out.alpha.reserve(pixels);
      },
      [&](std::string_view samples, std::uint32_t) {
        if (!shape.alpha) {
          out.pixels.append(samples);
          return;
        }
        split_coverage(samples, shape.colours, out.pixels, out.alpha, opaque);
      });
  if (opaque) out.alpha.clear();
  return out;
}

}  // namespace comicfetch::books
