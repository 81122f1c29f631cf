// Books (cbz, epub, pdf) of one chapter, one volume or the whole album, made by the real program
// from what it downloaded: valid for their validators, made again only when the chapters they hold
// change, and never at the cost of a page fetched twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "download_harness.hpp"
#include "support/book_check.hpp"

namespace {

using namespace download_harness;
using fake_service::route;
namespace fs = std::filesystem;

// Chapters 1 to 3 (and 5 when there is one) are volume 1; chapter 4 has no volume.
fake_service::catalogue volumes(int chapters) {
  auto content = small_manga(chapters, 2);
  content.titles.at(0).chapters.at(3).volume = std::nullopt;
  return content;
}

fs::path title_folder(const session& run) { return run.out() / "Test Manga"; }

// What a person sees in the title folder, beside the cover and the series file.
std::set<std::string> visible(const fs::path& title) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(title)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with('.') || name.starts_with("cover.") || name == "series.json") continue;
    names.insert(e.is_directory() ? name + "/" : name);
  }
  return names;
}

// The pages of the given chapters (1-based numbers), in reading order, as the service holds them.
std::vector<std::string> pages_of(const fake_service::server& service,
                                  const std::vector<int>& chapters) {
  const auto& manga = service.content().content().titles.at(0);
  std::vector<std::string> pages;
  for (const int number : chapters) {
    const auto& c = manga.chapters.at(static_cast<std::size_t>(number - 1));
    for (int i = 0; i < c.pages; ++i) {
      pages.push_back(service.content().page_bytes(c.id, fake_service::quality::data,
                                                   static_cast<std::size_t>(i)));
    }
  }
  return pages;
}

// The book is valid for its format's validator and holds exactly these chapters' pages in order.
void expect_book(const fake_service::server& service, const fs::path& file,
                 const std::vector<int>& chapters) {
  SCOPED_TRACE(file.filename().string());
  const auto pages = pages_of(service, chapters);
  const std::string extension = file.extension().string();
  if (extension == ".pdf") {
    EXPECT_NE(test_support::qpdf_check(file).find(test_support::qpdf_clean), std::string::npos)
        << test_support::qpdf_check(file);
    const auto count = test_support::run_tool("/usr/bin/qpdf", {"--show-npages", file.string()});
    EXPECT_EQ(std::stoul(count.out), pages.size() + 1);  // the series cover first
    return;
  }
  std::vector<std::string> images;
  for (const auto& e : read_zip(file)) {
    const bool page =
        extension == ".epub" ? e.name.starts_with("OEBPS/images/p") : e.name != "ComicInfo.xml";
    if (page) images.push_back(e.bytes);
  }
  EXPECT_EQ(images, pages);  // byte for byte, in reading order
  if (extension == ".epub") {
    EXPECT_EQ(test_support::epubcheck(file), "");
  }
}

// When each visible file was last written: a book made again is a new file.
std::map<fs::path, fs::file_time_type> written(const fs::path& title) {
  std::map<fs::path, fs::file_time_type> times;
  for (const auto& e : fs::directory_iterator(title)) {
    const bool ours = e.path().filename().string().starts_with('.');  // the lock, say
    if (e.is_regular_file() && !ours) times[e.path()] = e.last_write_time();
  }
  return times;
}

struct bundle_case {
  std::string name;
  std::string format;
  std::string bundle;
  std::map<std::string, std::vector<int>> books;  // file -> chapters it holds
};

class bundles : public testing::TestWithParam<bundle_case> {};

TEST_P(bundles, made_from_one_download_then_a_rerun_costs_nothing) {
  const auto& c = GetParam();
  fake_service::server service{volumes(4)};
  service.start();
  session run{service};
  run.set("download", "format = \"" + c.format + "\"");
  run.set("download", "bundle = \"" + c.bundle + "\"");
  const auto first = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(first.status(), 0) << first.err;
  EXPECT_EQ(service.count(route::page), 8u);
  const auto title = title_folder(run);
  std::set<std::string> expected;
  for (const auto& [file, chapters] : c.books) {
    expected.insert(file);
    expect_book(service, title / file, chapters);
  }
  EXPECT_EQ(visible(title), expected);

  service.clear_log();
  const auto before = written(title);
  const auto again = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(again.status(), 0) << again.err;
  EXPECT_EQ(service.count(route::at_home) + service.count(route::page), 0u);
  EXPECT_EQ(written(title), before);  // nothing made again
}

const std::map<std::string, std::vector<int>> by_volume(const std::string& extension) {
  return {{"Test Manga - Vol. 01" + extension, {1, 2, 3}},
          {"Ch. 0004 - Chapter 4" + extension, {4}}};
}

