// GIF bytes as served, re-packed for a PDF: never a crash, and what is re-packed reads back, as a
// PDF reader reads it, into exactly the frame's pixels, each a colour of its table.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "books/gif_frame.hpp"
#include "check.hpp"

namespace {

// How many pixels a PDF reader makes of the stream (LZWDecode, EarlyChange 0), or nullopt when
// it would stop on it; every literal must be below `colours`. Written apart from the re-packer.
std::optional<std::uint64_t> pdf_lzw_pixels(std::string_view stream, unsigned colours) {
  std::size_t bit = 0;
  const auto read = [&](int width) -> std::optional<unsigned> {
    if (bit + static_cast<std::size_t>(width) > stream.size() * 8) return std::nullopt;
    unsigned code = 0;
    for (int i = 0; i < width; ++i, ++bit) {
      const auto byte = static_cast<unsigned char>(stream[bit / 8]);
      code = code << 1 | ((byte >> (7 - bit % 8)) & 1U);
    }
    return code;
  };
  std::uint32_t length[4096] = {};
  for (unsigned i = 0; i < 256; ++i) length[i] = 1;
  int width = 9;
  unsigned next = 258;
  std::optional<unsigned> previous;
  std::uint64_t pixels = 0;
  for (;;) {
    const auto code = read(width);
    if (!code) return std::nullopt;  // the re-packer always ends with the end code
    if (*code == 257) return pixels;
    if (*code == 256) {
      width = 9;
      next = 258;
      previous.reset();
      continue;
    }
    if (*code < 256 && *code >= colours) return std::nullopt;
    if (!previous) {
      if (*code > 256) return std::nullopt;
      pixels += 1;
      previous = code;
      continue;
    }
    if (next == 4096 || *code > next) return std::nullopt;
    length[next] = length[*previous] + 1;
    pixels += length[*code];
    ++next;
    if (next == (1U << width) && width < 12) ++width;
    previous = code;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto frame = comicfetch::books::repack_gif(bytes);
  if (!frame) return 0;
  FUZZ_CHECK(frame->width > 0 && frame->height > 0);
  FUZZ_CHECK(!frame->palette.empty() && frame->palette.size() % 3 == 0);
  const auto colours = static_cast<unsigned>(frame->palette.size() / 3);
  FUZZ_CHECK(colours <= 256 && (colours & (colours - 1)) == 0);
  FUZZ_CHECK(!frame->transparent || *frame->transparent < colours);
  const auto pixels = pdf_lzw_pixels(frame->codes, colours);
  FUZZ_CHECK(pixels.has_value());
  FUZZ_CHECK(*pixels == std::uint64_t{frame->width} * frame->height);
  return 0;
}
