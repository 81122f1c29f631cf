#include "books/image_pixels.hpp"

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

image_pixels decode_once(std::string_view bytes) {
  // The decoder reads `bytes` in place (they outlive every image made of them); the first frame
  // alone is decoded, and rows in order, so it never holds the whole file decoded twice.
  VipsImage* loaded = vips().image_new_from_buffer(bytes.data(), bytes.size(), "", "access",
                                                   VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (loaded == nullptr) fail("it cannot be decoded");
  image_handle image(loaded);
  image_pixels out;
  out.animated = vips().image_get_n_pages(image.get()) > 1;
  const bool grey = vips().image_get_interpretation(image.get()) == VIPS_INTERPRETATION_B_W ||
                    vips().image_get_interpretation(image.get()) == VIPS_INTERPRETATION_GREY16;
  const bool has_alpha = vips().image_hasalpha(image.get()) != 0;
  VipsImage* step = nullptr;
  image = checked(
      step,
      vips().colourspace(image.get(), &step,
                         grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, nullptr),
      "its colours cannot be converted");
  if (vips().image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    // 16-bit samples become 8-bit: the PDF's images are 8 bits a sample.
    image = checked(step, vips().cast_uchar(image.get(), &step, "shift", TRUE, nullptr),
                    "its samples cannot be converted");
  }
  out.colours = grey ? 1 : 3;
  const int bands = out.colours + (has_alpha ? 1 : 0);
  if (vips().image_get_bands(image.get()) != bands) {
    throw undecodable_image("it decodes to " + std::to_string(vips().image_get_bands(image.get())) +
                            " bands where " + std::to_string(bands) + " were expected");
  }
  std::size_t size = 0;
  memory_handle memory(vips().image_write_to_memory(image.get(), &size));
  if (!memory) fail("it cannot be decoded");
  out.width = static_cast<std::uint32_t>(vips().image_get_width(image.get()));
  out.height = static_cast<std::uint32_t>(vips().image_get_height(image.get()));
  const std::string_view all(static_cast<const char*>(memory.get()), size);
  if (!has_alpha) {
    out.pixels.assign(all);
    return out;
  }
  const std::size_t pixels = size / static_cast<std::size_t>(bands);
  out.pixels.reserve(pixels * static_cast<std::size_t>(out.colours));
  out.alpha.reserve(pixels);
  bool opaque = true;
  for (std::size_t at = 0; at < size; at += static_cast<std::size_t>(bands)) {
    out.pixels.append(all.substr(at, static_cast<std::size_t>(out.colours)));
    const char coverage = all[at + static_cast<std::size_t>(out.colours)];
    opaque = opaque && static_cast<unsigned char>(coverage) == 0xFF;
    out.alpha.push_back(coverage);
  }
  if (opaque) out.alpha.clear();
  return out;
}

// The decoder keeps its words about a failure in one buffer for the whole process, which pages
// decoded at once share: a decode that fails is done again with no other running, so its message
// is its own, neither lost to a neighbour's failure nor mixed with it.
std::shared_mutex decoders;

}  // namespace

image_pixels decode_image(std::string_view bytes) {
  try {
    const std::shared_lock beside_others(decoders);
    return decode_once(bytes);
  } catch (const undecodable_image&) {
    // Not the word to keep: the decode below, alone, throws it again with the decoder's own.
  }
  const std::unique_lock alone(decoders);
  vips().error_clear();
  return decode_once(bytes);
}

}  // namespace comicfetch::books
