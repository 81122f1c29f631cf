#include "books/pdf.hpp"

#include <gtest/gtest.h>
#include <vips/vips.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "book_samples.hpp"
#include "books/colour_index.hpp"
#include "books/gif_frame.hpp"
#include "books/image_header.hpp"
#include "books/image_library.hpp"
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

// The page's one image object, as qpdf reads its dictionary.
const json& page_image_dictionary(const pdf_reading& pdf, std::size_t page) {
  const json& pages = pdf.document.at("pages");
  return pdf.object(pages.at(page).at("images").at(0).at("object").get<std::string>())
      .at("stream")
      .at("dict");
}

// Every opaque pixel of the served image is the stored one's. With `hidden` (the colour the stored
// image's mask hides), exactly the served image's transparent pixels show that colour; without
// it, transparent pixels are not compared.
void expect_same_picture(const std::string& served_bytes, const std::string& stored_bytes,
                         const std::optional<std::string>& hidden) {
  const books::image_pixels served = books::decode_image(served_bytes);
  const books::image_pixels stored = books::decode_image(stored_bytes);
  ASSERT_EQ(stored.width, served.width);
  ASSERT_EQ(stored.height, served.height);
  ASSERT_EQ(stored.colours, 3);
  ASSERT_EQ(served.colours, 3);
  std::size_t differ = 0, hidden_right = 0, hidden_wrong = 0;
  for (std::size_t p = 0; p < std::size_t{served.width} * served.height; ++p) {
    const std::string_view shown(stored.pixels.data() + p * 3, 3);
    const bool transparent = !served.alpha.empty() && served.alpha[p] == '\0';
    if (!transparent) {
      differ += shown != std::string_view(served.pixels.data() + p * 3, 3);
      if (hidden) hidden_wrong += shown == *hidden;
    } else if (hidden) {
      (shown == *hidden ? hidden_right : hidden_wrong) += 1;
    }
  }
  EXPECT_EQ(differ, 0u) << "pixels differ";
  EXPECT_EQ(hidden_wrong, 0u) << "the mask hides other pixels than the transparent ones";
  if (hidden) {
    EXPECT_GT(hidden_right, 0u) << "no pixel is transparent: the case shows nothing";
  }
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
  // One image a page: a GIF's transparency is a colour of its table, masked by its index.
  ASSERT_EQ(images.size(), 4u);
  for (const auto& [type, png] : images) EXPECT_EQ(type, "image");
  // The fake's GIFs make colour 0 (0, 0, 255) transparent, and no other colour is that one.
  const std::string colour_zero("\x00\x00\xff", 3);
  for (std::size_t p = 0; p < images.size(); ++p) {
    SCOPED_TRACE("page " + std::to_string(p + 1));
    const bool gif = p == 0 || p == 2;
    const json& image = page_image_dictionary(pdf, p);
    if (gif) {
      // The GIF's own codes, re-packed, not its decoded pixels.
      EXPECT_EQ(image.at("/Filter"), "/LZWDecode");
      EXPECT_EQ(image.at("/Mask"), json::array({0, 0}));
    }
    expect_same_picture(mixed.sources[p], images[p].second,
                        gif ? std::optional<std::string>(colour_zero) : std::nullopt);
  }
}

// A GIF as another encoder writes it, `pixels` quantised to at most 2^depth colours.
std::string encoded_gif(const std::string& pixels, int width, int height, int depth,
                        bool interlace) {
  static_cast<void>(books::vips());  // started (and loaded) the component's way first
  VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, 3,
                                                     VIPS_FORMAT_UCHAR);
  const books::image_handle owned(image);
  void* buffer = nullptr;
  std::size_t size = 0;
  if (image == nullptr ||
      vips_gifsave_buffer(image, &buffer, &size, "bitdepth", depth, "interlace",
                          interlace ? TRUE : FALSE, "dither", 0.0, nullptr) != 0) {
    throw std::runtime_error("cannot encode a sample GIF");
  }
  const books::memory_handle memory(buffer);
  return std::string(static_cast<const char*>(buffer), size);
}

