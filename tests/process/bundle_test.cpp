// Books (cbz, epub, pdf) of one chapter, one volume or the whole album, made by the real program
// from what it downloaded: valid for their validators, made again only when the chapters they hold
// change, and never at the cost of a page fetched twice.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <webp/decode.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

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

// The format and bundle the session's next runs use.
void make_as(session& run, const std::string& format, const std::string& bundle) {
  run.set("download", "format = \"" + format + "\"");
  run.set("download", "bundle = \"" + bundle + "\"");
}

// Chapter n's name in a per-chapter form: its folder (ending in "/"), its archive, or its book,
// which names the series.
std::string chapter_file(int n, const std::string& extension) {
  const std::string name =
      "Ch. 000" + std::to_string(n) + " - Chapter " + std::to_string(n) + extension;
  return extension == ".epub" || extension == ".pdf" ? "Test Manga - " + name : name;
}

// The book of chapter n, which has no volume, beside volume books.
std::string loose_book(int n, const std::string& extension) {
  return "Test Manga - Vol. __ Ch. 000" + std::to_string(n) + " - Chapter " + std::to_string(n) +
         extension;
}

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

// The book is valid for its format's validator and holds exactly these chapters' pages in order.
// epubcheck takes a second or more a book: a test of many books may leave it out.
void expect_book(const fake_service::server& service, const fs::path& file,
                 const std::vector<int>& chapters, bool run_epubcheck = true) {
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
  if (extension == ".epub" && run_epubcheck) {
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
  make_as(run, c.format, c.bundle);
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
  if (c.bundle == "volume") {  // a plain listing reads volumes first, then the loose chapter
    EXPECT_EQ(*visible(title).begin(), "Test Manga - Vol. 01." + c.format);
  }

  service.clear_log();
  const auto before = written(title);
  const auto again = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(again.status(), 0) << again.err;
  EXPECT_EQ(service.count(route::at_home) + service.count(route::page), 0u);
  EXPECT_EQ(written(title), before);  // nothing made again
}

const std::map<std::string, std::vector<int>> by_volume(const std::string& extension) {
  return {{"Test Manga - Vol. 01" + extension, {1, 2, 3}}, {loose_book(4, extension), {4}}};
}

INSTANTIATE_TEST_SUITE_P(
    table, bundles,
    testing::Values(bundle_case{"cbz_volume", "cbz", "volume", by_volume(".cbz")},
                    bundle_case{"cbz_album", "cbz", "album", {{"Test Manga.cbz", {1, 2, 3, 4}}}},
                    bundle_case{"epub_chapter",
                                "epub",
                                "chapter",
                                {{chapter_file(1, ".epub"), {1}},
                                 {chapter_file(2, ".epub"), {2}},
                                 {chapter_file(3, ".epub"), {3}},
                                 {chapter_file(4, ".epub"), {4}}}},
                    bundle_case{"epub_volume", "epub", "volume", by_volume(".epub")},
                    bundle_case{"epub_album", "epub", "album", {{"Test Manga.epub", {1, 2, 3, 4}}}},
                    bundle_case{"pdf_chapter",
                                "pdf",
                                "chapter",
                                {{chapter_file(1, ".pdf"), {1}},
                                 {chapter_file(2, ".pdf"), {2}},
                                 {chapter_file(3, ".pdf"), {3}},
                                 {chapter_file(4, ".pdf"), {4}}}},
                    bundle_case{"pdf_volume", "pdf", "volume", by_volume(".pdf")},
                    bundle_case{"pdf_album", "pdf", "album", {{"Test Manga.pdf", {1, 2, 3, 4}}}}),
    [](const testing::TestParamInfo<bundle_case>& info) { return info.param.name; });

TEST(bundle, a_volume_is_made_again_when_a_chapter_joins_it) {
  fake_service::server service{volumes(4)};
  service.start();
  session run{service};
  make_as(run, "epub", "volume");
  ASSERT_EQ(run.run(first_manga_id(service) + "\n").status(), 0);

  fake_service::server grown{volumes(5)};
  grown.start();
  session again{grown};
  make_as(again, "epub", "volume");
  fs::copy(run.out(), again.out(), fs::copy_options::recursive);
  const auto before = written(title_folder(again));
  const auto third = again.run(first_manga_id(grown) + "\n");
  ASSERT_EQ(third.status(), 0) << third.err;
  EXPECT_EQ(grown.count(route::page), 2u);  // the new chapter's pages alone
  const auto title = title_folder(again);
  expect_book(grown, title / "Test Manga - Vol. 01.epub", {1, 2, 3, 5});
  const auto after = written(title);
  EXPECT_EQ(after.at(title / loose_book(4, ".epub")),
            before.at(title / loose_book(4, ".epub")));  // its chapters did not change
}

// A title longer than a file name leaves room for what tells its books apart: each volume is a
// book of its own, run after run, and none of them ends on a cut label.
TEST(bundle, a_title_too_long_for_a_file_name_keeps_its_volumes_apart) {
  const std::string long_title(300, 'L');
  auto content = small_manga(4, 2, 7, long_title);
  for (const std::size_t i : {2u, 3u}) content.titles.at(0).chapters.at(i).volume = "2";
  fake_service::server service{std::move(content)};
  service.start();
  session run{service};
  make_as(run, "epub", "volume");
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const auto result = run.run(first_manga_id(service) + "\n");
    ASSERT_EQ(result.status(), 0) << result.err;
    const fs::path title = fs::directory_iterator(run.out())->path();
    std::map<std::string, std::vector<int>> books;  // by the end of their names
    for (const auto& name : visible(title)) {
      ASSERT_LE(name.size(), 255u);
      ASSERT_EQ(name.substr(0, 40), long_title.substr(0, 40)) << name;
      books[name.substr(name.size() - 15)] = {};
      if (name.ends_with(" - Vol. 01.epub")) expect_book(service, title / name, {1, 2});
      if (name.ends_with(" - Vol. 02.epub")) expect_book(service, title / name, {3, 4});
    }
    EXPECT_EQ(books.size(), 2u);
    EXPECT_TRUE(books.contains(" - Vol. 01.epub"));
    EXPECT_TRUE(books.contains(" - Vol. 02.epub"));
  }
}

std::set<std::string> per_chapter(const std::string& extension, std::vector<int> chapters) {
  std::set<std::string> names;
  for (const int n : chapters) names.insert(chapter_file(n, extension));
  return names;
}

