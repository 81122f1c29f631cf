/*
 * Decides from the first and last bytes of a page, its length and its digest whether it arrived
 * whole, and words the reason when it did not. judge_page is the entry point: it compares digests
 * first and falls back on check_image, which has detect_image pick the format and has_end_marker
 * test the end. Nothing here reads a file or keeps state, so head, tail and total_size must all
 * describe the same bytes.
 */
#include "storage/page_check.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace comicfetch::storage {
namespace {

using namespace std::string_view_literals;

// The sv suffix takes the length from the literal. Read as plain C strings, the two constants
// below that begin with zero bytes would be empty and match everything.
constexpr std::string_view png_signature = "\x89PNG\r\n\x1A\n"sv;
// Length 0, type IEND, and the CRC of an empty IEND chunk, which is always the same.
constexpr std::string_view png_end = "\0\0\0\0IEND\xAE\x42\x60\x82"sv;
// First chunk after the signature: length 13, type IHDR.
constexpr std::string_view png_header_chunk = "\0\0\0\x0DIHDR"sv;
constexpr std::string_view jpeg_start = "\xFF\xD8\xFF"sv;
constexpr std::string_view jpeg_end = "\xFF\xD9"sv;
constexpr char gif_trailer = '\x3B';
constexpr std::size_t riff_header_bytes = 8;  // "RIFF" and the little-endian size after it
constexpr std::size_t webp_head_bytes = 12;
// How much of the start a "not an image" reason shows.
constexpr std::size_t shown_head_bytes = 16;

std::uint32_t little_endian_32(std::string_view bytes) {
  std::uint32_t value = 0;
  // Runs from byte 3 down to byte 0, so 24 01 00 00 gives 0x124, or 292. The cast stops bytes from
  // 0x80 up being sign-extended over the rest. The caller must pass at least four bytes.
  for (std::size_t i = 4; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// The first bytes as printable ASCII, other bytes as \xNN: error pages show themselves.
std::string show_head(std::string_view head) {
  static constexpr char hex_digits[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : head.substr(0, shown_head_bytes)) {
    const auto b = static_cast<unsigned char>(c);
    // Quotes and backslashes are escaped too, so the text cannot be confused with its own
    // delimiters.
    if (b >= 0x20 && b < 0x7F && c != '"' && c != '\\') {
      out += c;
    } else {
      out += {'\\', 'x', hex_digits[b >> 4], hex_digits[b & 0xF]};
    }
  }
  return out + '"';
}

std::string_view kind_name(image_kind kind) {
  switch (kind) {
    case image_kind::png:
      return "PNG";
    case image_kind::jpeg:
      return "JPEG";
    case image_kind::gif:
      return "GIF";
    case image_kind::webp:
      return "WebP";
    case image_kind::unknown:
      break;
  }
  return "image";
}

}  // namespace

image_kind detect_image(std::string_view head) noexcept {
  if (head.starts_with(png_signature)) return image_kind::png;
  if (head.starts_with(jpeg_start)) return image_kind::jpeg;
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return image_kind::gif;
  // The length test must come first: substr(8, 4) throws on fewer than 8 bytes, which would end
  // the program in a noexcept function.
  if (head.size() >= webp_head_bytes && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") {
    return image_kind::webp;
  }
  return image_kind::unknown;
}

bool has_end_marker(image_kind kind, std::string_view head, std::string_view tail,
                    std::uint64_t total_size) noexcept {
  switch (kind) {
    case image_kind::png:
      return total_size >= png_signature.size() + png_end.size() && tail.ends_with(png_end);
    case image_kind::jpeg: {
      // Some encoders pad the file with zero bytes after the end of image.
      while (!tail.empty() && tail.back() == '\0') tail.remove_suffix(1);
      // The minimum of 5 bytes keeps start and end from sharing a byte: FF D8 FF D9 matches both
      // markers but is only 4 bytes long.
      return total_size >= jpeg_start.size() + jpeg_end.size() && tail.ends_with(jpeg_end);
    }
    case image_kind::gif:
      return !tail.empty() && tail.back() == gif_trailer;
    case image_kind::webp:
      // The RIFF size leaves out its own 8 bytes, so a field of 292 means a file of 300. Adding in
      // 64 bits keeps a field near the 32-bit limit from wrapping.
      return head.size() >= webp_head_bytes &&
             total_size == std::uint64_t{little_endian_32(head.substr(4, 4))} + riff_header_bytes;
    case image_kind::unknown:
      break;
  }
  return false;
}

std::optional<std::string> check_image(std::string_view head, std::string_view tail,
                                       std::uint64_t total_size) {
  if (total_size == 0) return "empty page (0 bytes)";
  const image_kind kind = detect_image(head);
  if (kind == image_kind::unknown) return "not an image (starts with " + show_head(head) + ")";
  // Needs 16 bytes of head; a shorter one skips this test and is left to the end marker check.
  if (kind == image_kind::png && head.size() >= png_signature.size() + png_header_chunk.size() &&
      head.substr(png_signature.size(), png_header_chunk.size()) != png_header_chunk) {
    return std::string("damaged PNG: no IHDR chunk after the signature");
  }
  if (has_end_marker(kind, head, tail, total_size)) return std::nullopt;
  switch (kind) {
    case image_kind::png:
      return std::string("truncated PNG: no IEND");
    case image_kind::jpeg:
      return std::string("truncated JPEG: no end of image marker (FF D9)");
    case image_kind::gif:
      return std::string("truncated GIF: no trailer (3B)");
    case image_kind::webp: {
      // detect_image answers webp only for a head of 12 bytes or more, so the size field is there
      // to read.
      const std::uint64_t expected =
          std::uint64_t{little_endian_32(head.substr(4, 4))} + riff_header_bytes;
      return std::string(total_size < expected ? "truncated WebP" : "WebP with extra bytes") +
             ": its header says " + std::to_string(expected) + " bytes, got " +
             std::to_string(total_size);
    }
    case image_kind::unknown:
      break;
  }
  return "damaged " + std::string(kind_name(kind));
}

page_verdict judge_page(std::string_view head, std::string_view tail, std::uint64_t total_size,
                        std::string_view digest, std::string_view named_digest) {
  // The comparison is exact, so both digests must use the same letter case. The size test keeps an
  // empty page from passing on the digest of no bytes.
  if (total_size > 0 && !named_digest.empty() && digest == named_digest) {
    return {http::body_verdict::good, {}};
  }
  if (auto bad = check_image(head, tail, total_size)) {
    return {http::body_verdict::damaged, std::move(*bad)};
  }
  // A digest that matched has already returned, so a name with a digest here means the bytes
  // differ.
  if (!named_digest.empty()) {
    return {http::body_verdict::digest_mismatch, "its bytes do not match the digest in its name"};
  }
  return {http::body_verdict::good, {}};
}

std::string_view extension_of(image_kind kind) noexcept {
  switch (kind) {
    case image_kind::png:
      return "png";
    case image_kind::jpeg:
      return "jpg";
    case image_kind::gif:
      return "gif";
    case image_kind::webp:
      return "webp";
    case image_kind::unknown:
      break;
  }
  return "img";
}

}  // namespace comicfetch::storage