TEST_F(pdf_writer, gifs_of_another_encoder_keep_every_pixel_re_packed_or_decoded) {
  // Bands of colour with a little texture: runs the LZW table grows on, to 12-bit codes.
  const auto bands = [](int width, int height) {
    std::string pixels(std::size_t(width) * std::size_t(height) * 3, '\0');
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        for (int b = 0; b < 3; ++b) {
          pixels[static_cast<std::size_t>((y * width + x) * 3 + b)] =
              static_cast<char>((x / 7 * 37 + y / 5 * 11 + b * 85 + (x * y) % 3 * 40) % 256);
        }
      }
    }
    return pixels;
  };
  struct gif_case {
    const char* name;
    int width, height, depth;
    bool interlace;
    bool re_packed;
  };
  for (const gif_case& c : {
           gif_case{"256 colours", 300, 200, 8, false, true},
           gif_case{"16 colours: 5-bit codes to begin", 60, 40, 4, false, true},
           gif_case{"2 colours", 300, 200, 1, false, true},
           // PDF's literals are always bytes: its table holds 240 entries fewer than this GIF's.
           gif_case{"16 colours, a table fuller than a PDF reader's", 300, 200, 4, false, false},
           gif_case{"interlaced: rows out of order", 300, 200, 8, true, false},
       }) {
    SCOPED_TRACE(c.name);
    const std::string gif =
        encoded_gif(bands(c.width, c.height), c.width, c.height, c.depth, c.interlace);
    EXPECT_EQ(books::repack_gif(gif).has_value(), c.re_packed);
    test_support::temp_dir work;
    book_sample one = make_book(work.path(), {{"Ch. 1", {image_format::gif}}});
    test_support::write_file(one.book.chapters[0].folder / one.book.chapters[0].pages[0].file, gif);
    const fs::path file = work.path() / "one.pdf";
    books::write_pdf(one.book, file);
    const pdf_reading pdf = read_pdf(file, work.path());
    EXPECT_NE(pdf.check.find(clean_check), std::string::npos) << pdf.check;
    EXPECT_EQ(page_image_dictionary(pdf, 0).at("/Filter"),
              c.re_packed ? "/LZWDecode" : "/FlateDecode");
    const auto images = images_in(file, work.path());
    ASSERT_EQ(images.size(), 1u);
    expect_same_picture(gif, images[0].second, std::nullopt);
  }
  // Damaged data is decoded (and judged) by the decoder, never re-packed as it is.
  const std::string whole = encoded_gif(bands(300, 200), 300, 200, 8, false);
  EXPECT_FALSE(books::repack_gif(whole.substr(0, whole.size() / 2)).has_value());
  EXPECT_FALSE(books::repack_gif(whole.substr(0, 20)).has_value());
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

// A lossless WebP of RGBA `pixels`, as another encoder writes it.
std::string encoded_webp(const std::string& pixels, int width, int height) {
  static_cast<void>(books::vips());  // started (and loaded) the component's way first
  VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, 4,
                                                     VIPS_FORMAT_UCHAR);
  const books::image_handle owned(image);
  void* buffer = nullptr;
  std::size_t size = 0;
  if (image == nullptr ||
      vips_webpsave_buffer(image, &buffer, &size, "lossless", TRUE, nullptr) != 0) {
    throw std::runtime_error("cannot encode a sample WebP");
  }
  const books::memory_handle memory(buffer);
  return std::string(static_cast<const char*>(buffer), size);
}

// A stream the writer deflated with no predictor, inflated: its samples as stored.
std::string inflated(const std::string& deflated, std::size_t size) {
  std::string samples(size, '\0');
  uLongf got = static_cast<uLongf>(size);
  if (uncompress(reinterpret_cast<Bytef*>(samples.data()), &got,
                 reinterpret_cast<const Bytef*>(deflated.data()),
                 static_cast<uLong>(deflated.size())) != Z_OK) {
    throw std::runtime_error("a stored image does not inflate to its size");
  }
  return samples;
}

