#include "books/pdf.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "book_samples.hpp"
#include "books/image_header.hpp"
#include "books/image_pixels.hpp"
#include "comicfetch/comicfetch.hpp"

namespace {

using namespace book_samples;
using namespace comicfetch;
using books::book_layout;
using nlohmann::json;

// What qpdf makes of the file: the verdict of --check, and its JSON with every stream's raw bytes
// (as stored, filters not undone) in files beside it.
struct pdf_reading {
  std::string check;
  json document;
  fs::path streams;

  const json& object(const std::string& reference) const {
    return document.at("qpdf").at(1).at("obj:" + reference);
  }
  std::string stream_bytes(const std::string& reference) const {
    return test_support::read_file(
        object(reference).at("stream").at("datafile").get<std::string>());
  }
};

pdf_reading read_pdf(const fs::path& file, const fs::path& work) {
  pdf_reading reading;
  reading.check = test_support::qpdf_check(file);
  reading.streams = work / "streams";
  fs::create_directories(reading.streams);
  const fs::path json_file = work / "pdf.json";
  const auto dump =
      run_tool("/usr/bin/qpdf", {"--json=2", "--json-stream-data=file",
                                 "--json-stream-prefix=" + (reading.streams / "s").string(),
                                 "--decode-level=none", file.string(), json_file.string()});
  if (dump.exit_code != 0) throw std::runtime_error("qpdf --json failed: " + dump.err);
  reading.document = json::parse(test_support::read_file(json_file));
  return reading;
}

constexpr const char* clean_check = test_support::qpdf_clean;

// A valid PNG of any size, mostly zeros (so small once deflated): greyscale, or of the colour type
// given with its samples per pixel.
std::string blank_png(std::uint32_t width, std::uint32_t height, char colour_type = 0,
                      std::uint32_t samples = 1) {
  const auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  const auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const auto crc =
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<std::uint32_t>(data.size())) + body +
           be32(static_cast<std::uint32_t>(crc));
  };
  const std::string raw((width * samples + 1) * static_cast<std::size_t>(height), '\0');
  std::string packed(compressBound(static_cast<uLong>(raw.size())), '\0');
  uLongf packed_size = static_cast<uLongf>(packed.size());
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
           reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
  packed.resize(packed_size);
  return std::string("\x89PNG\r\n\x1A\n", 8) +
         chunk("IHDR", be32(width) + be32(height) + std::string{'\x08', colour_type, 0, 0, 0}) +
         chunk("IDAT", packed) + chunk("IEND", "");
}

// The concatenated IDAT data of a PNG: what a PDF reader inflates with PNG predictors.
std::string idat_of(const std::string& png) {
  std::string data;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(png[at + i]);
    if (png.compare(at + 4, 4, "IDAT") == 0) data += png.substr(at + 8, length);
    at += 12 + length;
  }
  return data;
}

class pdf_writer : public ::testing::Test {
 protected:
  test_support::temp_dir dir;
  book_sample sample =
      make_book(dir.path(), {{"Ch. 1 - " + hostile, {image_format::png, image_format::jpeg}},
                             {"", {image_format::jpeg, image_format::png, image_format::jpeg}}});
  fs::path target = dir.path() / "The Series 3.pdf";
};

