#include "storage/comic_info.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/wait.h>

#include "service/model.hpp"

namespace {

namespace fs = std::filesystem;
using namespace comicfetch;
using namespace std::string_literals;

// Text as hostile as the service could send.
const std::string hostile =
    "A & B <script>\"x\"</script> 'q' ]]> \x01\x08\x1b[0m \xff\xfe \u202e \uFFFE \U0001F600 "
    "\u65e5\u672c\t\r\n\0end"s;

struct fixture_data {
  service::manga manga;
  service::chapter chapter;
  std::vector<storage::page_entry> pages;
  int count = 0;
  std::string web;

  std::string xml() const { return storage::comic_info_xml({manga, chapter, pages, count, web}); }
};

fixture_data full() {
  fixture_data d;
  d.manga.id = "a1c7c817-4e59-43b7-9365-09675a149a6f";
  d.manga.title = "The Series";
  d.manga.description = "A story.";
  d.manga.original_language = "ja";
  d.manga.year = 2019;
  d.manga.content_rating = "safe";
  d.manga.tags = {"Action", "Comedy"};
  d.manga.authors = {"Author One", "Author Two"};
  d.manga.artists = {"Artist"};
  d.chapter.id = "c0ffee00-0000-4000-8000-000000000001";
  d.chapter.number = "10.5";
  d.chapter.volume = "3";
  d.chapter.title = "The Chapter";
  d.chapter.language = "en";
  d.chapter.groups = {{"g1", "Group A"}, {"g2", "Group & B"}};
  d.pages = {{"001.png", 1234, ""}, {"002.png", 99, ""}, {"003.jpg", 5, ""}};
  d.count = 120;
  d.web = "https://mangadex.org/chapter/c0ffee00-0000-4000-8000-000000000001";
  return d;
}

fixture_data everything_hostile() {
  fixture_data d = full();
  d.manga.title = d.manga.description = hostile;
  d.manga.tags = d.manga.authors = d.manga.artists = {hostile, hostile};
  d.manga.content_rating = hostile;
  d.manga.original_language = hostile;
  d.chapter.number = d.chapter.volume = d.chapter.title = hostile;
  d.chapter.language = hostile;
  d.chapter.groups = {{"g", hostile}};
  d.web = hostile;
  return d;
}

fixture_data bare() {
  fixture_data d;
  d.chapter.id = "c";
  return d;
}

// ---- validation against the schema with xmllint ----

std::optional<fs::path> find_schema() {
  if (const char* path = std::getenv("COMICFETCH_COMICINFO_XSD"); path && *path) {
    return fs::path(path);
  }
  const fs::path relative = fs::path("shared") / "ComicInfo-v2.0.xsd";
  for (fs::path start : {fs::current_path(), fs::path(__FILE__).parent_path()}) {
    for (fs::path dir = start;; dir = dir.parent_path()) {
      std::error_code ec;
      if (fs::exists(dir / relative, ec)) return dir / relative;
      if (dir == dir.parent_path()) break;
    }
  }
  return std::nullopt;
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? "'\\''"s : std::string(1, c);
  return out + "'";
}

class temp_folder {
 public:
  temp_folder() {
    std::string pattern = (fs::temp_directory_path() / "comic_info_test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~temp_folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  temp_folder(const temp_folder&) = delete;
  temp_folder& operator=(const temp_folder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class command_pipe {
 public:
  explicit command_pipe(const std::string& command) : pipe_(popen(command.c_str(), "r")) {
    if (pipe_ == nullptr) throw std::runtime_error("popen failed: " + command);
  }
  ~command_pipe() {
    if (pipe_ != nullptr) pclose(pipe_);
  }
  command_pipe(const command_pipe&) = delete;
  command_pipe& operator=(const command_pipe&) = delete;

  std::string read_all() {
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe_)) > 0;)
      out.append(buffer, n);
    return out;
  }
  int close() {
    const int status = pclose(std::exchange(pipe_, nullptr));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  FILE* pipe_;
};

class comic_info_schema : public testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xmllint";
    schema_ = find_schema();
    if (!schema_) GTEST_SKIP() << "ComicInfo-v2.0.xsd not found; set COMICFETCH_COMICINFO_XSD";
  }

  // xmllint's complaint, or "" when the document is valid.
  std::string validate(const std::string& xml, const std::string& name) {
    const fs::path file = folder_.path() / (name + ".xml");
    std::ofstream(file, std::ios::binary) << xml;
    command_pipe lint("timeout 60 xmllint --noout --schema " + shell_quote(schema_->string()) +
                      " " + shell_quote(file.string()) + " 2>&1");
    const std::string output = lint.read_all();
    return lint.close() == 0 ? "" : output.empty() ? "xmllint failed" : output;
  }

