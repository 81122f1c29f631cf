// Pages fitted to a device: never larger than the screen, never scaled up, proportions kept,
// greyscale when asked, spreads kept, turned or cut in reading order; and books cut into parts.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "books/book_parts.hpp"
#include "books/image_header.hpp"
#include "books/image_library.hpp"
#include "books/image_pixels.hpp"
#include "books/page_processing.hpp"
#include "storage/files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using comicfetch::spread_handling;
using comicfetch::books::device_target;
using comicfetch::books::page_shape;

// An RGB PNG whose left half is dark (20) and right half light (230), with a little noise so it
// is no flat colour a JPEG would reduce to nothing.
fs::path write_halves(const fs::path& file, int width, int height) {
  // Drawn with the library directly: started (and loaded) the component's way first.
  static_cast<void>(comicfetch::books::vips());
  std::string pixels(static_cast<std::size_t>(width * height * 3), '\0');
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int base = x < width / 2 ? 20 : 230;
      for (int b = 0; b < 3; ++b) {
        pixels[static_cast<std::size_t>((y * width + x) * 3 + b)] =
            static_cast<char>(base + ((x * 7 + y * 13 + b) % 5));
      }
    }
  }
  VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, 3,
                                                     VIPS_FORMAT_UCHAR);
  const comicfetch::books::image_handle owned(image);
  if (image == nullptr || vips_pngsave(image, file.c_str(), nullptr) != 0) {
    throw std::runtime_error("cannot write the sample " + file.string());
  }
  return file;
}

comicfetch::books::image_header header_of(const fs::path& file) {
  return comicfetch::books::read_image_header(file);
}

// The mean of the first `rows` rows (or of everything) of a written page.
double mean_of(const fs::path& file) {
  const auto pixels =
      comicfetch::books::decode_image(comicfetch::storage::read_small_file(file, 64 * 1024 * 1024));
  double total = 0;
  for (const char c : pixels.pixels) total += static_cast<unsigned char>(c);
  return total / static_cast<double>(pixels.pixels.size());
}

double top_rows_mean(const fs::path& file, std::uint32_t rows) {
  const auto pixels =
      comicfetch::books::decode_image(comicfetch::storage::read_small_file(file, 64 * 1024 * 1024));
  const std::size_t bytes =
      std::size_t{rows} * pixels.width * static_cast<std::size_t>(pixels.colours);
  double total = 0;
  for (std::size_t i = 0; i < bytes; ++i) total += static_cast<unsigned char>(pixels.pixels[i]);
  return total / static_cast<double>(bytes);
}

struct fit_case {
  std::string name;
  int source_width;
  int source_height;
  page_shape shape;
  spread_handling spreads;
  std::vector<std::pair<int, int>> expected;  // each page written, in reading order
};

class fitted_page : public testing::TestWithParam<fit_case> {};

TEST_P(fitted_page, fits_the_screen_and_keeps_proportions) {
  const auto& c = GetParam();
  test_support::temp_dir dir;
  const auto source = write_halves(dir.path() / "source.png", c.source_width, c.source_height);
  const device_target target{300, 400, true, 85, c.spreads};
  const auto pages =
      comicfetch::books::fit_page(source, header_of(source), c.shape, target, dir.path(), "001");
  ASSERT_EQ(pages.size(), c.expected.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto header = header_of(dir.path() / pages[i].file);
    EXPECT_EQ(header.width, static_cast<std::uint32_t>(c.expected[i].first)) << pages[i].file;
    EXPECT_EQ(header.height, static_cast<std::uint32_t>(c.expected[i].second)) << pages[i].file;
    EXPECT_EQ(pages[i].size, fs::file_size(dir.path() / pages[i].file));
    // Greyscale: one channel, whichever format came out smaller.
    const auto pixels = comicfetch::books::decode_image(
        comicfetch::storage::read_small_file(dir.path() / pages[i].file, 64 * 1024 * 1024));
    EXPECT_EQ(pixels.colours, 1) << pages[i].file;
  }
}

INSTANTIATE_TEST_SUITE_P(
    table, fitted_page,
    testing::Values(
        // Portrait, larger than the screen: the height bounds it.
        fit_case{"tall_page_scaled_down", 600, 1200, {}, spread_handling::keep, {{200, 400}}},
        // Smaller than the screen: never scaled up.
        fit_case{"small_page_untouched", 120, 160, {}, spread_handling::keep, {{120, 160}}},
        // A spread kept whole fits the width.
        fit_case{
            "spread_kept", 1200, 800, {true, false, false}, spread_handling::keep, {{300, 200}}},
        // Turned: fitted on its side, so it is as tall as the screen allows.
        fit_case{"spread_rotated",
                 1200,
                 800,
                 {true, false, false},
                 spread_handling::rotate,
                 {{267, 400}}},
        // Split: two halves, each fitted on its own.
        fit_case{"spread_split",
                 1200,
                 800,
                 {true, false, false},
                 spread_handling::split,
                 {{300, 400}, {300, 400}}},
        // A landscape page that is no spread (the setting only touches spreads).
        fit_case{"landscape_not_spread", 1200, 800, {}, spread_handling::split, {{300, 200}}},
        // A strip keeps its length: only its width is fitted.
        fit_case{"long_strip_width_only",
                 600,
                 6000,
                 {false, false, true},
                 spread_handling::keep,
                 {{300, 3000}}}),
    [](const testing::TestParamInfo<fit_case>& info) { return info.param.name; });