TEST_F(pdf_writer,
       one_page_per_image_at_its_size_with_jpeg_passed_through_and_chapters_bookmarked) {
  add_cover(sample, dir.path() / "cover.jpg", image_format::jpeg);
  books::write_pdf(sample.book, target);

  const pdf_reading pdf = read_pdf(target, dir.path());
  EXPECT_NE(pdf.check.find(clean_check), std::string::npos) << pdf.check;
  const json& pages = pdf.document.at("pages");
  ASSERT_EQ(pages.size(), sample.sources.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i));
    const auto header = books::parse_image_header(sample.sources[i]);
    ASSERT_TRUE(header);
    // 72 dpi: a point per pixel.
    const json& page = pdf.object(pages[i].at("object").get<std::string>());
    EXPECT_EQ(page.at("value").at("/MediaBox"), json::array({0, 0, header->width, header->height}));
    ASSERT_EQ(pages[i].at("images").size(), 1u);
    const json& image = pages[i].at("images").at(0);
    // The size the PDF library read itself (libpng for PNG) agrees with the header reader's.
    EXPECT_EQ(image.at("width"), header->width);
    EXPECT_EQ(image.at("height"), header->height);
    // Its one contents stream draws that image over the whole page, uncompressed (a few bytes).
    ASSERT_EQ(pages[i].at("contents").size(), 1u);
    const std::string contents = pages[i].at("contents").at(0);
    EXPECT_FALSE(pdf.object(contents).at("stream").at("dict").contains("/Filter"));
    EXPECT_EQ(pdf.stream_bytes(contents), "q " + std::to_string(header->width) + " 0 0 " +
                                              std::to_string(header->height) + " 0 0 cm " +
                                              image.at("name").get<std::string>() + " Do Q\n");
    if (header->kind == storage::image_kind::jpeg) {
      EXPECT_EQ(image.at("filter"), json::array({"/DCTDecode"}));
      EXPECT_TRUE(pdf.stream_bytes(image.at("object")) == sample.sources[i])
          << "the JPEG was not embedded as it is";
      // Described from the frame header: the samples' JPEGs are 8-bit greyscale.
      const json& dict = pdf.object(image.at("object")).at("stream").at("dict");
      EXPECT_EQ(dict.at("/ColorSpace"), "/DeviceGray");
      EXPECT_EQ(dict.at("/BitsPerComponent"), 8);
    } else {
      // The PNG's compressed rows go in as they are, read with PNG predictors: no re-encoding.
      EXPECT_EQ(image.at("filter"), json::array({"/FlateDecode"}));
      const json& stream = pdf.object(image.at("object")).at("stream").at("dict");
      EXPECT_EQ(stream.at("/DecodeParms"), json({{"/Predictor", 15},
                                                 {"/Colors", 3},
                                                 {"/BitsPerComponent", 8},
                                                 {"/Columns", header->width}}));
      EXPECT_TRUE(pdf.stream_bytes(image.at("object")) == idat_of(sample.sources[i]))
          << "the PNG data was not embedded as it is";
    }
  }

  // A bookmark per chapter, on its first page (the cover is page 1).
  const json& outlines = pdf.document.at("outlines");
  ASSERT_EQ(outlines.size(), 2u);
  EXPECT_EQ(outlines[0].at("destpageposfrom1"), 2);
  EXPECT_EQ(outlines[1].at("destpageposfrom1"), 4);
  EXPECT_EQ(outlines[1].at("title"), "Chapter 2");
  // Markup stays text, CJK survives, and what the library cannot encode becomes U+FFFD.
  EXPECT_EQ(outlines[0].at("title"),
            "Ch. 1 - A & B <i>\"x\"</i> 'q' ]]>   [0m \uFFFD\uFFFD \u65e5\u672c \uFFFD");

  const json& trailer = pdf.document.at("qpdf").at(1).at("trailer").at("value");
  const json& info = pdf.object(trailer.at("/Info").get<std::string>()).at("value");
  EXPECT_EQ(info.at("/Title"), "u:The Series, Vol. 3");
  EXPECT_EQ(info.at("/Author"), "u:Author One, Both Hands, Artist Two");
  EXPECT_EQ(info.at("/Creator"), "u:comicfetch");
  EXPECT_EQ(info.at("/Keywords"), "u:The Series, Group A, Group & B");
  const std::string subject = info.at("/Subject");
  EXPECT_NE(subject.find("Scanlation: Group A, Group & B."), std::string::npos) << subject;
  EXPECT_NE(subject.find(sample.book.source_url), std::string::npos) << subject;
  const json& catalog = pdf.object(trailer.at("/Root").get<std::string>()).at("value");
  EXPECT_FALSE(catalog.contains("/ViewerPreferences"));
}

// A book of one chapter says where it stands, and every PDF says the language of its text.
TEST_F(pdf_writer, a_chapter_book_carries_its_volume_chapter_and_language) {
  sample.book.volume_index.reset();
  sample.book.chapter_number = "10.5";
  sample.book.volume = "2";
  books::write_pdf(sample.book, target);
  const pdf_reading pdf = read_pdf(target, dir.path());
  EXPECT_NE(pdf.check.find(clean_check), std::string::npos) << pdf.check;
  const json& trailer = pdf.document.at("qpdf").at(1).at("trailer").at("value");
  const json& info = pdf.object(trailer.at("/Info").get<std::string>()).at("value");
  const std::string subject = info.at("/Subject");
  EXPECT_NE(subject.find("The Series, volume 2, chapter 10.5"), std::string::npos) << subject;
  const json& catalog = pdf.object(trailer.at("/Root").get<std::string>()).at("value");
  EXPECT_EQ(catalog.at("/Lang"), "u:en");
}