// An 8-bit RGB or an indexed image the writer deflated with no predictor, read as a PDF reader
// does: its RGB samples.
std::string stored_colours(const pdf_reading& pdf, const std::string& reference) {
  const json& dictionary = pdf.object(reference).at("stream").at("dict");
  const auto width = dictionary.at("/Width").get<std::size_t>();
  const auto height = dictionary.at("/Height").get<std::size_t>();
  const auto bits = dictionary.at("/BitsPerComponent").get<unsigned>();
  const json& space = dictionary.at("/ColorSpace");
  if (!space.is_array()) return inflated(pdf.stream_bytes(reference), width * height * 3);
  // ["/Indexed", "/DeviceRGB", highest index, "b:<the table in hex>"]
  const std::string hex = space.at(3).get<std::string>();
  if (hex.rfind("b:", 0) != 0) throw std::runtime_error("a colour table not in hex: " + hex);
  std::string table;
  for (std::size_t at = 2; at + 1 < hex.size(); at += 2) {
    table += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
  }
  const std::size_t row_bytes = (width * bits + 7) / 8;
  const std::string rows = inflated(pdf.stream_bytes(reference), row_bytes * height);
  std::string rgb;
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const std::size_t bit = x * bits;
      const auto byte = static_cast<unsigned char>(rows[y * row_bytes + bit / 8]);
      const unsigned index = (byte >> (8 - bits - bit % 8)) & ((1U << bits) - 1);
      if (index * 3 + 3 > table.size()) throw std::runtime_error("an index past the table");
      rgb += table.substr(index * 3, 3);
    }
  }
  return rgb;
}

// A book of the one WebP page `webp`, written as a PDF in `work` and read back.
pdf_reading one_webp_page_pdf(const std::string& webp, const fs::path& work) {
  book_sample one = make_book(work, {{"Ch. 1", {image_format::webp}}});
  test_support::write_file(one.book.chapters[0].folder / one.book.chapters[0].pages[0].file, webp);
  const fs::path file = work / "one.pdf";
  books::write_pdf(one.book, file);
  return read_pdf(file, work);
}

TEST_F(pdf_writer, pages_of_few_colours_are_stored_as_indexes_and_keep_every_pixel) {
  // Decoded to RGB, a page of at most 256 colours is stored as the fewest bits an index that reach
  // them; rows whose width does not fill their last byte show where a packing goes wrong. Poppler's
  // own reading of the stored image must give back every pixel.
  struct colours_case {
    const char* name;
    int width, height, colours;
    bool coverage;
    unsigned bits;  // 0: too many colours for a table, stored as RGB samples
  };
  for (const colours_case& c : {
           colours_case{"one colour", 9, 7, 1, false, 1},
           colours_case{"two colours, rows ending mid-byte", 37, 23, 2, false, 1},
           colours_case{"four colours", 33, 20, 4, false, 2},
           colours_case{"sixteen colours", 35, 21, 16, false, 4},
           colours_case{"five colours under a partial coverage", 31, 19, 5, true, 4},
           colours_case{"256 colours", 64, 40, 256, false, 8},
           colours_case{"257 colours", 64, 41, 257, false, 0},
       }) {
    SCOPED_TRACE(c.name);
    std::string rgba;
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        // Every colour of the count appears, each its own: the low byte and the high bit of its
        // number tell it apart.
        const int colour = (y * c.width + x) % c.colours;
        rgba += static_cast<char>(colour & 0xFF);
        rgba += static_cast<char>(colour > 0xFF ? 200 : 17);
        rgba += static_cast<char>((colour * 37) & 0xFF);
        // Coverage never 0, where an encoder may change the colours it hides.
        rgba += c.coverage ? static_cast<char>(1 + (x * 7 + y * 3) % 255) : '\xFF';
      }
    }
    const std::string webp = encoded_webp(rgba, c.width, c.height);
    test_support::temp_dir work;
    const pdf_reading pdf = one_webp_page_pdf(webp, work.path());
    EXPECT_NE(pdf.check.find(clean_check), std::string::npos) << pdf.check;
    const json& image = page_image_dictionary(pdf, 0);
    const json& space = image.at("/ColorSpace");
    if (c.bits == 0) {
      EXPECT_EQ(space, "/DeviceRGB");
      EXPECT_EQ(image.at("/BitsPerComponent"), 8);
    } else {
      ASSERT_TRUE(space.is_array()) << space;
      EXPECT_EQ(space.at(0), "/Indexed");
      EXPECT_EQ(space.at(2), c.colours - 1);
      EXPECT_EQ(image.at("/BitsPerComponent"), c.bits);
    }
    EXPECT_EQ(image.contains("/SMask"), c.coverage);
    const std::string reference =
        pdf.document.at("pages").at(0).at("images").at(0).at("object").get<std::string>();
    const books::image_pixels served = books::decode_image(webp);
    EXPECT_TRUE(stored_colours(pdf, reference) == served.pixels) << "the pixels differ";
  }
}

