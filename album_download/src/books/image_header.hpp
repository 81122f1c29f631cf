// The kind and pixel size of a page, read from its header alone (no decoding): books lay out one
// page per image at the image's own size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "storage/page_check.hpp"

namespace comicfetch::books {

struct image_header {
  storage::image_kind kind = storage::image_kind::unknown;
  std::uint32_t width = 0;  // pixels
  std::uint32_t height = 0;
  // JPEG only: the start-of-frame marker (0xC0 baseline, 0xC2 progressive, ...), which tells a
  // writer whether it can pass the data through as it is.
  std::uint8_t jpeg_frame = 0;
  // JPEG only: bits per sample and colour components of the frame (0 when the header stops
  // before them), which tell a writer how a reader must take the data.
  std::uint8_t jpeg_precision = 0;
  std::uint8_t jpeg_components = 0;

  friend bool operator==(const image_header&, const image_header&) = default;
};

// From the first bytes of a PNG (IHDR), JPEG (the first SOFn segment), GIF (logical screen) or
// WebP (VP8, VP8L or VP8X); nullopt when the bytes are none of these, say a size of zero, or end
// before the size (a JPEG's frame header can follow large metadata segments).
std::optional<image_header> parse_image_header(std::string_view bytes) noexcept;

// The same for a file, reading only as much of it as needed; nullopt when its header cannot be read
// (a broken upload its digest vouched for). Throws error(storage) naming the file when it cannot
// be read.
std::optional<image_header> try_read_image_header(const std::filesystem::path& file);

// As try_read_image_header, but throws error(unmakeable_book) when the header cannot be read.
image_header read_image_header(const std::filesystem::path& file);

// The whole file, for a writer that embeds it. Throws error(storage) naming the file when it cannot
// be read, error(unmakeable_book) when it is larger than any page could be.
std::string read_image_bytes(const std::filesystem::path& file);

}  // namespace comicfetch::books