TEST_F(pdf_writer, japanese_original_asks_viewers_to_pair_pages_right_to_left) {
  sample.book.layout = book_layout::right_to_left;
  books::write_pdf(sample.book, target);
  const pdf_reading pdf = read_pdf(target, dir.path());
  EXPECT_NE(pdf.check.find(clean_check), std::string::npos) << pdf.check;
  const json& trailer = pdf.document.at("qpdf").at(1).at("trailer").at("value");
  const json& catalog = pdf.object(trailer.at("/Root").get<std::string>()).at("value");
  EXPECT_EQ(catalog.at("/ViewerPreferences").at("/Direction"), "/R2L");
  EXPECT_EQ(pdf.document.at("pages").size(), sample.sources.size());
}

TEST_F(pdf_writer, long_strip_taller_than_a_pdf_page_is_scaled_down_whole_and_scrolls) {
  // PDF pages stop at 14,400 units: a 100 x 20,000 strip becomes a 72 x 14,400 page, its image
  // still every pixel.
  sample.book.layout = book_layout::long_strip;
  test_support::write_file(sample.book.chapters[1].folder / "002.png", blank_png(100, 20000));
  books::write_pdf(sample.book, target);

  const pdf_reading pdf = read_pdf(target, dir.path());
  EXPECT_NE(pdf.check.find(clean_check), std::string::npos) << pdf.check;
  const json& tall = pdf.document.at("pages").at(3);
  EXPECT_EQ(pdf.object(tall.at("object")).at("value").at("/MediaBox"),
            json::array({0, 0, 72, 14400}));
  EXPECT_EQ(tall.at("images").at(0).at("width"), 100);
  EXPECT_EQ(tall.at("images").at(0).at("height"), 20000);
  const json& trailer = pdf.document.at("qpdf").at(1).at("trailer").at("value");
  EXPECT_EQ(pdf.object(trailer.at("/Root").get<std::string>()).at("value").at("/PageLayout"),
            "/OneColumn");
}

TEST_F(pdf_writer, png_pages_with_transparency_are_decoded_and_kept_whole) {
  // RGBA, and a palette-less greyscale with alpha: no PDF filter reads their alpha as it is.
  test_support::write_file(sample.book.chapters[0].folder / "001.png", blank_png(30, 20, 6, 4));
  test_support::write_file(sample.book.chapters[1].folder / "002.png", blank_png(10, 40, 4, 2));
  books::write_pdf(sample.book, target);

  const pdf_reading pdf = read_pdf(target, dir.path());
  EXPECT_NE(pdf.check.find(clean_check), std::string::npos) << pdf.check;
  const json& pages = pdf.document.at("pages");
  ASSERT_EQ(pages.size(), sample.sources.size());
  EXPECT_EQ(pages.at(0).at("images").at(0).at("width"), 30);
  EXPECT_EQ(pages.at(0).at("images").at(0).at("height"), 20);
  EXPECT_EQ(pages.at(3).at("images").at(0).at("width"), 10);
  EXPECT_EQ(pages.at(3).at("images").at(0).at("height"), 40);
}

// The images pdfimages takes out of the file, in the order it lists them, with the type it
// gives each ("image", "smask").
std::vector<std::pair<std::string, std::string>> images_in(const fs::path& file,
                                                           const fs::path& work) {
  const auto listed = run_tool("/usr/bin/pdfimages", {"-list", file.string()});
  if (listed.exit_code != 0) throw std::runtime_error("pdfimages -list failed: " + listed.err);
  const fs::path prefix = work / "img";
  const auto taken = run_tool("/usr/bin/pdfimages", {"-png", file.string(), prefix.string()});
  if (taken.exit_code != 0) throw std::runtime_error("pdfimages -png failed: " + taken.err);
  std::vector<std::pair<std::string, std::string>> images;
  std::istringstream lines(listed.out);
  std::string line;
  std::getline(lines, line);  // the heading
  std::getline(lines, line);  // its rule
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string page, number, type;
    fields >> page >> number >> type;
    char name[16];
    std::snprintf(name, sizeof name, "-%03zu.png", images.size());
    images.emplace_back(type, test_support::read_file(prefix.string() + name));
  }
  return images;
}