TEST_F(pdf_writer, a_page_of_noise_and_a_page_partly_flat_keep_every_pixel_and_their_repeats) {
  // Eight colours at random over the whole page, as a scan's grain: no repeats worth a search.
  // The same noise under a white top half: the white must still cost next to nothing, however
  // the noise below it is coded.
  constexpr int side = 1024;
  std::mt19937 random(5);
  std::string noise_rgba, flat_top_rgba;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const auto colour = static_cast<char>(32 * (random() % 8));
      const std::string pixel{colour, static_cast<char>(255 - colour), colour, '\xFF'};
      noise_rgba += pixel;
      flat_top_rgba += y < side / 2 ? std::string("\xFF\xFF\xFF\xFF") : pixel;
    }
  }
  std::vector<std::size_t> stored_sizes;
  for (const std::string* rgba : {&noise_rgba, &flat_top_rgba}) {
    SCOPED_TRACE(rgba == &noise_rgba ? "noise" : "white top half");
    const std::string webp = encoded_webp(*rgba, side, side);
    test_support::temp_dir work;
    const pdf_reading pdf = one_webp_page_pdf(webp, work.path());
    EXPECT_NE(pdf.check.find(clean_check), std::string::npos) << pdf.check;
    EXPECT_EQ(page_image_dictionary(pdf, 0).at("/BitsPerComponent"), 4);
    const std::string reference =
        pdf.document.at("pages").at(0).at("images").at(0).at("object").get<std::string>();
    EXPECT_TRUE(stored_colours(pdf, reference) == books::decode_image(webp).pixels)
        << "the pixels differ";
    stored_sizes.push_back(pdf.stream_bytes(reference).size());
  }
  // Three bits of noise a pixel in four-bit indexes: about three quarters of their half megabyte.
  const std::size_t indexes = side * side / 2;
  EXPECT_LT(stored_sizes[0], indexes * 4 / 5);
  // Half the noise, and a white half coded in repeats: about half of that. The white half coded
  // as the noise is (a bit or more an index byte) would add an eighth of its size.
  EXPECT_LT(stored_sizes[1], stored_sizes[0] * 11 / 20);
}

