// Chapter and volume ranges, the filter they make, and the rule the plan records for each choice.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "plan/plan.hpp"
#include "plan/ranges.hpp"

namespace {

using comicfetch::plan::parse_ranges;
using comicfetch::plan::range_error;
using comicfetch::service::chapter;

struct range_case {
  std::string text;
  std::vector<std::string> in;
  std::vector<std::string> out;
};

class range_reading : public testing::TestWithParam<range_case> {};

TEST_P(range_reading, holds_exactly_its_numbers) {
  const auto list = parse_ranges(GetParam().text, false);
  for (const auto& n : GetParam().in) {
    EXPECT_TRUE(list.contains(*comicfetch::storage::parse_chapter_number(n))) << n;
  }
  for (const auto& n : GetParam().out) {
    EXPECT_FALSE(list.contains(*comicfetch::storage::parse_chapter_number(n))) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    table, range_reading,
    testing::Values(range_case{"1-10, 12.5, 20-",
                               {"1", "5.5", "10", "12.5", "20", "20.1", "1000"},
                               {"0", "10.1", "11", "12", "12.6", "19.9"}},
                    // Parts are numbered, not decimals: 5.1 < 5.2 < 5.10.
                    range_case{
                        "5.2-5.10", {"5.2", "5.3", "5.9", "5.10"}, {"5.1", "5.11", "5", "6"}},
                    range_case{"5.1", {"5.1", "05.1"}, {"5.10", "5"}},
                    range_case{"-3", {"0", "1", "3"}, {"3.1", "4"}},
                    range_case{"007 - 8", {"7", "7.0", "8"}, {"6", "9"}},
                    range_case{" 4 ,4", {"4"}, {"5"}}));

TEST(range_reading, none_is_for_volumes_only) {
  EXPECT_TRUE(parse_ranges("1-3, none", true).none);
  EXPECT_TRUE(parse_ranges("NONE", true).none);
  EXPECT_THROW(parse_ranges("1, none", false), range_error);
}

TEST(range_reading, a_malformed_list_names_its_bad_part) {
  for (const auto& [text, part] : std::vector<std::pair<std::string, std::string>>{
           {"1-10, x", "\"x\""},
           {"10-1", "\"10-1\" starts past its end"},
           {"5.10-5.2", "\"5.10-5.2\" starts past its end"},
           {"1--2", "\"1--2\" has more than one -"},
           {"-", "\"-\" has no number on either side"},
           {"1,,2", "empty part"},
           {"1,", "empty part"},
           {"1.5.2", "\"1.5.2\" is not a number"},
           {"+3", "\"+3\" is not a number"},
           {"   ", "is empty"}}) {
    try {
      parse_ranges(text, true);
      ADD_FAILURE() << text << " was accepted";
    } catch (const range_error& bad) {
      EXPECT_NE(std::string{bad.what()}.find(part), std::string::npos)
          << text << ": " << bad.what();
    }
  }
  try {
    comicfetch::plan::filter_of("1-3", "2, x", true);
    ADD_FAILURE();
  } catch (const range_error& bad) {
    EXPECT_TRUE(std::string{bad.what()}.starts_with("download.volumes: \"x\"")) << bad.what();
  }
}

chapter release(std::string id, std::optional<std::string> number,
                std::optional<std::string> volume = std::nullopt, std::string group = "a",
                std::string publish = "2020") {
  chapter c;
  c.id = std::move(id);
  c.number = std::move(number);
  c.volume = std::move(volume);
  c.language = "en";
  c.pages = 5;
  c.groups.push_back({group, group});
  c.publish_at = std::move(publish);
  return c;
}

TEST(chapter_filter, leaves_out_what_the_ranges_do_not_hold) {
  const std::vector<chapter> feed{release("c1", "1", "1"),     release("c2", "2", "2"),
                                  release("c3", "3"),          release("c4", "Extra", "1"),
                                  release("os", std::nullopt), release("c5", "5", "4")};
  const auto kept = [&](const comicfetch::plan::chapter_filter& filter) {
    std::string ids;
    for (const auto& c : feed) {
      if (!comicfetch::plan::filtered_out(c, filter)) ids += c.id + " ";
    }
    return ids;
  };
  using comicfetch::plan::filter_of;
  EXPECT_EQ(kept(filter_of("", "", true)), "c1 c2 c3 c4 os c5 ");
  // A label is in no chapter range; oneshots answer to download.oneshots alone.
  EXPECT_EQ(kept(filter_of("1-3", "", true)), "c1 c2 c3 os ");
  EXPECT_EQ(kept(filter_of("", "1-2, none", false)), "c1 c2 c3 c4 ");
  EXPECT_EQ(kept(filter_of("", "2-", true)), "c2 c5 ");
  const auto why = comicfetch::plan::filtered_out(feed[1], filter_of("1", "", true));
  EXPECT_EQ(why, "outside download.chapters = \"1\"");
}

TEST(chapter_filter, filters_before_the_release_rule) {
  using comicfetch::plan::release_rule;
  // Group "big" made more chapters, but most of them lie outside the range: within it, "small"
  // has the most, so it is chosen for chapter 2.
  const std::vector<chapter> feed{
      release("b1", "1", {}, "big"), release("b5", "5", {}, "big"),
      release("b6", "6", {}, "big"), release("s2", "2", {}, "small", "2021"),
      release("b2", "2", {}, "big"), release("s3", "3", {}, "small")};
  const auto plan = comicfetch::plan::make_plan(feed, {"en"}, {}, {},
                                                comicfetch::plan::filter_of("2-3", "", true));
  ASSERT_EQ(plan.chapters.size(), 2u);
  EXPECT_EQ(plan.chapters[0].chapter.id, "s2");
  EXPECT_EQ(plan.chosen_by.at("s2"), release_rule::most_chapters);
  EXPECT_EQ(plan.chosen_by.at("s3"), release_rule::only_release);
  ASSERT_EQ(plan.skipped.size(), 3u);
  for (const auto& s : plan.skipped) {
    EXPECT_EQ(s.cause, comicfetch::plan::skip_cause::filtered) << s.chapter.id;
  }
  // Skipped and chosen chapters together, in reading order: 1, 2, 3, 5, 6.
  std::vector<std::string> order;
  for (const auto& [skipped, i] : plan.reading_order) {
    order.push_back(skipped ? plan.skipped[i].chapter.number.value()
                            : plan.chapters[i].chapter.number.value());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "3", "5", "6"}));
}

