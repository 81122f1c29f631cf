// The ledger written as a stream: byte for byte the text nlohmann's dump of the whole document
// gives (the way it was written before), on records with awkward names in every field.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>

#include "download/ledger.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace comicfetch;
using download::ledger_stage;
using json = nlohmann::ordered_json;

// Names as a service or a disk can hand them over: quotes, control characters, characters beyond
// the BMP, and each kind of invalid UTF-8 the replacement has to deal with.
const std::vector<std::string> awkward = {
    "plain",
    "quote \" backslash \\ slash /",
    "controls \x01\x08\t\n\r\x1f\x7f end",
    "beyond the BMP \xF0\x9F\x98\x80, in it \xE3\x81\x82",
    "stray continuation \x80 byte",
    "cut short \xE3\x81 mid-text",
    "cut short at the end \xF0\x9F\x98",
    "overlong \xC0\xAF",
    "surrogate \xED\xA0\x80",
    "past U+10FFFF \xF4\x90\x80\x80",
    "\xFF\xFE",
    "",
};

const std::string& name(std::size_t i) { return awkward[i % awkward.size()]; }

service::chapter chapter(std::size_t i) {
  service::chapter c;
  c.id = "chapter-" + std::to_string(i);
  if (i % 9 != 0) c.number = std::to_string(i) + name(i);  // else a oneshot: null number
  if (i % 3 != 0) c.volume = name(i + 1);
  if (i % 5 != 0) c.title = name(i + 2);
  c.language = i % 2 ? "en" : "ja";
  c.pages = static_cast<int>(i % 7);
  if (i % 4 != 0) c.groups = {{"group-" + std::to_string(i % 6), name(i + 3)}};
  return c;
}

chapter_info info(std::size_t i) {
  return {"kept-" + std::to_string(i), name(i), "", name(i + 4), "en", {}, name(i + 5), 3};
}

struct record_case {
  std::string name;
  ledger_stage stage;
  std::optional<int> exit_status;
  std::size_t chapters;  // planned; 0: no plan at all
};

struct ledger_inputs {
  download::run_record record;
  result outcome;
  option settings;
};

// A plan of `count` chapters in every state a ledger entry can take, books with and without
// parts, failures beside the chapters and warnings; with `count` 0, a run that planned nothing.
ledger_inputs inputs_of(const record_case& c) {
  ledger_inputs in;
  auto& [record, outcome, settings] = in;
  settings.languages = {"en", "ja"};
  settings.chapters = "1-10, " + name(4);
  outcome.album.id = "album-1";
  outcome.album.title = name(3);
  outcome.album.folder = "/downloads/" + name(5);
  if (c.stage == ledger_stage::finished) outcome.stopped = "stopped: " + name(6);
  if (c.chapters == 0) return in;

  plan::album_plan plan;
  const plan::release_rule rules[] = {plan::release_rule::only_release,
                                      plan::release_rule::preferred_group,
                                      plan::release_rule::all_releases};
  const plan::skip_cause causes[] = {plan::skip_cause::filtered, plan::skip_cause::external,
                                     plan::skip_cause::no_pages};
  for (std::size_t i = 0; i < c.chapters; ++i) {
    auto ch = chapter(i);
    if (i % 11 == 10) {
      plan.reading_order.emplace_back(true, plan.skipped.size());
      plan.skipped.push_back({ch, "skipped: " + name(i), causes[i % 3]});
      continue;
    }
    plan.reading_order.emplace_back(false, plan.chapters.size());
    plan.chosen_by[ch.id] = rules[i % 3];
    switch (i % 6) {
      case 0:
        outcome.failed.push_back(
            {info(i), static_cast<int>(i % 4), "failed: " + name(i), i % 2 == 1});
        outcome.failed.back().chapter.id = ch.id;
        break;
      case 1:
        record.already_complete.insert(ch.id);
        break;
      case 2:
        record.saved.insert(ch.id);
        break;
      case 3:
        outcome.skipped.push_back({info(i), "left out: " + name(i)});
        outcome.skipped.back().chapter.id = ch.id;
        break;
      default:  // to fetch, or not reached once the run has finished
        break;
    }
    plan.chapters.push_back({ch, i % 8 == 0 ? "" : "Ch. " + std::to_string(i) + name(i)});
  }
  record.plan = std::move(plan);
  for (std::size_t i = 0; i < 3; ++i) outcome.kept.push_back({info(i), "kept: " + name(i)});
  chapter_info cover;  // a failure that is no chapter of the plan: no id
  cover.title = "the cover " + name(7);
  outcome.failed.push_back({cover, 0, name(8), false});
  outcome.warnings = {name(1), name(2), name(9)};

  for (std::size_t i = 0; i < c.chapters / 10; ++i) {
    download::ledger_book book{"Volume " + std::to_string(i) + name(i) + ".cbz", {}, {}};
    for (std::size_t k = i * 10; k < i * 10 + i % 4; ++k) {
      book.chapters.push_back("chapter-" + std::to_string(k));
      record.readable.insert(book.chapters.back());
    }
    if (i % 3 == 1) book.parts = {"part 1 " + name(i), "part 2"};
    record.books.push_back(std::move(book));
  }
  outcome.books_not_made.push_back({record.books.at(2).file, "not made: " + name(10)});
  record.books_finished = c.stage == ledger_stage::finished;
  return in;
}