TEST_F(pdf_writer, decoded_pages_keep_every_sample_and_coverage_in_their_order) {
  // More WebP pages than are prepared at once, across chapters (prepared ahead over their ends),
  // each its own picture, of sizes whose rows do not fill the decoder's strips evenly: the pages,
  // their rows and their coverage must each land where they belong. Coverage never 0, where an
  // encoder may change the colours it hides.
  struct case_sample {
    const char* name;
    bool opaque;
  };
  for (const case_sample c : {case_sample{"partly transparent", false}, {"all opaque", true}}) {
    SCOPED_TRACE(c.name);
    constexpr std::size_t page_count = 24;
    test_support::temp_dir pages;
    const auto webp = [](std::size_t count) {
      return std::vector<image_format>(count, image_format::webp);
    };
    book_sample book = make_book(
        pages.path(), {{"Ch. 1", webp(6)}, {"Ch. 2", webp(1)}, {"Ch. 3", webp(page_count - 7)}});
    std::vector<std::string> colours, coverage;
    std::vector<std::pair<int, int>> sizes;
    for (std::size_t p = 0; p < page_count; ++p) {
      const int width = 29 + static_cast<int>(p), height = 61 + 3 * static_cast<int>(p);
      std::string rgba, rgb, alpha;
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const std::string pixel{static_cast<char>(x * 5 + static_cast<int>(p)),
                                  static_cast<char>(y * 3), static_cast<char>(x ^ y)};
          const char a = c.opaque ? '\xFF' : static_cast<char>(1 + (x * 7 + y * 3 + p) % 255);
          rgba += pixel + a;
          rgb += pixel;
          alpha += a;
        }
      }
      const std::size_t chapter = p < 6 ? 0 : p < 7 ? 1 : 2;
      const std::size_t in_chapter = p < 6 ? p : p < 7 ? p - 6 : p - 7;
      const auto& pages_of = book.book.chapters[chapter];
      test_support::write_file(pages_of.folder / pages_of.pages[in_chapter].file,
                               encoded_webp(rgba, width, height));
      colours.push_back(rgb);
      coverage.push_back(alpha);
      sizes.emplace_back(width, height);
    }
    const fs::path file = pages.path() / "book.pdf";
    books::write_pdf(book.book, file);

    const pdf_reading pdf = read_pdf(file, pages.path());
    EXPECT_NE(pdf.check.find(clean_check), std::string::npos) << pdf.check;
    ASSERT_EQ(pdf.document.at("pages").size(), page_count);
    for (std::size_t p = 0; p < page_count; ++p) {
      SCOPED_TRACE("page " + std::to_string(p + 1));
      const std::string image =
          pdf.document.at("pages").at(p).at("images").at(0).at("object").get<std::string>();
      const json& dictionary = pdf.object(image).at("stream").at("dict");
      EXPECT_EQ(dictionary.at("/Width"), sizes[p].first);
      EXPECT_EQ(dictionary.at("/Height"), sizes[p].second);
      EXPECT_EQ(dictionary.at("/Filter"), "/FlateDecode");
      EXPECT_TRUE(inflated(pdf.stream_bytes(image), colours[p].size()) == colours[p])
          << "the colours differ";
      if (c.opaque) {
        EXPECT_FALSE(dictionary.contains("/SMask")) << "a mask that hides nothing";
      } else {
        ASSERT_TRUE(dictionary.contains("/SMask"));
        const std::string mask = dictionary.at("/SMask").get<std::string>();
        EXPECT_TRUE(inflated(pdf.stream_bytes(mask), coverage[p].size()) == coverage[p])
            << "the coverage differs";
      }
    }
  }
}

// One WebP page of `width` x `height` in a PDF: its colours come back sample for sample.
void a_large_page_keeps_every_sample(int width, int height) {
  test_support::temp_dir pages;
  book_sample book = make_book(pages.path(), {{"Ch. 1", {image_format::webp}}});
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::string rgba(pixels * 4, '\xFF'), rgb(pixels * 3, '\0');
  for (std::size_t at = 0; at < pixels; ++at) {
    const auto x = static_cast<int>(at % static_cast<std::size_t>(width));
    const auto y = static_cast<int>(at / static_cast<std::size_t>(width));
    const char pixel[] = {static_cast<char>(x / 7), static_cast<char>(y / 5),
                          static_cast<char>((x + y) / 64)};
    std::copy(pixel, pixel + 3, rgb.begin() + static_cast<std::ptrdiff_t>(at * 3));
    std::copy(pixel, pixel + 3, rgba.begin() + static_cast<std::ptrdiff_t>(at * 4));
  }
  const auto& chapter = book.book.chapters[0];
  test_support::write_file(chapter.folder / chapter.pages[0].file,
                           encoded_webp(rgba, width, height));
  const fs::path file = pages.path() / "book.pdf";
  books::write_pdf(book.book, file);

  const pdf_reading pdf = read_pdf(file, pages.path());
  EXPECT_NE(pdf.check.find(clean_check), std::string::npos) << pdf.check;
  ASSERT_EQ(pdf.document.at("pages").size(), 1u);
  const std::string image =
      pdf.document.at("pages").at(0).at("images").at(0).at("object").get<std::string>();
  const json& dictionary = pdf.object(image).at("stream").at("dict");
  EXPECT_EQ(dictionary.at("/Width"), width);
  EXPECT_EQ(dictionary.at("/Height"), height);
  EXPECT_TRUE(inflated(pdf.stream_bytes(image), rgb.size()) == rgb) << "the colours differ";
}