// A book a killed run left half-written goes in whatever format the next run makes, folders too.
TEST(bundle, a_book_left_half_written_is_swept_in_folder_mode) {
  fake_service::server service{volumes(4)};
  service.start();
  session run{service};
  make_as(run, "epub", "volume");
  ASSERT_EQ(run.run(first_manga_id(service) + "\n").status(), 0);
  const auto title = title_folder(run);
  for (const std::string name :
       {"Test Manga - Vol. 01.epub.part", "Test Manga.pdf.part", "Ch. 0004 - Chapter 4.cbz.part"}) {
    test_support::write_file(title / name, std::string(5000, 'x'));
  }
  make_as(run, "folder", "chapter");
  ASSERT_EQ(run.run(first_manga_id(service) + "\n").status(), 0);
  for (const auto& entry : fs::recursive_directory_iterator(title)) {
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
  }
  EXPECT_EQ(visible(title), per_chapter("/", {1, 2, 3, 4}));
}

// A file of the person's own that has a book's name is theirs: the book takes a free name, keeps
// it run after run, and leaves the file alone when another format replaces the book.
TEST(bundle, a_file_of_the_users_with_a_books_name_is_never_overwritten) {
  fake_service::server service{volumes(4)};
  service.start();
  session run{service};
  make_as(run, "epub", "volume");
  const auto title = title_folder(run);
  fs::create_directories(title);
  const std::string mine = "my own notes, not a book";
  test_support::write_file(title / "Test Manga - Vol. 01.epub", mine);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const auto result = run.run(first_manga_id(service) + "\n");
    ASSERT_EQ(result.status(), 0) << result.err;
    EXPECT_EQ(test_support::read_file(title / "Test Manga - Vol. 01.epub"), mine);
    EXPECT_EQ(visible(title),
              (std::set<std::string>{"Test Manga - Vol. 01.epub", "Test Manga - Vol. 01 (2).epub",
                                     loose_book(4, ".epub")}));
    expect_book(service, title / "Test Manga - Vol. 01 (2).epub", {1, 2, 3});
  }
  make_as(run, "folder", "chapter");
  ASSERT_EQ(run.run(first_manga_id(service) + "\n").status(), 0);
  EXPECT_EQ(test_support::read_file(title / "Test Manga - Vol. 01.epub"), mine);
  auto expected = per_chapter("/", {1, 2, 3, 4});
  expected.insert("Test Manga - Vol. 01.epub");
  EXPECT_EQ(visible(title), expected);
}

// Takedowns are frequent upstream: a chapter the feed no longer lists stays where the reader had
// it, in its volume or album book, its own book or its folder, and the summary says it was kept.
class withdrawn_chapters : public testing::TestWithParam<bundle_case> {};

