/*
 * Builds minimal PNG, JPEG, GIF and WebP headers byte by byte and checks the size and kind that
 * the header parser reads from them. Small integer encoders feed the chunk and segment builders,
 * whose output fills a table of accepted and refused inputs. Generated pages then go through the
 * same parser, and files on disk through the reader on top. The two entry points fail differently:
 * the parser returns an empty optional for bytes it refuses, while the file reader throws an error
 * carrying a category and the path.
 */
#include "books/image_header.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalogue.hpp"
#include "comicfetch/comicfetch.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace comicfetch;
using namespace std::string_literals;
using books::image_header;
using storage::image_kind;

// The casts keep the low 16 bits, so larger values are silently cut; 1200 (0x04B0) becomes 04 B0.
std::string be16(std::uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string be32(std::uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }
std::string le16(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
// 69999 (0x1116F) becomes 6F 11 01.
std::string le24(std::uint32_t v) { return le16(v & 0xFFFF) + static_cast<char>(v >> 16); }
std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// 13 is the IHDR body: two 4-byte sizes plus five more bytes. The s suffix matters wherever a
// literal holds \0, since a plain literal would end there. IHDR's checksum is written as zero, so
// these samples suit only a reader that does not verify it.
std::string png(std::uint32_t width, std::uint32_t height, const std::string& chunk = "IHDR") {
  return "\x89PNG\r\n\x1A\n"s + be32(13) + chunk + be32(width) + be32(height) + "\x08\x02\0\0\0"s +
         be32(0) + be32(0) + "IEND" + be32(0xAE426082);
}

// A JPEG segment's length counts its own two bytes but not the marker: the 65-byte DQT body gives
// 67. Bodies over 65533 bytes would overflow the field.
std::string segment(unsigned marker, const std::string& body) {
  return "\xFF"s + static_cast<char>(marker) + be16(static_cast<std::uint32_t>(body.size() + 2)) +
         body;
}
// The frame stores height before width, the reverse of the parameters. The leading 8 is the sample
// precision and the 3 after the sizes the component count, which the JPEG rows expect back as 8,
// 3.
std::string frame(unsigned marker, std::uint32_t width, std::uint32_t height) {
  return segment(marker,
                 "\x08"s + be16(height) + be16(width) + "\x03\x01\x22\0\x02\x11\x01\x03\x11\x01"s);
}
// A bare marker without a length, so it cannot come from segment().
const std::string soi = "\xFF\xD8"s;
const std::string app0 = segment(0xE0, "JFIF\0\x01\x01\0\0\x48\0\x48\0\0"s);
const std::string dqt = segment(0xDB, "\0"s + std::string(64, '\x01'));
const std::string dht = segment(0xC4, "\0"s + std::string(16, '\0'));
// The scan bytes and the closing FF D9 marker follow the segment and are not counted in its
// length.
const std::string sos = segment(0xDA, "\x01\x01\0\0\x3F\0"s) + "\x12\x34\xFF\xD9"s;

std::string gif(const std::string& version, std::uint32_t width, std::uint32_t height) {
  return version + le16(width) + le16(height) + "\xF7\0\0"s + std::string(30, '\0') + ";";
}

// The outer size covers everything from "WEBP" on, the inner one just the chunk's data.
std::string riff(const std::string& chunk, const std::string& data) {
  const std::string body = "WEBP" + chunk + le32(static_cast<std::uint32_t>(data.size())) + data;
  return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}
// Lossy: frame tag of a key frame, start code, then 14-bit sizes whose top bits are a scale.
std::string webp_lossy(std::uint32_t width, std::uint32_t height, char frame_tag = '\x50') {
  // Width 800 (0x0320) is stored as 0x4320 and height 1200 (0x04B0) as 0x84B0, so a reader that
  // forgets to mask the top two bits reports a wrong size.
  return riff("VP8 ", frame_tag + "\x2A\x01\x9D\x01\x2A"s + le16(width | 0x4000) +
                          le16(height | 0x8000) + std::string(10, '\0'));
}
// Sizes are stored less one, width in the low 14 bits and height in the next 14. 16384 by 1 gives
// 0x3FFF, the largest width that fits; a zero would wrap around.
std::string webp_lossless(std::uint32_t width, std::uint32_t height) {
  return riff("VP8L", "\x2F"s + le32((width - 1) | (height - 1) << 14) + std::string(10, '\0'));
}
std::string webp_extended(std::uint32_t width, std::uint32_t height) {
  return riff("VP8X", "\x10\0\0\0"s + le24(width - 1) + le24(height - 1));
}

// An empty expected value means the parser must refuse the bytes.
struct header_case {
  const char* name;
  std::string bytes;
  std::optional<image_header> expected;
};

// The cuts fall at chosen bytes: 20 bytes of PNG still hold the width but not the height, 8 bytes
// of GIF likewise, and 40 bytes of JPEG end inside the DQT that starts at offset 20. Half a size
// must count as none.
TEST(image_header, reads_each_formats_size_and_refuses_what_is_no_image_size) {
  const std::vector<header_case> cases = {
      {"png", png(800, 1200), image_header{image_kind::png, 800, 1200}},
      {"png cut before its size", png(800, 1200).substr(0, 20), std::nullopt},
      {"png whose first chunk is not IHDR", png(800, 1200, "gAMA"), std::nullopt},
      {"png of width 0", png(0, 1200), std::nullopt},
      {"png past the format's limit", png(0x80000000u, 10), std::nullopt},
      {"baseline jpeg after metadata", soi + app0 + dqt + frame(0xC0, 800, 1200) + sos,
       image_header{image_kind::jpeg, 800, 1200, 0xC0, 8, 3}},
      // DHT shares the SOF range (C4) and must be skipped, as must fill bytes before a marker.
      {"progressive jpeg after a DHT and fill bytes",
       soi + dht + "\xFF\xFF"s + frame(0xC2, 1000, 1500) + sos,
       image_header{image_kind::jpeg, 1000, 1500, 0xC2, 8, 3}},
      {"lossless jpeg", soi + frame(0xC3, 64, 32) + sos,
       image_header{image_kind::jpeg, 64, 32, 0xC3, 8, 3}},
      {"jpeg with its scan before any frame", soi + app0 + sos, std::nullopt},
      {"jpeg cut inside a segment", (soi + app0 + dqt).substr(0, 40), std::nullopt},
      {"jpeg whose height waits for a DNL", soi + frame(0xC0, 800, 0) + sos, std::nullopt},
      {"jpeg lost in its data", soi + "\x12\x34"s + frame(0xC0, 8, 8), std::nullopt},
      {"gif89a", gif("GIF89a", 640, 480), image_header{image_kind::gif, 640, 480}},
      {"gif87a", gif("GIF87a", 1, 65535), image_header{image_kind::gif, 1, 65535}},
      {"gif cut before its size", gif("GIF89a", 640, 480).substr(0, 8), std::nullopt},
      {"lossy webp (scale bits ignored)", webp_lossy(800, 1200),
       image_header{image_kind::webp, 800, 1200}},
      {"lossy webp that is no key frame", webp_lossy(800, 1200, '\x51'), std::nullopt},
      {"lossless webp", webp_lossless(800, 1200), image_header{image_kind::webp, 800, 1200}},
      {"lossless webp at the 14-bit limit", webp_lossless(16384, 1),
       image_header{image_kind::webp, 16384, 1}},
      {"extended webp (24-bit sizes)", webp_extended(4000, 70000),
       image_header{image_kind::webp, 4000, 70000}},
      {"webp with an unknown first chunk", riff("VP9 ", std::string(16, '\0')), std::nullopt},
      {"an error page", "<html><body>502 Bad Gateway</body></html>", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const header_case& c : cases) {
    // Non-fatal, so one wrong row does not hide the others.
    EXPECT_EQ(books::parse_image_header(c.bytes), c.expected) << c.name;
  }
}

TEST(image_header, reads_the_generated_pages_of_every_format) {
  using fake_service::image_format;
  const std::vector<std::pair<image_format, image_kind>> formats = {
      {image_format::png, image_kind::png},
      {image_format::jpeg, image_kind::jpeg},
      {image_format::gif, image_kind::gif},
      {image_format::webp, image_kind::webp}};
  for (const auto& [format, kind] : formats) {
    for (const std::size_t size : {600u, 200000u}) {
      const std::string bytes = fake_service::generate_image(format, size, 7);
      const auto header = books::parse_image_header(bytes);
      // Fatal because the lines below dereference the optional.
      ASSERT_TRUE(header) << fake_service::extension(format) << " of " << size << " bytes";
      EXPECT_EQ(header->kind, kind);
      // The generator picks the dimensions, so the test can ask only that they are not zero.
      EXPECT_GT(header->width, 0u);
      EXPECT_GT(header->height, 0u);
    }
  }
}

TEST(image_header, file_reader_looks_past_large_metadata_and_names_a_file_it_cannot_use) {
  test_support::temp_dir dir;
  // Two full-size APP1 segments (a large EXIF block and a thumbnail) push the frame header past
  // the first read.
  const std::string app1 = segment(0xE1, std::string(65000, 'e'));
  const auto jpeg_path = dir.path() / "001.jpg";
  // Each APP1 takes 65004 bytes, so the frame starts at offset 130010.
  test_support::write_file(jpeg_path, soi + app1 + app1 + frame(0xC0, 850, 1300) + sos);
  // The extra parentheses stop the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(books::read_image_header(jpeg_path),
            (image_header{image_kind::jpeg, 850, 1300, 0xC0, 8, 3}));

  const auto html_path = dir.path() / "002.png";
  test_support::write_file(html_path, "<html>gateway timeout</html>");
  // Never written, so opening it has to fail.
  const auto missing_path = dir.path() / "003.png";
  // No image is the page's own trouble; a missing file is the disk's.
  for (const auto& [path, category] : {std::pair{html_path, error_category::unmakeable_book},
                                       std::pair{missing_path, error_category::storage}}) {
    try {
      books::read_image_header(path);
      // Reached only if nothing was thrown; without it a silent success would pass.
      ADD_FAILURE() << "read " << path;
    } catch (const comicfetch::error& failure) {
      EXPECT_EQ(failure.category(), category);
      // The path in the message tells which page is at fault.
      EXPECT_NE(std::string(failure.what()).find(path.string()), std::string::npos)
          << failure.what();
    }
  }
}

}  // namespace