// A page whose colours take more than the writer gathers whole (16 MB: a long strip, or a small
// file claiming a huge image) is deflated as it is decoded, a strip at a time; one larger than a
// WebP is decoded whole (64 MiB) goes through the image library, a strip at a time: every sample
// must still land in its place.
TEST_F(pdf_writer, a_page_too_large_to_gather_keeps_every_sample) {
  struct page_size {
    int width, height;
  };
  // 17.3 MB of colour samples; 67.7 MB, past what a WebP is decoded whole in (opaque: no alpha).
  for (const page_size size : {page_size{2400, 2400}, page_size{4800, 4700}}) {
    SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
    a_large_page_keeps_every_sample(size.width, size.height);
  }
}

// GIF and WebP pages are prepared ahead on the page threads, in reading order among JPEG pages the
// writer reads itself, over chapter ends (a chapter of one page among them) and past what is held
// at once, with the chapters foreseen (a book remade), added as they come, or told one at a time
// when the writer looks further (a download): each page must hold its own image, a GIF its own
// re-packed codes.
TEST_F(pdf_writer, pages_prepared_ahead_keep_their_order_and_images_across_chapters) {
  test_support::temp_dir pages;
  using format = image_format;
  std::vector<format> long_chapter;
  for (int i = 0; i < 60; ++i) {
    long_chapter.push_back(i % 5 == 4 ? format::webp : i % 5 == 2 ? format::jpeg : format::gif);
  }
  const std::vector<chapter_sample> chapters = {
      {"Ch. 1", {format::gif, format::webp, format::jpeg, format::gif}},
      {"Ch. 2", {format::gif}},
      {"Ch. 3", {format::webp}},
      {"Ch. 4", long_chapter}};
  std::vector<format> formats;
  for (const chapter_sample& chapter : chapters) {
    formats.insert(formats.end(), chapter.formats.begin(), chapter.formats.end());
  }
  book_sample book = make_book(pages.path(), chapters);
  enum class told { foreseen, as_they_come, looked_for };
  for (const told how : {told::foreseen, told::as_they_come, told::looked_for}) {
    const std::string name = how == told::foreseen       ? "foreseen"
                             : how == told::as_they_come ? "as-they-come"
                                                         : "looked-for";
    SCOPED_TRACE(name);
    const fs::path work = pages.path() / name;
    fs::create_directories(work);
    const fs::path file = work / "book.pdf";
    {
      books::pdf_writer writer(book.book, file);
      const auto& all = book.book.chapters;
      std::size_t foreseen = 0;
      std::size_t told_when_looking = 0;
      if (how == told::foreseen) {
        for (; foreseen < all.size(); ++foreseen) writer.foresee(all[foreseen]);
      } else if (how == told::looked_for) {
        writer.foresee(all[foreseen++]);
        // Each look tells of one chapter more, as a download's chapters come in one by one.
        writer.look_further_with([&] {
          if (foreseen == all.size()) return;
          writer.foresee(all[foreseen++]);
          ++told_when_looking;
        });
      }
      for (std::size_t c = 0; c < all.size(); ++c) {
        if (how == told::looked_for && foreseen == c) writer.foresee(all[foreseen++]);
        ASSERT_EQ(writer.add_chapter(all[c], c + 1), std::nullopt);
      }
      writer.finish();
      // Chapter 1's four pages fill no look-ahead: every later chapter was told by looking.
      if (how == told::looked_for) {
        EXPECT_EQ(told_when_looking, all.size() - 1);
      }
    }
    const pdf_reading pdf = read_pdf(file, work);
    EXPECT_NE(pdf.check.find(clean_check), std::string::npos) << pdf.check;
    ASSERT_EQ(pdf.document.at("pages").size(), formats.size());
    for (std::size_t p = 0; p < formats.size(); ++p) {
      SCOPED_TRACE("page " + std::to_string(p + 1));
      const std::string image =
          pdf.document.at("pages").at(p).at("images").at(0).at("object").get<std::string>();
      const json& dictionary = pdf.object(image).at("stream").at("dict");
      const std::string stored = pdf.stream_bytes(image);
      const std::string& source = book.sources[p];
      if (formats[p] == format::gif) {
        const auto frame = books::repack_gif(source);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(dictionary.at("/Filter"), "/LZWDecode");
        EXPECT_EQ(dictionary.at("/Width"), frame->width);
        EXPECT_TRUE(stored == frame->codes) << "another page's codes";
      } else if (formats[p] == format::webp) {
        const books::image_pixels pixels = books::decode_image(source);
        EXPECT_EQ(dictionary.at("/Filter"), "/FlateDecode");
        EXPECT_EQ(dictionary.at("/Width"), pixels.width);
        // The fake's WebP pages hold eight colours: stored as indexes into them.
        const auto indexed =
            books::index_colours(reinterpret_cast<const unsigned char*>(pixels.pixels.data()),
                                 pixels.width, pixels.height);
        ASSERT_TRUE(indexed.has_value());
        EXPECT_EQ(dictionary.at("/BitsPerComponent"), indexed->bits);
        EXPECT_TRUE(inflated(stored, indexed->rows.size()) == indexed->rows)
            << "another page's pixels";
      } else {
        EXPECT_EQ(dictionary.at("/Filter"), "/DCTDecode");
        EXPECT_TRUE(stored == source) << "another page's JPEG data";
      }
    }
  }
}

