#include "books/image_header.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "storage/files.hpp"

namespace comicfetch::books {
namespace {

using namespace std::string_view_literals;
using storage::image_kind;

// Every header but a JPEG's is within the first 30 bytes; a JPEG's frame header usually follows
// its metadata segments (an sRGB colour profile is 3 KB) within the first few kilobytes, and only
// a large embedded thumbnail or profile pushes it further, when the file is read whole. Books read
// this much of every page before they copy it, so it is kept small.
constexpr std::size_t first_read_bytes = 16 * 1024;
// Past this a file is no page a book can hold: refuse rather than read it whole for its header.
constexpr std::uintmax_t largest_image_bytes = 256ull * 1024 * 1024;

std::uint32_t byte_at(std::string_view bytes, std::size_t at) {
  return static_cast<unsigned char>(bytes[at]);
}
std::uint32_t big_endian_16(std::string_view bytes, std::size_t at) {
  return byte_at(bytes, at) << 8 | byte_at(bytes, at + 1);
}
std::uint32_t big_endian_32(std::string_view bytes, std::size_t at) {
  return big_endian_16(bytes, at) << 16 | big_endian_16(bytes, at + 2);
}
std::uint32_t little_endian_16(std::string_view bytes, std::size_t at) {
  return byte_at(bytes, at) | byte_at(bytes, at + 1) << 8;
}
std::uint32_t little_endian_24(std::string_view bytes, std::size_t at) {
  return little_endian_16(bytes, at) | byte_at(bytes, at + 2) << 16;
}
std::uint32_t little_endian_32(std::string_view bytes, std::size_t at) {
  return little_endian_16(bytes, at) | little_endian_16(bytes, at + 2) << 16;
}

std::optional<image_header> sized(image_kind kind, std::uint32_t width, std::uint32_t height,
                                  std::uint8_t jpeg_frame = 0) {
  if (width == 0 || height == 0) return std::nullopt;
  return image_header{kind, width, height, jpeg_frame};
}

std::optional<image_header> png_header(std::string_view bytes) {
  // Signature (8), chunk length (4), "IHDR" (4), width (4), height (4), all big-endian.
  constexpr std::size_t ihdr_type_at = 12;
  constexpr std::size_t size_end = 24;
  // PNG limits both to 2^31 - 1.
  constexpr std::uint32_t largest = 0x7FFFFFFF;
  if (bytes.size() < size_end || bytes.substr(ihdr_type_at, 4) != "IHDR"sv) return std::nullopt;
  const std::uint32_t width = big_endian_32(bytes, 16);
  const std::uint32_t height = big_endian_32(bytes, 20);
  if (width > largest || height > largest) return std::nullopt;
  return sized(image_kind::png, width, height);
}

// SOF0-SOF15 except DHT (C4), JPG (C8) and DAC (CC), which share the range.
bool is_start_of_frame(std::uint32_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Markers that stand alone, with no length after them: TEM, RST0-7, SOI.
bool is_standalone(std::uint32_t marker) {
  return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8);
}

std::optional<image_header> jpeg_header(std::string_view bytes) {
  constexpr std::uint32_t start_of_scan = 0xDA;
  constexpr std::uint32_t end_of_image = 0xD9;
  std::size_t at = 2;  // after SOI
  for (;;) {
    if (at >= bytes.size()) return std::nullopt;
    if (byte_at(bytes, at) != 0xFF) return std::nullopt;  // lost in the data: damaged
    // Any number of 0xFF fill bytes may come before a marker.
    while (at < bytes.size() && byte_at(bytes, at) == 0xFF) ++at;
    if (at >= bytes.size()) return std::nullopt;
    const std::uint32_t marker = byte_at(bytes, at++);
    if (is_standalone(marker)) continue;
    // Image data before any frame header: there is no size to find.
    if (marker == start_of_scan || marker == end_of_image || marker == 0) return std::nullopt;
    if (bytes.size() - at < 2) return std::nullopt;
    const std::uint32_t length = big_endian_16(bytes, at);
    if (length < 2) return std::nullopt;
    if (is_start_of_frame(marker)) {
      // Length (2), precision (1), height (2), width (2). A height of 0 defers it to a DNL segment
      // after the first scan, which nothing in practice writes: treated as no size.
      if (length < 7 || bytes.size() - at < 7) return std::nullopt;
      auto header = sized(image_kind::jpeg, big_endian_16(bytes, at + 5),
                          big_endian_16(bytes, at + 3), static_cast<std::uint8_t>(marker));
      // Then the component count (1).
      if (header && length >= 8 && bytes.size() - at >= 8) {
        header->jpeg_precision = static_cast<std::uint8_t>(byte_at(bytes, at + 2));
        header->jpeg_components = static_cast<std::uint8_t>(byte_at(bytes, at + 7));
      }
      return header;
    }
    at += length;
  }
}

std::optional<image_header> gif_header(std::string_view bytes) {
  // Signature (6), logical screen width and height (2 each, little-endian).
  if (bytes.size() < 10) return std::nullopt;
  return sized(image_kind::gif, little_endian_16(bytes, 6), little_endian_16(bytes, 8));
}

std::optional<image_header> webp_header(std::string_view bytes) {
  // "RIFF", size, "WEBP", then the first chunk: its type at 12, its length at 16, its data at 20.
  constexpr std::size_t chunk_type_at = 12;
  constexpr std::size_t data_at = 20;
  if (bytes.size() < data_at) return std::nullopt;
  const std::string_view chunk = bytes.substr(chunk_type_at, 4);
  if (chunk == "VP8 "sv) {
    // Lossy: a 3-byte frame tag (bit 0 clear on a key frame), the start code 9D 01 2A, then
    // width and height on 14 bits each (the top two bits are the scale).
    constexpr std::size_t size_end = data_at + 10;
    if (bytes.size() < size_end || (byte_at(bytes, data_at) & 1) != 0 ||
        bytes.substr(data_at + 3, 3) != "\x9D\x01\x2A"sv) {
      return std::nullopt;
    }
    return sized(image_kind::webp, little_endian_16(bytes, data_at + 6) & 0x3FFF,
                 little_endian_16(bytes, data_at + 8) & 0x3FFF);
  }
  if (chunk == "VP8L"sv) {
    // Lossless: the signature byte 0x2F, then width - 1 and height - 1 on 14 bits each.
    constexpr std::size_t size_end = data_at + 5;
    if (bytes.size() < size_end || byte_at(bytes, data_at) != 0x2F) return std::nullopt;
    const std::uint32_t bits = little_endian_32(bytes, data_at + 1);
    return sized(image_kind::webp, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (chunk == "VP8X"sv) {
    // Extended: flags (1), reserved (3), canvas width - 1 and height - 1 on 24 bits each.
    constexpr std::size_t size_end = data_at + 10;
    if (bytes.size() < size_end) return std::nullopt;
    return sized(image_kind::webp, little_endian_24(bytes, data_at + 4) + 1,
                 little_endian_24(bytes, data_at + 7) + 1);
  }
  return std::nullopt;
}

std::string read_up_to(const std::filesystem::path& file, std::size_t limit) {
  const int raw = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) throw storage::storage_failure("read the page", file, errno);
  storage::file_descriptor fd{raw};
  std::string bytes(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw storage::storage_failure("read the page", file, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace

std::optional<image_header> parse_image_header(std::string_view bytes) noexcept {
  switch (storage::detect_image(bytes)) {
    case image_kind::png:
      return png_header(bytes);
    case image_kind::jpeg:
      return jpeg_header(bytes);
    case image_kind::gif:
      return gif_header(bytes);
    case image_kind::webp:
      return webp_header(bytes);
    case image_kind::unknown:
      break;
  }
  return std::nullopt;
}

std::optional<image_header> try_read_image_header(const std::filesystem::path& file) {
  std::string head = read_up_to(file, first_read_bytes);
  std::optional<image_header> header = parse_image_header(head);
  if (!header && head.size() == first_read_bytes &&
      storage::detect_image(head) == image_kind::jpeg) {
    head = read_image_bytes(file);
    header = parse_image_header(head);
  }
  return header;
}

image_header read_image_header(const std::filesystem::path& file) {
  const std::optional<image_header> header = try_read_image_header(file);
  if (!header) {
    // Its digest vouched for it when it was saved, so a new copy would be the same bytes.
    throw error(error_category::unmakeable_book,
                "cannot lay out the page " + file.string() +
                    ": it is not a PNG, JPEG, GIF or WebP image with a readable size, as the "
                    "service sent it");
  }
  return *header;
}

std::string read_image_bytes(const std::filesystem::path& file) {
  std::error_code failed;
  const std::uintmax_t size = std::filesystem::file_size(file, failed);
  if (failed) throw storage::storage_failure("read the page", file, failed.value());
  if (size > largest_image_bytes) {
    throw error(error_category::unmakeable_book, "cannot use the page " + file.string() + ": its " +
                                                     std::to_string(size) +
                                                     " bytes are more than any page has");
  }
  std::string bytes = read_up_to(file, static_cast<std::size_t>(size));
  // A file that shrank while being read is no longer the page that was checked.
  if (bytes.size() != size) throw storage::storage_failure("read the page", file, EIO);
  return bytes;
}

}  // namespace comicfetch::books
