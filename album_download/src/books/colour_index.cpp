#include "books/colour_index.hpp"

#include <array>
#include <memory>

namespace comicfetch::books {
namespace {

constexpr std::size_t most_colours = 256;  // what an 8-bit index reaches

// Where each colour seen so far sits in the table, found in two steps (its red and green, then its
// blue) so the lookup is two loads from 256 KB a thread, not a search. 0 in either step: not seen.
struct colour_lookup {
  std::array<std::uint16_t, 256 * 256> by_red_green{};  // block number + 1
  // One block of 256 blues per red and green seen: one more than colours the table holds, since
  // the 257th colour may bring a block of its own before it is found to be one too many.
  std::array<std::array<std::uint16_t, 256>, most_colours + 1> by_blue{};  // index + 1
  std::array<std::uint16_t, most_colours + 1> blocks_taken{};              // their red and green
  std::size_t blocks = 0;

  // Leaves the lookup empty for the next image, touching only what this one wrote.
  void clear() {
    for (std::size_t block = 0; block < blocks; ++block) {
      by_blue[block].fill(0);
      by_red_green[blocks_taken[block]] = 0;
    }
    blocks = 0;
  }
};

unsigned index_bits(std::size_t colours) {
  if (colours <= 2) return 1;
  if (colours <= 4) return 2;
  if (colours <= 16) return 4;
  return 8;
}

}  // namespace

std::optional<indexed_image> index_colours(const unsigned char* rgb, std::uint32_t width,
                                           std::uint32_t height) {
  static thread_local std::unique_ptr<colour_lookup> kept;
  if (!kept) kept = std::make_unique<colour_lookup>();
  colour_lookup& lookup = *kept;
  struct cleared {
    colour_lookup& lookup;
    ~cleared() { lookup.clear(); }
  } leave_clear{lookup};

  const std::size_t pixels = std::size_t{width} * height;
  if (pixels == 0) return std::nullopt;  // no colour to make a table of
  indexed_image out;
  // One byte an index first; packed below, in place, once the count of colours is known.
  out.rows.resize(pixels);
  auto* indexes = reinterpret_cast<unsigned char*>(out.rows.data());
  for (std::size_t p = 0; p < pixels; ++p) {
    const unsigned char* colour = rgb + p * 3;
    const auto red_green = static_cast<std::uint16_t>(colour[0] << 8 | colour[1]);
    std::uint16_t& block = lookup.by_red_green[red_green];
    if (block == 0) {
      lookup.blocks_taken[lookup.blocks] = red_green;
      block = static_cast<std::uint16_t>(++lookup.blocks);
    }
    std::uint16_t& index = lookup.by_blue[block - 1u][colour[2]];
    if (index == 0) {
      if (out.palette.size() == most_colours * 3) return std::nullopt;
      out.palette.append(reinterpret_cast<const char*>(colour), 3);
      index = static_cast<std::uint16_t>(out.palette.size() / 3);
    }
    indexes[p] = static_cast<unsigned char>(index - 1u);
  }
  out.bits = index_bits(out.palette.size() / 3);
  if (out.bits == 8) return out;
  // Packed row by row: a packed byte never lies past the first index it holds, so the packing
  // reads each index before it writes over it.
  const unsigned per_byte = 8 / out.bits;
  std::size_t written = 0;
  for (std::size_t top = 0; top < pixels; top += width) {
    for (std::size_t x = 0; x < width; x += per_byte) {
      unsigned byte = 0;
      for (unsigned i = 0; i < per_byte; ++i) {
        byte <<= out.bits;
        if (x + i < width) byte |= indexes[top + x + i];
      }
      indexes[written++] = static_cast<unsigned char>(byte);
    }
  }
  out.rows.resize(written);
  return out;
}

}  // namespace comicfetch::books