  std::optional<fs::path> schema_;
  temp_folder folder_;
};

TEST_F(comic_info_schema, documents_are_valid) {
  fixture_data odd_volume = full();
  odd_volume.chapter.volume = "1.5";
  odd_volume.chapter.number = std::nullopt;
  odd_volume.manga.original_language = "ko";
  fixture_data huge_volume = full();
  huge_volume.chapter.volume = "99999999999";
  huge_volume.manga.year = std::nullopt;

  std::vector<std::pair<std::string, fixture_data>> documents = {{"full", full()},
                                                                 {"hostile", everything_hostile()},
                                                                 {"bare", bare()},
                                                                 {"odd_volume", odd_volume},
                                                                 {"huge_volume", huge_volume}};
  for (const char* rating : {"suggestive", "erotica", "pornographic", "unknown"}) {
    fixture_data d = full();
    d.manga.content_rating = rating;
    documents.emplace_back(rating, d);
  }
  for (const auto& [name, data] : documents) {
    const std::string xml = data.xml();
    EXPECT_EQ(validate(xml, name), "") << name << ":\n" << xml;
  }
}

// ---- what the document says ----

std::size_t position(const std::string& xml, const std::string& element) {
  return xml.find("<" + element + ">");
}

TEST(comic_info, elements_in_schema_order) {
  const std::string xml = full().xml();
  const std::vector<std::string> order = {
      "Title",     "Series",      "Number", "Count",           "Volume",    "Summary",
      "Notes",     "Year",        "Writer", "Penciller",       "Genre",     "Web",
      "PageCount", "LanguageISO", "Manga",  "ScanInformation", "AgeRating", "Pages"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    ASSERT_NE(position(xml, order[i]), std::string::npos) << order[i] << " missing:\n" << xml;
  }
  for (std::size_t i = 1; i < order.size(); ++i) {
    EXPECT_LT(position(xml, order[i - 1]), position(xml, order[i])) << order[i];
  }
}

TEST(comic_info, fields_of_a_full_chapter) {
  const std::string xml = full().xml();
  for (const std::string expected :
       {"<Title>The Chapter</Title>", "<Series>The Series</Series>", "<Number>10.5</Number>",
        "<Count>120</Count>", "<Volume>3</Volume>", "<Year>2019</Year>",
        "<Writer>Author One, Author Two</Writer>", "<Penciller>Artist</Penciller>",
        "<Genre>Action, Comedy</Genre>", "<PageCount>3</PageCount>",
        "<LanguageISO>en</LanguageISO>",
        "<ScanInformation>Group A, Group &amp; B</ScanInformation>",
        "<Notes>Downloaded from MangaDex (https://mangadex.org/). Scanlation: Group A, Group &amp; "
        "B.</Notes>",
        "<Web>https://mangadex.org/chapter/c0ffee00-0000-4000-8000-000000000001</Web>",
        "<Page Image=\"0\" Type=\"FrontCover\" ImageSize=\"1234\" />",
        "<Page Image=\"1\" ImageSize=\"99\" />", "<Page Image=\"2\" ImageSize=\"5\" />"}) {
    EXPECT_NE(xml.find(expected), std::string::npos) << expected << " not in:\n" << xml;
  }
  EXPECT_EQ(xml.find("FrontCover"), xml.rfind("FrontCover")) << "only the first page is the cover";
}

TEST(comic_info, unknown_or_unfit_values_are_left_out) {
  const std::string xml = bare().xml();
  for (const std::string absent :
       {"<Title>", "<Number>", "<Count>", "<Volume>", "<Year>", "<Writer>", "<ScanInformation>",
        "<AgeRating>", "<Pages>", "Scanlation"}) {
    EXPECT_EQ(xml.find(absent), std::string::npos) << absent << " in:\n" << xml;
  }
  EXPECT_NE(xml.find("<PageCount>0</PageCount>"), std::string::npos) << xml;

  const std::vector<std::pair<std::optional<std::string>, std::string>> volumes = {
      {"3", "<Volume>3</Volume>"},
      {"007", "<Volume>7</Volume>"},
      {"1.5", ""},
      {"-1", ""},
      {"Extra", ""},
      {"", ""},
      {std::nullopt, ""},
      {"99999999999", ""}};
  for (const auto& [volume, expected] : volumes) {
    fixture_data d = full();
    d.chapter.volume = volume;
    const std::string text = d.xml();
    if (expected.empty()) {
      EXPECT_EQ(text.find("<Volume>"), std::string::npos) << volume.value_or("(none)");
    } else {
      EXPECT_NE(text.find(expected), std::string::npos) << volume.value_or("(none)");
    }
  }
}

TEST(comic_info, reading_direction_and_age_rating) {
  const std::vector<std::pair<std::string, std::string>> directions = {
      {"ja", "YesAndRightToLeft"}, {"ko", "Yes"}, {"zh", "Yes"}, {"zh-hk", "Yes"}, {"en", "Yes"}};
  for (const auto& [language, value] : directions) {
    fixture_data d = full();
    d.manga.original_language = language;
    EXPECT_NE(d.xml().find("<Manga>" + value + "</Manga>"), std::string::npos) << language;
  }
  const std::vector<std::pair<std::string, std::string>> ratings = {
      {"safe", "Everyone"},
      {"suggestive", "Teen"},
      {"erotica", "M"},
      {"pornographic", "Adults Only 18+"}};
  for (const auto& [rating, value] : ratings) {
    fixture_data d = full();
    d.manga.content_rating = rating;
    EXPECT_NE(d.xml().find("<AgeRating>" + value + "</AgeRating>"), std::string::npos) << rating;
  }
}

TEST(xml_escape, escapes_markup_and_drops_what_xml_cannot_carry) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"a & b", "a &amp; b"},
      {"<tag attr=\"v\" other='w'>", "&lt;tag attr=&quot;v&quot; other=&apos;w&apos;&gt;"},
      {"]]>", "]]&gt;"},
      {"&amp;", "&amp;amp;"},
      {"tab\tnew\nline\r", "tab\tnew\nline\r"},
      {"nul\0bell\a esc\x1b"s, "nulbell esc"},
      {"bad\xff\xc0\xaf utf8\xed\xa0\x80", "bad utf8"},
      {"non\uFFFE\uFFFFchar", "nonchar"},
      {"\u65e5\u672c \U0001F600 \u202e", "\u65e5\u672c \U0001F600 \u202e"}};
  for (const auto& [input, expected] : cases) EXPECT_EQ(storage::xml_escape(input), expected);
}

}  // namespace
