// cbz mode: one archive per chapter, pages stored in reading order, ComicInfo.xml valid, resumable,
// and switching formats between runs neither downloads nor keeps anything twice.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "download_harness.hpp"

namespace {

using namespace download_harness;
using fake_service::route;

using entry = zip_entry;

std::vector<entry> read_cbz(const std::filesystem::path& path) { return read_zip(path); }

// Every chapter of the catalogue as an archive whose pages equal the service's, in order.
void expect_archives(const fake_service::server& service, const std::filesystem::path& title) {
  // Compares with the catalogue's first title alone, so it suits a service that holds a single
  // manga.
  const auto& manga = service.content().content().titles.at(0);
  std::size_t archives = 0;
  for (const auto& e : std::filesystem::directory_iterator(title)) {
    if (e.path().extension() != ".cbz") continue;
    ++archives;
    const auto entries = read_cbz(e.path());
    // Comes before back() and entries[0], which an empty archive would make undefined. A fatal
    // failure here leaves this helper, not the test that called it.
    ASSERT_FALSE(entries.empty());
    // With the metadata last, entry i is page i, and the loop below needs no offset.
    EXPECT_EQ(entries.back().name, "ComicInfo.xml");
    // The chapter number is in the archive's name; find its chapter by the first page's bytes.
    const fake_service::chapter* chapter = nullptr;
    for (const auto& c : manga.chapters) {
      // Works because no two chapters of small_manga start with the same image. A damaged or
      // misplaced first page matches no chapter, and the check for null then names the archive.
      if (service.content().page_bytes(c.id, fake_service::quality::data, 0) == entries[0].bytes) {
        chapter = &c;
      }
    }
    ASSERT_NE(chapter, nullptr) << e.path();
    // Four pages make five entries. Checked before the loop, so that indexing by page number stays
    // within the entries.
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(chapter->pages) + 1);
    for (int i = 0; i < chapter->pages; ++i) {
      const auto& page = entries[static_cast<std::size_t>(i)];
      // Names count from one, padded to three digits: i = 0 asks for "001", i = 8 for "009", i = 9
      // for "010". The padding holds up to 99 pages a chapter.
      EXPECT_TRUE(page.name.starts_with(std::string(i < 9 ? "00" : "0") + std::to_string(i + 1)))
          << page.name;
      EXPECT_TRUE(page.stored) << page.name;
      EXPECT_EQ(page.bytes, service.content().page_bytes(chapter->id, fake_service::quality::data,
                                                         static_cast<std::size_t>(i)));
    }
    // A second opinion from another zip reader, skipped where unzip is not installed. The quotes
    // keep a path with spaces, such as "Test Manga", one argument.
    if (std::system("command -v unzip >/dev/null 2>&1") == 0) {
      EXPECT_EQ(std::system(("unzip -tq '" + e.path().string() + "' >/dev/null").c_str()), 0);
    }
    const std::string xsd = std::string(COMICFETCH_SOURCE_DIR) + "/../shared/ComicInfo-v2.0.xsd";
    // Needs both the tool and the schema file; without either the metadata goes unvalidated and
    // the test still passes.
    if (std::system("command -v xmllint >/dev/null 2>&1") == 0 && std::filesystem::exists(xsd)) {
      test_support::temp_dir scratch;
      test_support::write_file(scratch.path() / "ComicInfo.xml", entries.back().bytes);
      EXPECT_EQ(std::system(("xmllint --noout --schema '" + xsd + "' '" +
                             (scratch.path() / "ComicInfo.xml").string() + "' 2>/dev/null")
                                .c_str()),
                0)
          << entries.back().bytes;
    }
  }
  // An empty folder would go through the loop without a failure; the count catches that, and an
  // archive too many as well.
  EXPECT_EQ(archives, manga.chapters.size());
  EXPECT_FALSE(std::filesystem::exists(title / ".staging"));
}

TEST(cbz, one_archive_per_chapter_with_cover_and_series_file) {
  fake_service::server service{small_manga(3, 4)};
  service.start();
  session run{service};
  run.set("download", "format = \"cbz\"");
  const auto result = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(result.status(), 0) << result.err;
  const auto title = title_folder(run);
  expect_archives(service, title);
  const auto& manga = service.content().content().titles.at(0);
  EXPECT_EQ(test_support::read_file(title / "cover.jpg"), service.content().cover_bytes(manga));
  const auto series = nlohmann::json::parse(test_support::read_file(title / "series.json"));
  EXPECT_EQ(series.at("metadata").at("name"), "Test Manga");
  EXPECT_EQ(series.at("metadata").at("total_issues"), 3);

  // From here the counts are the second run's alone.
  service.clear_log();
  const auto again = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(again.status(), 0) << again.err;
  EXPECT_EQ(
      service.count(route::at_home) + service.count(route::page) + service.count(route::cover), 0u);
}

TEST(cbz, a_run_killed_mid_chapter_is_finished_by_the_next) {
  fake_service::server service{small_manga(4, 6)};
  service.start();
  session run{service};
  run.set("download", "format = \"cbz\"");
  run.set("network", "connections = 2");
  const auto killed = run.run(first_manga_id(service) + "\n", std::chrono::seconds(60),
                              [&](const std::string&, const std::string&) {
                                // The returned number is the signal to send, 0 for none. The
                                // chapters have 6 pages, 24 in all, so the ninth page request
                                // falls after the first chapter's worth and well before the end.
                                return service.count(route::page) >= 9 ? SIGKILL : 0;
                              });
  // Shows that the signal ended the run; a run that finished first would prove nothing about
  // resuming.
  ASSERT_EQ(killed.signal, SIGKILL);
  const auto rerun = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(rerun.status(), 0) << rerun.err;
  // Also checks that the staging folder is gone, whatever the killed run left in it.
  expect_archives(service, title_folder(run));
}

TEST(cbz, switching_format_between_runs_keeps_one_copy_and_costs_no_download) {
  fake_service::server service{small_manga(3, 3)};
  service.start();
  session run{service};
  // No format is set yet, so this run leaves chapter folders for the next one to pack.
  ASSERT_EQ(run.run(first_manga_id(service) + "\n").status(), 0);
  const auto title = title_folder(run);

  service.clear_log();
  run.set("download", "format = \"cbz\"");
  const auto packed = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(packed.status(), 0) << packed.err;
  EXPECT_EQ(service.count(route::at_home) + service.count(route::page), 0u);
  expect_archives(service, title);
  for (const auto& e : std::filesystem::directory_iterator(title)) {
    EXPECT_FALSE(e.is_directory()) << "left as a folder too: " << e.path();
  }

  service.clear_log();
  // Replaces the earlier "cbz" without an unset: of two lines with the same key, the later one
  // reaches the option file.
  run.set("download", "format = \"folder\"");
  const auto back = run.run(first_manga_id(service) + "\n");
  ASSERT_EQ(back.status(), 0) << back.err;
  EXPECT_EQ(service.count(route::at_home) + service.count(route::page), 0u);
  expect_archives(service, title);  // complete archives stay as they are
}

}  // namespace