// The document as it used to be written: gathered whole, then dumped at once.
class whole_document final : public download::ledger_sink {
 public:
  void member(std::string_view key, const json& value) override {
    document[std::string{key}] = value;
  }
  void open_list(std::string_view key) override {
    list = &(document[std::string{key}] = json::array());
  }
  void element(const json& value) override { list->push_back(value); }
  void close_list() override { list = nullptr; }

  json document = json::object();
  json* list = nullptr;
};

// Hands each member to both.
class both final : public download::ledger_sink {
 public:
  both(ledger_sink& a, ledger_sink& b) : a_(a), b_(b) {}
  void member(std::string_view key, const json& value) override {
    a_.member(key, value);
    b_.member(key, value);
  }
  void open_list(std::string_view key) override {
    a_.open_list(key);
    b_.open_list(key);
  }
  void element(const json& value) override {
    a_.element(value);
    b_.element(value);
  }
  void close_list() override {
    a_.close_list();
    b_.close_list();
  }

 private:
  ledger_sink& a_;
  ledger_sink& b_;
};

std::string without_time(const std::string& text) {
  static const std::regex written_at{R"("written_at": "[^"]*")"};
  return std::regex_replace(text, written_at, R"("written_at": "")");
}

// Bytes as C would spell them, so a difference in invalid UTF-8 shows.
std::string spelled(std::string_view bytes) {
  std::string out;
  for (const unsigned char b : bytes) {
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      out += static_cast<char>(b);
    } else {
      constexpr const char* hex = "0123456789abcdef";
      out += {'\\', 'x', hex[b >> 4], hex[b & 0xf]};
    }
  }
  return out;
}

// Where two texts part, with a little of each from there: a diff of a megabyte helps nobody.
std::string where_they_part(const std::string& got, const std::string& wanted) {
  constexpr std::size_t shown = 80;  // about a line of the ledger either side
  const auto common = std::min(got.size(), wanted.size());
  const auto at = static_cast<std::size_t>(
      std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(common), wanted.begin())
          .first -
      got.begin());
  const auto from = at > shown ? at - shown : 0;
  return "byte " + std::to_string(at) + " of " + std::to_string(got.size()) + " (wanted " +
         std::to_string(wanted.size()) + ")\n  got:    " + spelled(got.substr(from, 2 * shown)) +
         "\n  wanted: " + spelled(wanted.substr(from, 2 * shown));
}

void PrintTo(const record_case& c, std::ostream* out) { *out << c.name; }

class ledger_stream : public testing::TestWithParam<record_case> {};

TEST_P(ledger_stream, writes_what_the_whole_document_dumped_at_once_would) {
  const auto& c = GetParam();
  const auto in = inputs_of(c);

  whole_document whole;
  std::vector<std::string> pieces;
  download::ledger_text_writer streamed{
      [&](std::string_view piece) { pieces.emplace_back(piece); }};
  both tee{whole, streamed};
  download::emit_ledger(in.record, in.outcome, in.settings, c.stage, c.exit_status, tee);
  streamed.finish();

  const std::string expected =
      whole.document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  std::string text;
  for (const auto& p : pieces) text += p;
  ASSERT_TRUE(text == expected) << where_they_part(text, expected);
  ASSERT_EQ(json::parse(text).at("chapters").size(), c.chapters + (c.chapters ? 3 : 0));

  // A long title's text goes out in pieces, none of them near the whole.
  if (c.chapters >= 1000) {
    EXPECT_GT(pieces.size(), 4u);
    for (const auto& p : pieces) EXPECT_LT(p.size(), text.size() / 4);
  }

  // And the file holds just that.
  const test_support::temp_dir folder;
  auto record = in.record;
  record.title = folder.path();
  download::write_ledger(record, in.outcome, in.settings, c.stage, c.exit_status);
  const auto file = without_time(test_support::read_file(folder.path() / download::ledger_name));
  EXPECT_TRUE(file == without_time(expected)) << where_they_part(file, without_time(expected));
  EXPECT_FALSE(
      std::filesystem::exists(folder.path() / (std::string{download::ledger_name} + ".part")));
}

INSTANTIATE_TEST_SUITE_P(
    table, ledger_stream,
    testing::Values(record_case{"plan_only", ledger_stage::plan, std::nullopt, 1000},
                    record_case{"started", ledger_stage::started, std::nullopt, 1000},
                    record_case{"finished", ledger_stage::finished, 5, 1200},
                    record_case{"a_few_chapters", ledger_stage::finished, 0, 30},
                    record_case{"nothing_planned", ledger_stage::finished, 0, 0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