TEST_F(pdf_writer, gif_webp_and_animated_pages_hold_every_pixel_and_their_transparency) {
  test_support::temp_dir pages;
  book_sample mixed = make_book(pages.path(), {{"Ch. 1", {image_format::gif, image_format::webp}},
                                               {"Ch. 2", {image_format::gif, image_format::png}}});
  // The third page becomes an animation: its first frame is the page.
  const fs::path animated = mixed.book.chapters[1].folder / mixed.book.chapters[1].pages[0].file;
  mixed.sources[2] = fake_service::animate_gif(mixed.sources[2]);
  test_support::write_file(animated, mixed.sources[2]);
  books::write_pdf(mixed.book, target);

  const pdf_reading pdf = read_pdf(target, dir.path());
  EXPECT_NE(pdf.check.find(clean_check), std::string::npos) << pdf.check;
  const auto images = images_in(target, dir.path());
  // A GIF with a transparent colour brings its mask; the WebP and PNG are opaque.
  std::vector<std::string> types;
  for (const auto& [type, png] : images) types.push_back(type);
  EXPECT_EQ(types,
            (std::vector<std::string>{"image", "smask", "image", "image", "smask", "image"}));
  ASSERT_EQ(images.size(), 6u);
  const std::vector<std::pair<std::size_t, std::optional<std::size_t>>> page_images = {
      {0, 1}, {2, std::nullopt}, {3, 4}, {5, std::nullopt}};
  for (std::size_t p = 0; p < page_images.size(); ++p) {
    SCOPED_TRACE("page " + std::to_string(p + 1));
    const books::image_pixels served = books::decode_image(mixed.sources[p]);
    const books::image_pixels stored = books::decode_image(images[page_images[p].first].second);
    EXPECT_EQ(stored.width, served.width);
    EXPECT_EQ(stored.height, served.height);
    EXPECT_TRUE(stored.pixels == served.pixels) << "the pixels differ";
    if (const auto mask = page_images[p].second) {
      EXPECT_FALSE(served.alpha.empty());
      EXPECT_TRUE(books::decode_image(images[*mask].second).pixels == served.alpha)
          << "the transparency differs";
    } else {
      EXPECT_TRUE(served.alpha.empty());
    }
  }
}

TEST_F(pdf_writer, a_twelve_bit_jpeg_no_decoder_reads_refuses_the_book_by_page) {
  const fs::path page = sample.book.chapters[1].folder / "001.jpg";
  test_support::write_file(page, fake_service::twelve_bit_jpeg(fake_service::generate_image(
                                     image_format::jpeg, page_bytes, 7)));
  sample.book.chapters[1].pages[0].file = "001.jpg";
  try {
    books::write_pdf(sample.book, target);
    ADD_FAILURE() << "a PDF with a 12-bit JPEG page was written";
  } catch (const comicfetch::error& failure) {
    const std::string message = failure.what();
    EXPECT_EQ(failure.category(), error_category::unmakeable_book) << message;
    EXPECT_NE(message.find("page 1 of \"Chapter 2\""), std::string::npos) << message;
    EXPECT_NE(message.find(page.string()), std::string::npos) << message;
    EXPECT_NE(message.find("precision 12"), std::string::npos) << message;
  }
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(target.string() + ".part"));
}

TEST_F(pdf_writer, a_cover_no_pdf_can_hold_is_left_out_and_said) {
  add_cover(sample, dir.path() / "cover.jpg", image_format::jpeg);
  test_support::write_file(*sample.book.cover,
                           fake_service::twelve_bit_jpeg(
                               fake_service::generate_image(image_format::jpeg, page_bytes, 9)));
  books::pdf_writer writer(sample.book, target);
  for (std::size_t c = 0; c < sample.book.chapters.size(); ++c) {
    ASSERT_EQ(writer.add_chapter(sample.book.chapters[c], c + 1), std::nullopt);
  }
  writer.finish();
  ASSERT_TRUE(writer.cover_left_out());
  EXPECT_NE(writer.cover_left_out()->find("cover.jpg"), std::string::npos);
  const pdf_reading pdf = read_pdf(target, dir.path());
  EXPECT_NE(pdf.check.find(clean_check), std::string::npos) << pdf.check;
  EXPECT_EQ(pdf.document.at("pages").size(), sample.sources.size() - 1);  // the pages alone
}

}  // namespace