TEST(fitted_spread, split_and_turned_in_reading_order) {
  test_support::temp_dir dir;
  const auto source = write_halves(dir.path() / "spread.png", 800, 500);
  constexpr double dark = 60;  // the dark half is about 22, the light one about 232
  for (const bool right_to_left : {false, true}) {
    SCOPED_TRACE(right_to_left ? "right to left" : "left to right");
    const device_target split{300, 400, true, 85, spread_handling::split};
    const auto halves =
        comicfetch::books::fit_page(source, header_of(source), {true, right_to_left, false}, split,
                                    dir.path(), right_to_left ? "r" : "l");
    ASSERT_EQ(halves.size(), 2u);
    // The half read first comes first: the left (dark) one left to right, else the right.
    EXPECT_EQ(mean_of(dir.path() / halves[0].file) < dark, !right_to_left);
    EXPECT_EQ(mean_of(dir.path() / halves[1].file) < dark, right_to_left);

    const device_target turn{300, 400, true, 85, spread_handling::rotate};
    const auto turned =
        comicfetch::books::fit_page(source, header_of(source), {true, right_to_left, false}, turn,
                                    dir.path(), right_to_left ? "rt" : "lt");
    ASSERT_EQ(turned.size(), 1u);
    // The half read first is on top: the dark left one left to right, else the light right one.
    EXPECT_EQ(top_rows_mean(dir.path() / turned[0].file, 20) < dark, !right_to_left);
  }
}

TEST(fitted_chapter, a_page_no_decoder_reads_goes_in_as_served) {
  test_support::temp_dir dir;
  const auto source = dir.path() / "source";
  fs::create_directories(source);
  write_halves(source / "001.png", 600, 900);
  // A PNG whose header is sound and whose pixels are not.
  std::string broken = comicfetch::storage::read_small_file(source / "001.png", 1 << 24);
  broken.resize(60);
  broken += std::string(200, '\x7f') + "IEND";
  test_support::write_file(source / "002.png", broken);
  comicfetch::books::book_chapter chapter{
      "Ch. 1", source, {{"001.png", 0, ""}, {"002.png", broken.size(), ""}}};
  const device_target target{300, 400, false, 85, spread_handling::keep};
  const auto fitted = comicfetch::books::fit_chapter(
      chapter, comicfetch::books::book_layout::left_to_right, target, dir.path() / "out");
  ASSERT_EQ(fitted.chapter.pages.size(), 2u);
  EXPECT_EQ(fitted.kept_as_served, 1u);
  // Which page, and the decoder's reason.
  EXPECT_TRUE(fitted.first_kept.starts_with("page 2 of Ch. 1: 002.png cannot be"))
      << fitted.first_kept;
  EXPECT_EQ(comicfetch::storage::read_small_file(dir.path() / "out" / "002.png", 1 << 24), broken);
  EXPECT_LE(header_of(dir.path() / "out" / fitted.chapter.pages[0].file).height, 400u);
}

struct parts_case {
  std::string name;
  std::vector<std::uint64_t> chapters;
  std::uint64_t limit;
  std::vector<std::pair<std::size_t, std::size_t>> expected;
};

class book_parts : public testing::TestWithParam<parts_case> {};

TEST_P(book_parts, every_chapter_once_in_order_and_each_part_under_the_limit) {
  const auto& c = GetParam();
  constexpr std::uint64_t fixed = 10;
  EXPECT_EQ(comicfetch::books::split_into_parts(c.chapters, fixed, c.limit), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    table, book_parts,
    testing::Values(parts_case{"fits_whole", {20, 20, 20}, 100, {{0, 3}}},
                    parts_case{"exactly_at_the_limit", {30, 30, 30}, 100, {{0, 3}}},
                    parts_case{"two_parts", {40, 40, 40}, 100, {{0, 2}, {2, 3}}},
                    parts_case{
                        "one_chapter_over_alone", {20, 150, 20}, 100, {{0, 1}, {1, 2}, {2, 3}}},
                    parts_case{"first_over_alone", {150, 20, 20}, 100, {{0, 1}, {1, 3}}},
                    parts_case{"one_chapter", {500}, 100, {{0, 1}}}),
    [](const testing::TestParamInfo<parts_case>& info) { return info.param.name; });

TEST(book_parts, part_names_keep_the_extension_and_fit) {
  EXPECT_EQ(comicfetch::books::part_name("T - Vol. 01.epub", 1, 2, 240),
            "T - Vol. 01 (part 1 of 2).epub");
  const std::string long_stem(240, 'x');
  const std::string name = comicfetch::books::part_name(long_stem + ".pdf", 10, 12, 240);
  EXPECT_EQ(name.size(), 240u + 4u);
  EXPECT_TRUE(name.ends_with(" (part 10 of 12).pdf"));
}

}  // namespace