// An animated WebP of `frames` frames of `width` x `height`, each frame a pattern of its own.
std::string animated_webp(int width, int height, int frames) {
  const std::size_t frame = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  std::string pixels(frame * static_cast<std::size_t>(frames), '\xFF');
  for (int f = 0; f < frames; ++f) {
    for (std::size_t at = 0; at < frame; at += 4) {
      std::fill_n(pixels.begin() + static_cast<std::ptrdiff_t>(frame * f + at), 3,
                  static_cast<char>(40 * f + static_cast<int>(at % 200)));
    }
  }
  static_cast<void>(books::vips());
  VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width,
                                                     height * frames, 4, VIPS_FORMAT_UCHAR);
  const books::image_handle owned(image);
  void* buffer = nullptr;
  std::size_t size = 0;
  if (image == nullptr) throw std::runtime_error("cannot make a sample animation");
  vips_image_set_int(image, "page-height", height);
  if (vips_webpsave_buffer(image, &buffer, &size, "lossless", TRUE, nullptr) != 0) {
    throw std::runtime_error("cannot encode a sample animation");
  }
  const books::memory_handle memory(buffer);
  return std::string(static_cast<const char*>(buffer), size);
}

// WebP pages are decoded several at a time: a still one by the WebP decoder, an animation by the
// image library, which keeps its words in one buffer for the whole process. Either way the page
// that stops the book still says why, in the decoder's words.
TEST_F(pdf_writer, webp_pages_failing_together_each_keep_the_decoders_words) {
  for (const bool animations : {false, true}) {
    SCOPED_TRACE(animations ? "animated" : "still");
    test_support::temp_dir pages;
    book_sample broken = make_book(
        pages.path(), {{"Ch. 1", {image_format::webp, image_format::webp, image_format::webp}}});
    for (std::size_t i = 0; i < 3; ++i) {
      if (animations) broken.sources[i] = animated_webp(64 + static_cast<int>(i), 48, 3);
      // Whole headers, half the pixels: the size is read, the decoding fails.
      const auto& chapter = broken.book.chapters[0];
      test_support::write_file(chapter.folder / chapter.pages[i].file,
                               broken.sources[i].substr(0, broken.sources[i].size() / 2));
    }
    for (int run = 0; run < 5; ++run) {
      try {
        books::write_pdf(broken.book, target);
        ADD_FAILURE() << "a PDF with broken WebP pages was written";
      } catch (const comicfetch::error& failure) {
        const std::string message = failure.what();
        EXPECT_NE(message.find("page 1 of \"Ch. 1\""), std::string::npos) << message;
        // The decoder's own words follow what failed.
        EXPECT_NE(message.find("it cannot be decoded: "), std::string::npos) << message;
      }
    }
  }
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
