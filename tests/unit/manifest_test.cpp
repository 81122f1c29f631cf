// A chapter's manifest, as written and read back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/manifest.hpp"
#include "support/temp_dir.hpp"

namespace {

using comicfetch::storage::manifest;

struct manifest_case {
  const char* name;
  manifest written;
  std::optional<std::string> title_read;  // the title as read back: invalid UTF-8 is replaced
};

manifest with_pages(manifest m) {
  m.manga_id = "a1b2c3d4-0000-4000-8000-000000000001";
  m.quality = "data";
  m.chapter.id = "c0ffee00-0000-4000-8000-000000000002";
  m.chapter.language = "en";
  m.pages = {{"001.jpg", 51234, std::string(64, 'a')},
             {"002.png", 0, std::string(64, 'b')},
             {"003.jpg", 18446744073709551615u, ""}};
  return m;
}

manifest numbered() {
  manifest m;
  m.chapter.number = "12.5";
  m.chapter.volume = "3";
  m.chapter.title = "The Long Road";
  m.chapter.groups = {{"g-1", "Scans One"}, {"g-2", "Two/Three"}};
  return with_pages(m);
}

manifest oneshot_unsynced() {
  manifest m;
  m.pages_synced = false;
  m.comic_info_sha256 = std::string(64, 'c');
  return with_pages(m);
}

manifest odd_text(std::string title) {
  manifest m;
  m.chapter.title = std::move(title);
  m.chapter.groups = {{"g-\"q\"", "tab\there \\ back"}};
  m.chapter.number = "";
  return with_pages(m);
}

const std::string awkward_text = "say \"hi\"\n\x01 \x7f \xe6\x97\xa5\xe6\x9c\xac";

// Whatever the service's strings hold, the manifest is the library's own layout of it (so it reads
// the same as before and everywhere) and reads back as written.
TEST(manifest, written_text_reads_back_as_written) {
  const std::vector<manifest_case> cases = {
      {"numbered", numbered(), "The Long Road"},
      {"oneshot_unsynced", oneshot_unsynced(), std::nullopt},
      {"escapes_and_utf8", odd_text(awkward_text), awkward_text},
      {"invalid_utf8", odd_text("bad \xff byte"), "bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = comicfetch::storage::manifest_json(c.written);
    const auto document = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << text;
    EXPECT_EQ(text, document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");

    test_support::temp_dir dir;
    test_support::write_file(dir.path() / comicfetch::storage::manifest_name, text);
    const auto read = comicfetch::storage::read_manifest(dir.path());
    ASSERT_TRUE(read.has_value()) << text;
    const manifest& w = c.written;
    EXPECT_EQ(read->manga_id, w.manga_id);
    EXPECT_EQ(read->quality, w.quality);
    EXPECT_EQ(read->chapter.id, w.chapter.id);
    EXPECT_EQ(read->chapter.language, w.chapter.language);
    EXPECT_EQ(read->chapter.number, w.chapter.number);
    EXPECT_EQ(read->chapter.volume, w.chapter.volume);
    EXPECT_EQ(read->chapter.title, c.title_read);
    ASSERT_EQ(read->chapter.groups.size(), w.chapter.groups.size());
    for (std::size_t i = 0; i < w.chapter.groups.size(); ++i) {
      EXPECT_EQ(read->chapter.groups[i].id, w.chapter.groups[i].id);
      EXPECT_EQ(read->chapter.groups[i].name, w.chapter.groups[i].name);
    }
    ASSERT_EQ(read->pages.size(), w.pages.size());
    for (std::size_t i = 0; i < w.pages.size(); ++i) {
      EXPECT_EQ(read->pages[i].file, w.pages[i].file);
      EXPECT_EQ(read->pages[i].size, w.pages[i].size);
      EXPECT_EQ(read->pages[i].sha256, w.pages[i].sha256);
    }
    EXPECT_EQ(read->pages_synced, w.pages_synced);
    EXPECT_EQ(read->comic_info_sha256, w.comic_info_sha256);
  }
}

}  // namespace