TEST(release_rule, names_the_rule_that_told_the_chosen_release_apart) {
  using comicfetch::plan::release_rule;
  struct rule_case {
    const char* name;
    std::vector<chapter> feed;
    std::vector<std::string> languages;
    comicfetch::plan::on_disk disk;
    std::vector<std::string> groups;
    release_rule expected;  // for chapter 2
  };
  const auto in = [](chapter c, std::string language) {
    c.language = std::move(language);
    return c;
  };
  const std::vector<rule_case> cases{
      {"only", {release("x", "2")}, {"en"}, {}, {}, release_rule::only_release},
      {"language",
       {release("x", "2"), in(release("y", "2"), "fr")},
       {"en", "fr"},
       {},
       {},
       release_rule::language},
      {"on disk",
       {release("x", "2", {}, "a"), release("y", "2", {}, "b", "2019")},
       {"en"},
       {{}, {"x"}, {}},
       {},
       release_rule::complete_on_disk},
      {"preferred",
       {release("x", "2", {}, "a"), release("y", "2", {}, "b", "2019")},
       {"en"},
       {},
       {"a"},
       release_rule::preferred_group},
      {"before",
       {release("p", "1", {}, "a"), release("x", "2", {}, "a", "2021"),
        release("y", "2", {}, "b", "2019"), release("z", "3", {}, "b")},
       {"en"},
       {},
       {},
       release_rule::previous_group},
      {"most",
       {release("x", "2", {}, "a", "2021"), release("y", "2", {}, "b"), release("z", "3", {}, "a")},
       {"en"},
       {},
       {},
       release_rule::most_chapters},
      {"earliest",
       {release("x", "2", {}, "a", "2019"), release("y", "2", {}, "b")},
       {"en"},
       {},
       {},
       release_rule::earliest},
      {"tie",
       {release("x", "2", {}, "a"), release("y", "2", {}, "b")},
       {"en"},
       {},
       {},
       release_rule::lowest_id},
  };
  for (const auto& c : cases) {
    comicfetch::plan::release_rules rules;
    rules.groups = c.groups;
    const auto plan = comicfetch::plan::make_plan(c.feed, c.languages, c.disk, rules);
    bool found = false;
    for (const auto& p : plan.chapters) {
      if (p.chapter.number != "2") continue;
      found = true;
      EXPECT_EQ(p.chapter.id, "x") << c.name;
      EXPECT_EQ(plan.chosen_by.at(p.chapter.id), c.expected) << c.name;
    }
    EXPECT_TRUE(found) << c.name;
  }
}

}  // namespace