TEST_P(withdrawn_chapters, stay_in_the_books_and_folders_that_hold_them) {
  const auto& c = GetParam();
  fake_service::server before{volumes(4)};
  before.start();
  session run{before};
  make_as(run, c.format, c.bundle);
  ASSERT_EQ(run.run(first_manga_id(before) + "\n").status(), 0);
  const auto title = title_folder(run);
  const auto shown = visible(title);

  auto content = volumes(4);
  content.titles.at(0).chapters.erase(content.titles.at(0).chapters.begin() + 1);
  fake_service::server after{std::move(content)};
  after.start();
  session again{after};
  make_as(again, c.format, c.bundle);
  again.set("download", "dir = \"" + run.out().string() + "\"");
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const auto rerun = again.run(first_manga_id(after) + "\n");
    ASSERT_EQ(rerun.status(), 0) << rerun.err;
    const auto said = rerun.err.find("Chapter 2\" [en]: withdrawn upstream, kept");
    const auto archive_said = rerun.err.find("Chapter 2\": withdrawn upstream, kept");
    EXPECT_TRUE(said != std::string::npos || archive_said != std::string::npos) << rerun.err;
    EXPECT_EQ(after.count(route::page), 0u);
    EXPECT_EQ(visible(title), shown);
    for (const auto& [file, chapters] : c.books) expect_book(before, title / file, chapters);
  }
  if (c.format == "folder") {
    const auto check = check_album(before, run.out());
    EXPECT_EQ(check.chapters, 4u);
    EXPECT_EQ(check.problems, std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    table, withdrawn_chapters,
    testing::Values(bundle_case{"epub_volume", "epub", "volume", by_volume(".epub")},
                    bundle_case{"pdf_album", "pdf", "album", {{"Test Manga.pdf", {1, 2, 3, 4}}}},
                    bundle_case{"cbz_chapter", "cbz", "chapter", {}},
                    bundle_case{"folder", "folder", "chapter", {}}),
    [](const testing::TestParamInfo<bundle_case>& info) { return info.param.name; });

// A title edited upstream: the rerun finds its folder, fetches nothing, and its books take the new
// series name, one copy each (the old names go once the new books are made).
class renamed_titles : public testing::TestWithParam<bundle_case> {};

TEST_P(renamed_titles, keep_their_folder_and_rename_their_books) {
  const auto& c = GetParam();
  auto content = volumes(4);
  fake_service::server before{content};
  before.start();
  session run{before};
  make_as(run, c.format, c.bundle);
  ASSERT_EQ(run.run(first_manga_id(before) + "\n").status(), 0);
  const auto title = title_folder(run);

  content.titles.at(0).title = {{"en", "New Name"}};
  fake_service::server after{std::move(content)};
  after.start();
  session again{after};
  make_as(again, c.format, c.bundle);
  again.set("download", "dir = \"" + run.out().string() + "\"");
  const auto rerun = again.run(first_manga_id(after) + "\n");
  ASSERT_EQ(rerun.status(), 0) << rerun.err;
  EXPECT_EQ(after.count(route::page), 0u);
  std::set<std::string> expected;
  for (const auto& [file, chapters] : c.books) {
    expected.insert(file);
    expect_book(before, title / file, chapters);
  }
  EXPECT_EQ(visible(title), expected);
}

INSTANTIATE_TEST_SUITE_P(
    table, renamed_titles,
    testing::Values(bundle_case{"epub_volume",
                                "epub",
                                "volume",
                                {{"New Name - Vol. 01.epub", {1, 2, 3}},
                                 {"New Name - Vol. __ Ch. 0004 - Chapter 4.epub", {4}}}},
                    bundle_case{"pdf_album", "pdf", "album", {{"New Name.pdf", {1, 2, 3, 4}}}}),
    [](const testing::TestParamInfo<bundle_case>& info) { return info.param.name; });

// Chapter 2 also has another group's release, which the first run passes over (its group has
// fewer chapters); then the chosen release is taken down and the other is chosen.
fake_service::catalogue with_second_release(bool first_taken_down) {
  auto content = volumes(4);
  auto& chapters = content.titles.at(0).chapters;
  auto other = fake_service::make_chapter(7, "c2 other", "1", "2", 2);
  other.groups = {{fake_service::make_uuid(7, "other group"), "Other Scans"}};
  other.title = "Chapter 2";
  other.page_size = 6000;
  other.format = fake_service::image_format::jpeg;
  if (first_taken_down) {
    chapters.at(1) = std::move(other);  // pages_of(..., {2}) is then the other release
  } else {
    chapters.push_back(std::move(other));
  }
  return content;
}

// A complete chapter whose release the plan no longer chooses is kept and listed as kept, but a
// book holds one release per chapter number: the volume or album book holds the chosen one alone.
class release_chosen_anew : public testing::TestWithParam<bundle_case> {};

TEST_P(release_chosen_anew, leaves_one_release_of_its_number_in_a_book) {
  const auto& c = GetParam();
  fake_service::server before{with_second_release(false)};
  before.start();
  session run{before};
  make_as(run, c.format, c.bundle);
  ASSERT_EQ(run.run(first_manga_id(before) + "\n").status(), 0);
  ASSERT_EQ(before.count(route::page), 8u);  // the other release was passed over

  fake_service::server after{with_second_release(true)};
  after.start();
  session again{after};
  make_as(again, c.format, c.bundle);
  again.set("download", "dir = \"" + run.out().string() + "\"");
  const auto rerun = again.run(first_manga_id(after) + "\n");
  ASSERT_EQ(rerun.status(), 0) << rerun.err;
  EXPECT_EQ(after.count(route::page), 2u);  // the newly chosen release alone
  EXPECT_NE(rerun.err.find("Chapter 2\" [en]: withdrawn upstream, kept"), std::string::npos)
      << rerun.err;
  const auto title = title_folder(run);
  for (const auto& [file, chapters] : c.books) expect_book(after, title / file, chapters);
}

INSTANTIATE_TEST_SUITE_P(
    table, release_chosen_anew,
    testing::Values(bundle_case{"epub_volume", "epub", "volume", by_volume(".epub")},
                    bundle_case{"cbz_album", "cbz", "album", {{"Test Manga.cbz", {1, 2, 3, 4}}}},
                    bundle_case{"pdf_album", "pdf", "album", {{"Test Manga.pdf", {1, 2, 3, 4}}}}),
    [](const testing::TestParamInfo<bundle_case>& info) { return info.param.name; });

// Books of older runs named a loose chapter after the chapter alone: the new name replaces the old
// through the record, the old book going only once the new one is made.
TEST(bundle, a_book_of_an_older_run_under_its_old_name_gives_way_to_its_new_name) {
  fake_service::server service{volumes(4)};
  service.start();
  session run{service};
  make_as(run, "epub", "volume");
  ASSERT_EQ(run.run(first_manga_id(service) + "\n").status(), 0);
  const auto title = title_folder(run);
  const std::string old_name = "Ch. 0004 - Chapter 4.epub";
  fs::rename(title / loose_book(4, ".epub"), title / old_name);
  const auto record_file = title / ".chapters" / ".books.json";
  auto record = nlohmann::json::parse(test_support::read_file(record_file));
  record[old_name] = record[loose_book(4, ".epub")];
  record.erase(loose_book(4, ".epub"));
  test_support::write_file(record_file, record.dump());

  service.clear_log();
  const auto renamed = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(renamed.status(), 0) << renamed.err;
  EXPECT_EQ(service.count(route::page), 0u);
  EXPECT_EQ(visible(title),
            (std::set<std::string>{"Test Manga - Vol. 01.epub", loose_book(4, ".epub")}));
  expect_book(service, title / loose_book(4, ".epub"), {4});
}

// A switch from folders or archives to a book never hides a chapter the reader had: each stays in
// view until the book that holds it is published, however long that takes.
class chapters_in_view : public testing::TestWithParam<std::string> {};

TEST_P(chapters_in_view, stay_until_their_book_is_made) {
  const std::string before = GetParam();  // "folder" or "cbz"
  auto content = volumes(4);
  const std::string fourth = content.titles.at(0).chapters.at(3).id;
  fake_service::server service{std::move(content)};
  service.add_fault(
      fake_service::faults::html_200(route::page).on_chapter(fourth).on_page(1).forever());
  service.start();
  session run{service};
  make_as(run, before, "chapter");
  ASSERT_EQ(run.run(first_manga_id(service) + "\n").status(), 5);
  const auto title = title_folder(run);
  const auto shown = per_chapter(before == "folder" ? "/" : ".cbz", {1, 2, 3});

  make_as(run, "pdf", "album");
  const auto waiting = run.run(first_manga_id(service) + "\n");
  EXPECT_EQ(waiting.status(), 5) << waiting.err;
  EXPECT_EQ(visible(title), shown);  // no book yet, so every chapter is where it was
  if (before == "folder") {
    const auto check = check_album(service, run.out());
    EXPECT_EQ(check.problems, std::vector<std::string>{});
  }

  service.clear_faults();
  service.clear_log();
  const auto finished = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(finished.status(), 0) << finished.err;
  EXPECT_EQ(service.count(route::page), 1u);  // the page that failed, alone
  EXPECT_EQ(visible(title), std::set<std::string>{"Test Manga.pdf"});
  expect_book(service, title / "Test Manga.pdf", {1, 2, 3, 4});
}

INSTANTIATE_TEST_SUITE_P(table, chapters_in_view, testing::Values("folder", "cbz"));

// Every switch makes what the new settings make from the chapters on disk, with no page fetched,
// and the books of the settings before go once their chapters are in the new files: the title
// folder shows one copy of the album, in the chosen form.
TEST(bundle, switching_formats_and_bundles_fetches_no_page_again_and_leaves_one_copy) {
  fake_service::server service{volumes(4)};
  service.start();
  session run{service};
  ASSERT_EQ(run.run(first_manga_id(service) + "\n").status(), 0);
  const auto title = title_folder(run);
  struct step {
    std::string format;
    std::string bundle;
    std::map<std::string, std::vector<int>> shown;  // file -> chapters it holds
  };
  const std::vector<step> steps = {{"epub", "chapter", {}},
                                   {"epub", "volume", by_volume(".epub")},
                                   {"pdf", "album", {{"Test Manga.pdf", {1, 2, 3, 4}}}},
                                   {"cbz", "chapter", {}},
                                   {"cbz", "volume", by_volume(".cbz")},
                                   {"epub", "chapter", {}},
                                   {"folder", "chapter", {}}};
  for (auto [format, bundle, shown] : steps) {
    SCOPED_TRACE(format + " " + bundle);
    if (shown.empty()) {  // one file (or folder) per chapter
      const std::string extension = format == "folder" ? "/" : "." + format;
      for (int n = 1; n <= 4; ++n) shown[chapter_file(n, extension)] = {n};
    }
    service.clear_log();
    make_as(run, format, bundle);
    const auto switched = run.run(first_manga_id(service) + "\n");
    ASSERT_EQ(switched.status(), 0) << switched.err;
    EXPECT_EQ(service.count(route::at_home) + service.count(route::page), 0u);
    std::set<std::string> expected;
    for (const auto& [file, chapters] : shown) {
      expected.insert(file);
      if (format != "folder") expect_book(service, title / file, chapters);
    }
    EXPECT_EQ(visible(title), expected);
  }
  // Back in folder mode the chapters are folders again and nothing is kept out of sight.
  const auto check = check_album(service, run.out());
  EXPECT_EQ(check.chapters, 4u);
  EXPECT_EQ(check.problems, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(title / ".chapters"));
}

// A book made before stays while a chapter it holds is in no file of the new settings: the reader
// never has fewer chapters than before the switch. The books whose chapters made it go.
TEST(bundle, a_book_stays_until_the_book_that_replaces_it_is_made) {
  auto content = volumes(4);
  for (const std::size_t i : {2u, 3u}) content.titles.at(0).chapters.at(i).volume = "2";
  const std::string third = content.titles.at(0).chapters.at(2).id;
  const std::string third_hash = content.titles.at(0).chapters.at(2).hash;
  fake_service::server service{std::move(content)};
  service.start();
  session run{service};
  run.set("download", "format = \"epub\"");
  ASSERT_EQ(run.run(first_manga_id(service) + "\n").status(), 0);
  const auto title = title_folder(run);
  // Chapter 3 must be fetched again (its kept pages are gone), and one of its pages fails.
  fs::remove_all(title / ".chapters" / chapter_file(3, ""));
  service.add_fault(
      fake_service::faults::html_200(route::page).on_chapter(third).on_page(1).forever());
  service.clear_log();
  run.set("download", "bundle = \"volume\"");
  const auto failed = run.run(first_manga_id(service) + "\n");
  EXPECT_EQ(failed.status(), 5) << failed.err;
  for (const auto& r : service.log()) {  // chapter 3's pages alone
    if (r.kind != route::page) continue;
    EXPECT_NE(r.path.find(third_hash), std::string::npos) << r.path;
  }
  EXPECT_EQ(visible(title),
            (std::set<std::string>{"Test Manga - Vol. 01.epub", chapter_file(3, ".epub"),
                                   chapter_file(4, ".epub")}));
  expect_book(service, title / "Test Manga - Vol. 01.epub", {1, 2});
  expect_book(service, title / chapter_file(3, ".epub"), {3});

  service.clear_faults();
  service.clear_log();
  const auto finished = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(finished.status(), 0) << finished.err;
  EXPECT_EQ(service.count(route::page), 1u);  // the page that failed, alone
  EXPECT_EQ(visible(title),
            (std::set<std::string>{"Test Manga - Vol. 01.epub", "Test Manga - Vol. 02.epub"}));
  expect_book(service, title / "Test Manga - Vol. 02.epub", {3, 4});
}

TEST(bundle, a_pdf_begun_during_the_download_goes_when_a_chapter_fails_and_a_rerun_makes_it) {
  auto content = volumes(4);
  const std::string third = content.titles.at(0).chapters.at(2).id;
  fake_service::server service{std::move(content)};
  service.add_fault(
      fake_service::faults::html_200(route::page).on_chapter(third).on_page(1).forever());
  service.start();
  session run{service};
  make_as(run, "pdf", "album");
  const auto failed = run.run(first_manga_id(service) + "\n");
  EXPECT_EQ(failed.status(), 5) << failed.err;
  const auto title = title_folder(run);
  // The album written so far (chapters 1 and 2) leaves nothing behind, in view or not.
  EXPECT_EQ(visible(title), std::set<std::string>{});
  for (const auto& entry : fs::recursive_directory_iterator(title)) {
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
  }

  service.clear_faults();
  service.clear_log();
  const auto finished = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(finished.status(), 0) << finished.err;
  EXPECT_EQ(service.count(route::page), 1u);  // the page that failed, alone
  expect_book(service, title / "Test Manga.pdf", {1, 2, 3, 4});
}

// The PDF books in the title folder.
std::vector<fs::path> pdfs_in(const fs::path& title) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(title)) {
    if (e.path().extension() == ".pdf") found.push_back(e.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// How many images pdfimages finds in the file, and how many of their dictionaries (as qpdf reads
// them) mask a colour of theirs: a GIF's transparency.
std::pair<std::size_t, std::size_t> images_and_colour_masks(const fs::path& file) {
  const auto listed = test_support::run_tool("/usr/bin/pdfimages", {"-list", file.string()});
  std::size_t images = 0;
  std::istringstream lines(listed.out);
  std::string line;
  for (int heading = 0; heading < 2 && std::getline(lines, line); ++heading) {
  }
  while (std::getline(lines, line)) ++images;
  const auto dump =
      test_support::run_tool("/usr/bin/qpdf", {"--json=2", "--json-key=qpdf", file.string()});
  const auto document = nlohmann::json::parse(dump.out);
  std::size_t masked = 0;
  for (const auto& object : document.at("qpdf").at(1)) {
    if (!object.contains("stream")) continue;
    const auto& dictionary = object.at("stream").at("dict");
    if (dictionary.value("/Subtype", std::string()) == "/Image" && dictionary.contains("/Mask"))
      ++masked;
  }
  return {images, masked};
}

// A picture as 8-bit RGB samples, rows top to bottom.
struct rgb_picture {
  int width = 0;
  int height = 0;
  std::string samples;
  bool operator==(const rgb_picture&) const = default;
};

// A served WebP page, decoded by libwebp.
rgb_picture decoded_webp(const std::string& bytes) {
  rgb_picture picture;
  std::uint8_t* rgb = WebPDecodeRGB(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                    bytes.size(), &picture.width, &picture.height);
  if (rgb == nullptr) throw std::runtime_error("a served WebP page does not decode");
  picture.samples.assign(reinterpret_cast<const char*>(rgb),
                         static_cast<std::size_t>(picture.width) * picture.height * 3);
  WebPFree(rgb);
  return picture;
}

// The colour images poppler reads out of a PDF (pdfimages writes them as P6 PPM files), as
// a PDF reader shows them: an indexed image through its colour table.
std::vector<rgb_picture> colour_images_in(const fs::path& book, const fs::path& work) {
  const auto taken =
      test_support::run_tool("/usr/bin/pdfimages", {book.string(), (work / "image").string()});
  if (taken.exit_code != 0) throw std::runtime_error("pdfimages failed: " + taken.err);
  std::vector<rgb_picture> pictures;
  for (const auto& entry : fs::directory_iterator(work)) {
    if (entry.path().extension() != ".ppm") continue;
    std::istringstream in(test_support::read_file(entry.path()));
    std::string magic;
    int largest = 0;
    rgb_picture picture;
    in >> magic >> picture.width >> picture.height >> largest;
    in.get();  // the one white space before the samples
    if (magic != "P6" || largest != 255) continue;
    picture.samples.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
    in.read(picture.samples.data(), static_cast<std::streamsize>(picture.samples.size()));
    if (in) pictures.push_back(std::move(picture));
  }
  return pictures;
}

TEST(bundle, gif_and_webp_pages_and_cover_go_into_pdf_books_and_an_animation_is_said_once) {
  auto content = volumes(4);
  auto& manga = content.titles.at(0);
  manga.cover_file = manga.cover_file.substr(0, manga.cover_file.rfind('.')) + ".gif";
  manga.chapters.at(0).format = fake_service::image_format::gif;  // transparent, animated
  manga.chapters.at(0).animated = true;
  manga.chapters.at(1).format = fake_service::image_format::webp;
  manga.chapters.at(3).format = fake_service::image_format::gif;
  fake_service::server service{std::move(content)};
  service.start();
  session run{service};
  make_as(run, "pdf", "volume");
  const auto result = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(result.status(), 0) << result.err;
  const auto books = pdfs_in(title_folder(run));
  ASSERT_EQ(books.size(), 2u);
  std::size_t pages = 0, images = 0, masks = 0;
  for (const auto& book : books) {
    EXPECT_NE(test_support::qpdf_check(book).find(test_support::qpdf_clean), std::string::npos)
        << test_support::qpdf_check(book);
    pages +=
        std::stoul(test_support::run_tool("/usr/bin/qpdf", {"--show-npages", book.string()}).out);
    const auto [in_book, masks_in_book] = images_and_colour_masks(book);
    images += in_book;
    masks += masks_in_book;
  }
  // Chapters of two pages, and each book's cover: one image a page, and every GIF (cover and
  // pages) masks its transparent colour.
  EXPECT_EQ(pages, 4u * 2 + 2);
  EXPECT_EQ(images, pages);
  EXPECT_EQ(masks, 2u + 2 + 2);
  // Each WebP page as served (kept under .chapters/) is, pixel for pixel, an image of a book.
  std::vector<rgb_picture> shown;
  for (const auto& book : books) {
    test_support::temp_dir work;
    for (auto& picture : colour_images_in(book, work.path())) shown.push_back(std::move(picture));
  }
  std::size_t webp_pages = 0;
  for (const auto& entry : fs::recursive_directory_iterator(title_folder(run) / ".chapters")) {
    if (entry.path().extension() != ".webp") continue;
    ++webp_pages;
    const rgb_picture served = decoded_webp(test_support::read_file(entry.path()));
    EXPECT_NE(std::find(shown.begin(), shown.end(), served), shown.end())
        << entry.path() << ": no image of the books shows its pixels";
  }
  EXPECT_EQ(webp_pages, 2u);
  const std::string said = "animated pages went into the PDF as their first frame";
  const auto first = result.err.find(said);
  ASSERT_NE(first, std::string::npos) << result.err;
  EXPECT_EQ(result.err.find(said, first + 1), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("2 " + said), std::string::npos) << result.err;
}

TEST(bundle, a_volume_with_a_page_no_pdf_can_hold_fails_that_book_alone) {
  auto content = volumes(4);
  content.titles.at(0).chapters.at(1).format = fake_service::image_format::jpeg;
  content.titles.at(0).chapters.at(1).twelve_bit_jpeg = true;
  fake_service::server service{std::move(content)};
  service.start();
  session run{service};
  make_as(run, "pdf", "volume");
  const auto result = run.run(first_manga_id(service) + "\n");
  // Every chapter is saved and the other book made; no rerun can make the volume.
  EXPECT_EQ(result.status(), 8) << result.err;
  const auto title = title_folder(run);
  const auto books = pdfs_in(title);
  ASSERT_EQ(books.size(), 1u);
  expect_book(service, books.front(), {4});
  EXPECT_NE(result.err.find("not made: "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("page 1 of \"Ch. 0002"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("precision 12"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("choose another format for this title"), std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find(" failed:"), std::string::npos) << result.err;

  // A rerun fetches nothing and says the same.
  service.clear_log();
  EXPECT_EQ(run.run(first_manga_id(service) + "\n").status(), 8);
  EXPECT_EQ(service.count(route::page), 0u);

  // The pages are kept as the service sent them: as EPUB every book is made, with no download.
  make_as(run, "epub", "volume");
  const auto as_epub = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(as_epub.status(), 0) << as_epub.err;
  EXPECT_EQ(service.count(route::page), 0u);
}

// A broken upload (its image header unreadable, its digest vouching for it) is the page the
// service has: EPUB keeps it as it is and says so; no PDF can hold it, so that book alone is not
// made and the run says which page and why.
struct broken_page_case {
  std::string name;
  std::string format;
  int status;
  std::vector<std::string> said;
};

class broken_page : public testing::TestWithParam<broken_page_case> {};

TEST_P(broken_page, is_kept_as_sent_or_its_book_is_named) {
  const auto& c = GetParam();
  auto content = volumes(4);
  ASSERT_EQ(content.titles.at(0).chapters.at(0).format, fake_service::image_format::png);
  content.titles.at(0).chapters.at(0).first_page_header_broken = true;
  fake_service::server service{std::move(content)};
  service.start();
  session run{service};
  make_as(run, c.format, "volume");
  const auto result = run.run(first_manga_id(service) + "\n");
  EXPECT_EQ(result.status(), c.status) << result.err;
  for (const auto& said : c.said) EXPECT_NE(result.err.find(said), std::string::npos) << said;
  const auto title = title_folder(run);
  if (c.format == "epub") {
    for (const auto& [file, chapters] : by_volume(".epub")) {
      expect_book(service, title / file, chapters);  // the broken page byte for byte
    }
  } else {
    const auto books = pdfs_in(title);
    ASSERT_EQ(books.size(), 1u);
    expect_book(service, books.front(), {4});
  }
}

INSTANTIATE_TEST_SUITE_P(
    table, broken_page,
    testing::Values(
        broken_page_case{"epub",
                         "epub",
                         0,
                         {"1 page whose image header cannot be read went into the books as the "
                          "service sent them (the first: page 1 of \"Ch. 0001 - Chapter 1\""}},
        broken_page_case{"pdf", "pdf", 8, {"not made: ", "page 1 of \"Ch. 0001", "readable size"}}),
    [](const testing::TestParamInfo<broken_page_case>& info) { return info.param.name; });

// The direction chosen over the one inferred drives every form (ComicInfo.xml and the books), and
// Kobo's books are fixed-layout EPUBs named for its reader, each valid.
TEST(bundle, a_chosen_direction_drives_comic_info_and_kobo_books) {
  fake_service::server service{volumes(4)};  // a Japanese original: right to left unless chosen
  service.start();
  session run{service};
  make_as(run, "kepub", "volume");
  run.set("download", "direction = \"ltr\"");
  const auto result = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(result.status(), 0) << result.err;
  const auto title = title_folder(run);
  const std::map<std::string, std::vector<int>> books = {
      {"Test Manga - Vol. 01.kepub.epub", {1, 2, 3}}, {loose_book(4, ".kepub.epub"), {4}}};
  std::set<std::string> names;
  for (const auto& [file, chapters] : books) {
    names.insert(file);
    expect_book(service, title / file, chapters);
    std::string opf;
    for (const auto& e : read_zip(title / file)) {
      if (e.name == "OEBPS/content.opf") opf = e.bytes;
    }
    EXPECT_NE(opf.find("<spine page-progression-direction=\"ltr\">"), std::string::npos) << opf;
    EXPECT_NE(opf.find("pre-paginated"), std::string::npos) << opf;
  }
  EXPECT_EQ(visible(title), names);
  const std::string info =
      test_support::read_file(title / ".chapters" / "Ch. 0001 - Chapter 1" / "ComicInfo.xml");
  EXPECT_NE(info.find("<Manga>Yes</Manga>"), std::string::npos) << info;
}

TEST(bundle, a_disk_that_fails_under_a_book_stops_the_download_at_once) {
  constexpr int chapters = 24, pages_each = 3;
  auto content = small_manga(chapters, pages_each);
  fake_service::server service{std::move(content)};
  // Pages come slowly enough that the download is far from its end when the book fails.
  service.add_fault(
      fake_service::faults::delay(route::page, std::chrono::milliseconds(100)).forever());
  service.start();
  session run{service};
  make_as(run, "pdf", "album");
  run.set("network", "connections = 2");
  // Pages and the cover fit; the album's PDF does not, some chapters in.
  run.set_file_size_limit(150 * 1024);
  const auto result = run.run(first_manga_id(service) + "\n");
  EXPECT_EQ(result.status(), 6) << result.err;
  EXPECT_NE(result.err.find("free some space"), std::string::npos) << result.err;
  EXPECT_LT(service.count(route::page), static_cast<std::size_t>(chapters * pages_each / 2))
      << result.err;
  for (const auto& entry : fs::recursive_directory_iterator(title_folder(run))) {
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
  }
}

// Volumes of two chapters each (of two pages), so a run has many books to make, and a run that
// finds every chapter kept makes them all at once.
fake_service::catalogue many_volumes(int volumes) {
  auto content = small_manga(volumes * 2, 2);
  auto& chapters = content.titles.at(0).chapters;
  for (std::size_t i = 0; i < chapters.size(); ++i) chapters[i].volume = std::to_string(i / 2 + 1);
  return content;
}

std::string volume_book(int volume, const std::string& format) {
  return "Test Manga - Vol. " + std::string(volume < 10 ? "0" : "") + std::to_string(volume) + "." +
         format;
}

// The record of books made, as each book's name and the ids of the chapters it names (the cover's
// entry left out).
std::map<std::string, std::set<std::string>> recorded_books(const fs::path& title) {
  std::map<std::string, std::set<std::string>> books;
  const auto record =
      nlohmann::json::parse(test_support::read_file(title / ".chapters" / ".books.json"));
  for (const auto& [name, entries] : record.items()) {
    auto& ids = books[name];
    for (const auto& e : entries) {
      const std::string entry = e.get<std::string>();
      if (!entry.starts_with("cover ")) ids.insert(entry.substr(0, entry.find('@')));
    }
  }
  return books;
}

// The covers the record of books made says its books show.
std::set<std::string> recorded_covers(const fs::path& title) {
  std::set<std::string> covers;
  const auto record =
      nlohmann::json::parse(test_support::read_file(title / ".chapters" / ".books.json"));
  for (const auto& [name, entries] : record.items()) {
    for (const auto& e : entries) {
      if (e.get<std::string>().starts_with("cover ")) covers.insert(e.get<std::string>());
    }
  }
  return covers;
}

// Each volume book's name and the ids of its two chapters.
std::map<std::string, std::set<std::string>> volume_books(const fake_service::server& service,
                                                          int volumes, const std::string& format) {
  const auto& chapters = service.content().content().titles.at(0).chapters;
  std::map<std::string, std::set<std::string>> books;
  for (int v = 1; v <= volumes; ++v) {
    const auto at = static_cast<std::size_t>(2 * (v - 1));
    books[volume_book(v, format)] = {chapters.at(at).id, chapters.at(at + 1).id};
  }
  return books;
}

// A file made again is a new file: written under another name and renamed over the old one.
std::map<fs::path, std::pair<ino_t, fs::file_time_type>> identities(const fs::path& title) {
  std::map<fs::path, std::pair<ino_t, fs::file_time_type>> found;
  for (const auto& [file, time] : written(title)) {
    struct ::stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    found[file] = {status.st_ino, time};
  }
  return found;
}

// Volume book v holds chapters 2v - 1 and 2v, page for page (the many EPUBs of these tests are
// made as every other EPUB is, which the tests of one book give to epubcheck).
void expect_volume(const fake_service::server& service, const fs::path& title, int volume,
                   const std::string& format) {
  expect_book(service, title / volume_book(volume, format), {2 * volume - 1, 2 * volume}, false);
}

// Books made side by side: each holds its own chapters, none is left out of the record of books
// made (two books finishing at once each add theirs to it), and a rerun makes nothing again.
class many_books_at_once : public testing::TestWithParam<std::string> {};

TEST_P(many_books_at_once, hold_their_own_chapters_and_are_all_recorded) {
  constexpr int volumes = 12;
  const std::string& format = GetParam();
  fake_service::server service{many_volumes(volumes)};
  service.start();
  session run{service};
  make_as(run, format, "volume");
  const auto first = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(first.status(), 0) << first.err;
  const auto title = title_folder(run);
  const auto expected = volume_books(service, volumes, format);
  // Made as their chapters came, each after the cover was saved (a PDF's first page shows it).
  for (int v = 1; v <= volumes; ++v) expect_volume(service, title, v, format);
  EXPECT_EQ(recorded_books(title), expected);

  // A new cover upstream: every book, its chapters all kept, is made again at once, each only
  // once the new cover is saved.
  const auto before_cover = identities(title);
  const std::string new_cover = "0b5e2d1c-new-cover.png";
  service.change_cover(first_manga_id(service), new_cover);
  service.clear_log();
  const auto remade = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(remade.status(), 0) << remade.err;
  EXPECT_EQ(service.count(route::at_home) + service.count(route::page), 0u);
  EXPECT_EQ(recorded_books(title), expected);
  EXPECT_EQ(recorded_covers(title), std::set<std::string>{"cover " + new_cover});
  const auto after_cover = identities(title);
  const std::string cover_bytes = test_support::read_file(title / "cover.png");
  for (int v = 1; v <= volumes; ++v) {
    const fs::path book = title / volume_book(v, format);
    expect_volume(service, title, v, format);
    EXPECT_NE(after_cover.at(book), before_cover.at(book)) << book;
    if (format != "epub") continue;
    const auto entries = read_zip(book);
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                            [&](const zip_entry& e) { return e.bytes == cover_bytes; }))
        << book << " does not show the new cover";
  }

  const auto again = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(again.status(), 0) << again.err;
  EXPECT_EQ(service.count(route::at_home) + service.count(route::page), 0u);
  EXPECT_EQ(identities(title), after_cover);  // nothing made again
}

INSTANTIATE_TEST_SUITE_P(table, many_books_at_once, testing::Values("cbz", "epub", "pdf"));

// The cover is asked for as a page is: a failure that may pass is asked again, so that the books
// are not made without it; one that lasts leaves a warning, every chapter saved and books
// without a cover (recorded so, for a later run to make again with it).
struct cover_case {
  const char* name;
  fake_service::fault fault;
  std::size_t cover_requests;
  bool saved;
};

void PrintTo(const cover_case& c, std::ostream* out) { *out << c.name; }

class cover_fault : public testing::TestWithParam<cover_case> {};

TEST_P(cover_fault, is_retried_like_a_page_and_never_fails_the_run) {
  const auto& c = GetParam();
  fake_service::server service{volumes(4)};
  service.start();
  service.add_fault(c.fault);
  session run{service};
  run.set("network", "retries = 2");
  make_as(run, "epub", "volume");
  const auto result = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(result.status(), 0) << result.err;
  EXPECT_EQ(service.count(route::cover), c.cover_requests);
  const auto title = title_folder(run);
  const auto& content = service.content();
  const std::string served = content.cover_bytes(content.content().titles.at(0));
  const auto cover =
      title / ("cover." +
               fs::path{content.content().titles.at(0).cover_file}.extension().string().substr(1));
  const auto book = read_zip(title / volume_book(1, "epub"));
  const bool shown =
      std::any_of(book.begin(), book.end(), [&](const zip_entry& e) { return e.bytes == served; });
  if (c.saved) {
    ASSERT_TRUE(fs::exists(cover)) << result.err;
    EXPECT_EQ(test_support::read_file(cover), served);
    EXPECT_TRUE(shown) << "the volume does not show the cover";
    EXPECT_FALSE(contains(result.err, "cover image not saved")) << result.err;
  } else {
    EXPECT_FALSE(fs::exists(cover));
    EXPECT_FALSE(shown);
    EXPECT_TRUE(contains(result.err, "cover image not saved")) << result.err;
    EXPECT_TRUE(contains(result.err, "after 3 attempts")) << result.err;
    EXPECT_TRUE(contains(result.err, "a rerun tries again")) << result.err;
    // The next run, the cover served again, saves it and makes the books again with it, from
    // the kept chapters.
    service.clear_faults();
    service.clear_log();
    const auto again = run.run(first_manga_id(service) + "\n");
    ASSERT_EQ(again.status(), 0) << again.err;
    EXPECT_EQ(service.count(route::at_home) + service.count(route::page), 0u);
    EXPECT_EQ(test_support::read_file(cover), served);
    const auto remade = read_zip(title / volume_book(1, "epub"));
    EXPECT_TRUE(std::any_of(remade.begin(), remade.end(), [&](const zip_entry& e) {
      return e.bytes == served;
    })) << "the volume made again does not show the cover";
  }
  EXPECT_EQ(check_album(service, run.out()).chapters, 4u);
}

INSTANTIATE_TEST_SUITE_P(
    table, cover_fault,
    testing::Values(
        cover_case{"unavailable_twice",
                   fake_service::faults::service_unavailable(route::cover).times(2), 3, true},
        cover_case{"reset_once", fake_service::faults::reset(route::cover), 2, true},
        cover_case{"cut_short_once", fake_service::faults::short_body(route::cover), 2, true},
        cover_case{"html_page_with_200_once",
                   fake_service::faults::status(route::cover, 200, "<html>maintenance</html>"), 2,
                   true},
        // Compressed regardless by a proxy or node: decoded, saved as served.
        cover_case{"gzip_unasked_always",
                   fake_service::faults::gzip_unasked(route::cover).forever(), 1, true},
        // Plain bytes labelled gzip: asked again for them as sent.
        cover_case{"gzip_claimed_always",
                   fake_service::faults::gzip_claimed(route::cover).forever(), 2, true},
        cover_case{"unavailable_always",
                   fake_service::faults::service_unavailable(route::cover).forever(), 3, false}),
    [](const testing::TestParamInfo<cover_case>& info) { return std::string{info.param.name}; });

// The disk fails under one of many books made at once: the run stops with the disk's error, no
// book is left half written, and every book there is whole and recorded; the next run makes the
// rest from the kept chapters.
class disk_full_among_books : public testing::TestWithParam<std::string> {};

TEST_P(disk_full_among_books, stops_the_run_and_leaves_every_other_book_whole) {
  constexpr int volumes = 12, too_large = 5;
  const std::string& format = GetParam();
  auto content = many_volumes(volumes);
  // Its pages fit under the limit below, its book does not.
  for (int n : {2 * too_large - 1, 2 * too_large}) {
    content.titles.at(0).chapters.at(static_cast<std::size_t>(n - 1)).page_size = 100 * 1000;
  }
  fake_service::server service{std::move(content)};
  service.start();
  session run{service};
  make_as(run, format, "volume");
  ASSERT_EQ(run.run(first_manga_id(service) + "\n").status(), 0);
  const auto title = title_folder(run);
  const auto expected = volume_books(service, volumes, format);
  for (const auto& [name, ids] : expected) fs::remove(title / name);

  run.set_file_size_limit(150 * 1000);
  service.clear_log();
  const auto full = run.run(first_manga_id(service) + "\n");
  EXPECT_EQ(full.status(), 6) << full.err;
  EXPECT_NE(full.err.find("free some space"), std::string::npos) << full.err;
  EXPECT_EQ(service.count(route::page), 0u);
  EXPECT_FALSE(fs::exists(title / volume_book(too_large, format)));
  for (const auto& entry : fs::recursive_directory_iterator(title)) {
    EXPECT_NE(entry.path().extension(), ".part") << entry.path();
  }
  const auto recorded = recorded_books(title);
  for (int v = 1; v <= volumes; ++v) {
    const std::string name = volume_book(v, format);
    if (!fs::exists(title / name)) continue;  // skipped once the disk failed, or being made then
    expect_volume(service, title, v, format);
    EXPECT_EQ(recorded.at(name), expected.at(name)) << name;
  }

  run.set_file_size_limit(std::nullopt);
  const auto after = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(after.status(), 0) << after.err;
  EXPECT_EQ(service.count(route::page), 0u);
  for (int v = 1; v <= volumes; ++v) expect_volume(service, title, v, format);
  EXPECT_EQ(recorded_books(title), expected);
}

INSTANTIATE_TEST_SUITE_P(table, disk_full_among_books, testing::Values("cbz", "epub", "pdf"));

// Chapters kept for books are not synced (the books are); after a power cut a kept page can keep
// its size and lose its bytes. The next run checks them against their digests before it uses them,
// whatever it makes of them, and fetches only the page that no longer matches.
class damaged_kept_page : public testing::TestWithParam<std::string> {};

TEST_P(damaged_kept_page, is_fetched_again_and_nothing_else) {
  const std::string format = GetParam();
  fake_service::server service{volumes(4)};
  service.start();
  session run{service};
  make_as(run, "cbz", "volume");
  ASSERT_EQ(run.run(first_manga_id(service) + "\n").status(), 0);
  const auto title = title_folder(run);
  const auto page = title / ".chapters" / chapter_file(1, "") / "002.png";
  auto bytes = test_support::read_file(page);
  ASSERT_FALSE(bytes.empty());
  bytes[bytes.size() / 2] = static_cast<char>(~bytes[bytes.size() / 2]);
  test_support::write_file(page, bytes);

  service.clear_log();
  run.set("download", "format = \"" + format + "\"");
  if (format == "folder") run.set("download", "bundle = \"chapter\"");
  const auto after = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(after.status(), 0) << after.err;
  EXPECT_EQ(service.count(route::page), 1u);
  if (format == "folder") {
    const auto check = check_album(service, run.out());
    EXPECT_EQ(check.chapters, 4u);
    EXPECT_EQ(check.problems, std::vector<std::string>{});
  } else {
    expect_book(service, title / "Test Manga - Vol. 01.epub", {1, 2, 3});
  }
}

INSTANTIATE_TEST_SUITE_P(table, damaged_kept_page, testing::Values("folder", "epub"));

// Where a run stopped mid-chapter left that chapter's pages depends on its format; a run in another
// format takes them from there and fetches only the rest.
struct unfinished_case {
  std::string name;
  std::string before;  // format of the run that stopped
  std::string after;
};

void PrintTo(const unfinished_case& c, std::ostream* out) { *out << c.name; }

class unfinished_chapters : public testing::TestWithParam<unfinished_case> {};

TEST_P(unfinished_chapters, keep_their_pages_when_the_format_changes) {
  const auto& c = GetParam();
  fake_service::server service{small_manga(2, 4)};
  service.start();
  const auto& first = service.content().content().titles.at(0).chapters.at(0);
  // The chapter stops with three of its four pages received.
  service.add_fault(
      fake_service::faults::html_200(route::page).on_chapter(first.id).on_page(1).forever());
  session run{service};
  run.set("download", "format = \"" + c.before + "\"");
  const auto stopped = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(stopped.status(), 5) << stopped.err;
  std::set<std::string> refused;  // the page the service would not give
  for (const auto& r : service.log()) {
    if (r.kind == route::page && r.note.find("fault") != std::string::npos) refused.insert(r.path);
  }
  ASSERT_FALSE(refused.empty());

  service.clear_faults();
  service.clear_log();
  run.set("download", "format = \"" + c.after + "\"");
  const auto finished = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(finished.status(), 0) << finished.err;
  std::vector<std::string> asked;
  for (const auto& r : service.log()) {
    if (r.kind == route::page) asked.push_back(r.path);
  }
  // The same node's token is in both paths: the file is what tells pages apart.
  const auto file_of = [](const std::string& path) { return path.substr(path.rfind('/')); };
  ASSERT_EQ(asked.size(), 1u) << "pages already received were fetched again";
  EXPECT_EQ(file_of(asked.front()), file_of(*refused.begin()));

  // The chapter is whole, byte for byte, in the new format (the other one was complete before and
  // is other tests' business: an archive, say, stays one in folder mode).
  const auto title = title_folder(run);
  const std::string extension = c.after == "folder" ? "/" : "." + c.after;
  EXPECT_TRUE(visible(title).contains(chapter_file(1, extension)));
  if (c.after == "folder") {
    const auto check = check_album(service, run.out());
    EXPECT_TRUE(check.chapter_ids.contains(first.id));
    EXPECT_EQ(check.problems, std::vector<std::string>{});
  } else {
    expect_book(service, title / chapter_file(1, extension), {1});
  }
}

INSTANTIATE_TEST_SUITE_P(table, unfinished_chapters,
                         testing::Values(unfinished_case{"folder_to_epub", "folder", "epub"},
                                         unfinished_case{"cbz_to_folder", "cbz", "folder"},
                                         unfinished_case{"epub_to_cbz", "epub", "cbz"}),
                         [](const testing::TestParamInfo<unfinished_case>& info) {
                           return info.param.name;
                         });

}  // namespace