INSTANTIATE_TEST_SUITE_P(
    table, bundles,
    testing::Values(bundle_case{"cbz_volume", "cbz", "volume", by_volume(".cbz")},
                    bundle_case{"cbz_album", "cbz", "album", {{"Test Manga.cbz", {1, 2, 3, 4}}}},
                    bundle_case{"epub_chapter",
                                "epub",
                                "chapter",
                                {{"Ch. 0001 - Chapter 1.epub", {1}},
                                 {"Ch. 0002 - Chapter 2.epub", {2}},
                                 {"Ch. 0003 - Chapter 3.epub", {3}},
                                 {"Ch. 0004 - Chapter 4.epub", {4}}}},
                    bundle_case{"epub_volume", "epub", "volume", by_volume(".epub")},
                    bundle_case{"epub_album", "epub", "album", {{"Test Manga.epub", {1, 2, 3, 4}}}},
                    bundle_case{"pdf_chapter",
                                "pdf",
                                "chapter",
                                {{"Ch. 0001 - Chapter 1.pdf", {1}},
                                 {"Ch. 0002 - Chapter 2.pdf", {2}},
                                 {"Ch. 0003 - Chapter 3.pdf", {3}},
                                 {"Ch. 0004 - Chapter 4.pdf", {4}}}},
                    bundle_case{"pdf_volume", "pdf", "volume", by_volume(".pdf")},
                    bundle_case{"pdf_album", "pdf", "album", {{"Test Manga.pdf", {1, 2, 3, 4}}}}),
    [](const testing::TestParamInfo<bundle_case>& info) { return info.param.name; });

TEST(bundle, a_volume_is_made_again_when_a_chapter_joins_it) {
  fake_service::server service{volumes(4)};
  service.start();
  session run{service};
  run.set("download", "format = \"epub\"");
  run.set("download", "bundle = \"volume\"");
  ASSERT_EQ(run.run(first_manga_id(service) + "\n").status(), 0);

  fake_service::server grown{volumes(5)};
  grown.start();
  session again{grown};
  again.set("download", "format = \"epub\"");
  again.set("download", "bundle = \"volume\"");
  fs::copy(run.out(), again.out(), fs::copy_options::recursive);
  const auto before = written(title_folder(again));
  const auto third = again.run(first_manga_id(grown) + "\n");
  ASSERT_EQ(third.status(), 0) << third.err;
  EXPECT_EQ(grown.count(route::page), 2u);  // the new chapter's pages alone
  const auto title = title_folder(again);
  expect_book(grown, title / "Test Manga - Vol. 01.epub", {1, 2, 3, 5});
  const auto after = written(title);
  EXPECT_EQ(after.at(title / "Ch. 0004 - Chapter 4.epub"),
            before.at(title / "Ch. 0004 - Chapter 4.epub"));  // its chapters did not change
}

TEST(bundle, switching_formats_and_bundles_fetches_no_page_again) {
  fake_service::server service{volumes(4)};
  service.start();
  session run{service};
  ASSERT_EQ(run.run(first_manga_id(service) + "\n").status(), 0);
  const auto title = title_folder(run);
  const std::vector<std::pair<std::string, std::string>> steps = {{"epub", "volume"},
                                                                  {"pdf", "album"},
                                                                  {"cbz", "chapter"},
                                                                  {"epub", "chapter"},
                                                                  {"folder", "chapter"}};
  for (const auto& [format, bundle] : steps) {
    SCOPED_TRACE(format + " " + bundle);
    service.clear_log();
    run.set("download", "format = \"" + format + "\"");
    run.set("download", "bundle = \"" + bundle + "\"");
    const auto switched = run.run(first_manga_id(service) + "\n");
    ASSERT_EQ(switched.status(), 0) << switched.err;
    EXPECT_EQ(service.count(route::at_home) + service.count(route::page), 0u);
  }
  expect_book(service, title / "Test Manga - Vol. 01.epub", {1, 2, 3});
  expect_book(service, title / "Test Manga.pdf", {1, 2, 3, 4});
  expect_book(service, title / "Ch. 0002 - Chapter 2.epub", {2});
  // Back in folder mode the chapters are folders again; their archives became the kept folders
  // that the chapter books were made from.
  const auto check = check_album(service, run.out());
  EXPECT_EQ(check.chapters, 4u);
  EXPECT_EQ(check.problems, std::vector<std::string>{});
  for (int i = 1; i <= 4; ++i) {
    EXPECT_FALSE(fs::exists(
        title / ("Ch. 000" + std::to_string(i) + " - Chapter " + std::to_string(i) + ".cbz")));
  }
}

TEST(bundle, a_pdf_of_gif_pages_fails_its_chapter_and_says_which_formats_keep_it) {
  auto content = volumes(4);
  content.titles.at(0).chapters.at(1).format = fake_service::image_format::gif;
  fake_service::server service{std::move(content)};
  service.start();
  session run{service};
  run.set("download", "format = \"pdf\"");
  const auto result = run.run(first_manga_id(service) + "\n");
  EXPECT_EQ(result.status(), 5) << result.err;
  EXPECT_NE(result.err.find("choose the cbz or epub format"), std::string::npos) << result.err;
  const auto title = title_folder(run);
  EXPECT_FALSE(fs::exists(title / "Ch. 0002 - Chapter 2.pdf"));
  expect_book(service, title / "Ch. 0001 - Chapter 1.pdf", {1});

  // The pages are kept: the same album as EPUB costs no download.
  service.clear_log();
  run.set("download", "format = \"epub\"");
  ASSERT_EQ(run.run(first_manga_id(service) + "\n").status(), 0);
  EXPECT_EQ(service.count(route::page), 0u);
  expect_book(service, title / "Ch. 0002 - Chapter 2.epub", {2});
}

}  // namespace
