#include <gtest/gtest.h>

#include <map>
#include <set>

#include "plan/plan.hpp"

namespace {

using comicfetch::service::chapter;
using comicfetch::service::group;

// A compact way to write a feed: "number/lang/group/pages[/ext|/na|/when]".
chapter release(std::string id_tail, std::optional<std::string> number, std::string language,
                std::vector<std::string> groups, int pages = 10, std::string publish = "2020-01-01",
                bool external = false, bool unavailable = false) {
  chapter c;
  c.id = "00000000-0000-0000-0000-" + std::string(12 - id_tail.size(), '0') + id_tail;
  c.number = std::move(number);
  c.language = std::move(language);
  for (auto& g : groups) c.groups.push_back({g, g});
  c.pages = pages;
  c.publish_at = std::move(publish);
  if (external) c.external_url = "https://elsewhere.example/read/1";
  c.unavailable = unavailable;
  return c;
}

chapter by_uploader(chapter c, std::string uploader) {
  c.uploader = std::move(uploader);
  return c;
}

comicfetch::plan::release_rules rules_of(std::vector<std::string> groups,
                                         std::vector<std::string> exclude_groups = {},
                                         std::vector<std::string> exclude_uploaders = {},
                                         bool all_releases = false) {
  return {std::move(groups), std::move(exclude_groups), std::move(exclude_uploaders), all_releases};
}

struct plan_case {
  std::string name;
  std::vector<chapter> feed;
  std::vector<std::string> languages;
  std::vector<std::string> chosen;   // id tails of the chosen releases, in order
  std::vector<std::string> skipped;  // id tails of the skipped ones
  // Parts with more digits than their neighbours ("5.10" after "5.2") list in byte order.
  bool listed_in_reading_order = true;
  comicfetch::plan::release_rules rules = {};
};

std::string tail(const std::string& id) {
  const auto last = id.find_last_of('-') + 1;
  const auto digits = id.find_first_not_of('0', last);
  return digits == std::string::npos ? "0" : id.substr(digits);
}

class plan_choice : public testing::TestWithParam<plan_case> {};

TEST_P(plan_choice, one_release_per_chapter_in_reading_order) {
  const auto& c = GetParam();
  const auto plan = comicfetch::plan::make_plan(c.feed, c.languages, {}, c.rules);
  std::vector<std::string> chosen, skipped;
  for (const auto& p : plan.chapters) chosen.push_back(tail(p.chapter.id));
  for (const auto& s : plan.skipped) skipped.push_back(tail(s.chapter.id));
  EXPECT_EQ(chosen, c.chosen);
  EXPECT_EQ(skipped, c.skipped);
  std::set<std::string> folders;
  for (const auto& p : plan.chapters) EXPECT_TRUE(folders.insert(p.folder).second) << p.folder;
  // A plain sorted listing of the folders is the reading order.
  std::vector<std::string> listing(folders.begin(), folders.end());
  std::vector<std::string> in_order;
  for (const auto& p : plan.chapters) in_order.push_back(p.folder);
  if (c.listed_in_reading_order) {
    EXPECT_EQ(listing, in_order);
  }
}

INSTANTIATE_TEST_SUITE_P(
    table, plan_choice,
    testing::Values(
        plan_case{"reading_order_by_value",
                  {release("1", "10", "en", {"a"}), release("2", "9", "en", {"a"}),
                   release("3", "10.5", "en", {"a"}), release("4", "11", "en", {"a"}),
                   release("5", "1", "en", {"a"})},
                  {"en"},
                  {"5", "2", "1", "3", "4"},
                  {}},
        plan_case{"preferred_language_first_then_fallback",
                  {release("1", "1", "en", {"a"}), release("2", "1", "pt-br", {"b"}),
                   release("3", "2", "en", {"a"}), release("4", "3", "fr", {"c"})},
                  {"pt-br", "en"},
                  {"2", "3"},
                  {}},
        plan_case{"same_group_as_the_neighbour",
                  {release("1", "1", "en", {"a"}), release("2", "2", "en", {"b"}),
                   release("3", "2", "en", {"a"}), release("4", "3", "en", {"b"}),
                   release("5", "3", "en", {"a"})},
                  {"en"},
                  {"1", "3", "5"},
                  {}},
        plan_case{"then_the_group_with_most_chapters",
                  {release("1", "1", "en", {"small"}), release("2", "1", "en", {"big"}),
                   release("3", "2", "en", {"big"}), release("4", "3", "en", {"big"})},
                  {"en"},
                  {"2", "3", "4"},
                  {}},
        plan_case{"then_the_earliest",
                  {release("1", "1", "en", {"x"}, 10, "2021-05-01"),
                   release("2", "1", "en", {"y"}, 10, "2020-05-01")},
                  {"en"},
                  {"2"},
                  {}},
        plan_case{"external_unavailable_and_empty_skipped",
                  {release("1", "1", "en", {"a"}, 0, "2020", true),
                   release("2", "2", "en", {"a"}, 10, "2020", false, true),
                   release("3", "3", "en", {"a"}, 0), release("4", "4", "en", {"a"})},
                  {"en"},
                  {"4"},
                  {"1", "2", "3"}},
        plan_case{"an_external_release_does_not_hide_a_real_one",
                  {release("1", "1", "en", {"a"}, 0, "2020", true), release("2", "1", "en", {"b"})},
                  {"en"},
                  {"2"},
                  {}},
        plan_case{"oneshots_after_numbered_and_apart_by_title",
                  {release("1", std::nullopt, "en", {"a"}), release("2", "1", "en", {"a"})},
                  {"en"},
                  {"2", "1"},
                  {}},
        plan_case{"unwanted_languages_ignored", {release("1", "1", "de", {"a"})}, {"en"}, {}, {}},
        plan_case{"labels_that_clean_to_one_name_get_their_own_folders",
                  {release("1", "x\"1", "en", {"a"}), release("2", "x*1", "en", {"a"}),
                   release("3", "x:1", "en", {"a"})},
                  {"en"},
                  {"1", "2", "3"},
                  {}},
        plan_case{"same_number_written_two_ways",
                  {release("1", "5", "en", {"a"}), release("2", "5.0", "en", {"b"}, 10, "2019"),
                   release("3", "005", "en", {"c"}, 10, "2021")},
                  {"en"},
                  {"2"},
                  {}},
        plan_case{"split_chapters_are_parts_not_decimals",
                  {release("1", "5.10", "en", {"a"}), release("2", "5.2", "en", {"a"}),
                   release("3", "6", "en", {"a"}), release("4", "5.1", "en", {"a"})},
                  {"en"},
                  {"4", "2", "1", "3"},
                  {},
                  false},
        plan_case{"a_preferred_group_wins_over_the_rule",
                  {release("1", "1", "en", {"big"}), release("2", "1", "en", {"fav"}),
                   release("3", "2", "en", {"big"}), release("4", "3", "en", {"big"})},
                  {"en"},
                  {"2", "3", "4"},
                  {},
                  true,
                  rules_of({"fav"})},
        plan_case{"preferred_groups_in_order_named_in_any_case",
                  {release("1", "1", "en", {"alpha"}), release("2", "1", "en", {"zeta"}),
                   release("3", "2", "en", {"alpha"}),
                   release("4", "2", "en", {"other"}, 10, "2019-01-01")},
                  {"en"},
                  {"2", "3"},
                  {},
                  true,
                  rules_of({" Zeta ", "ALPHA"})},
        plan_case{"a_preferred_group_never_brings_back_another_language",
                  {release("1", "1", "en", {"a"}), release("2", "1", "fr", {"fav"})},
                  {"en", "fr"},
                  {"1"},
                  {},
                  true,
                  rules_of({"fav"})},
        plan_case{
            "excluded_groups_and_uploaders_drop_releases",
            {release("1", "1", "en", {"bad"}), release("2", "1", "en", {"good"}),
             by_uploader(release("3", "2", "en", {"good"}), "u-bad"),
             release("4", "3", "en", {"bad"}), release("5", "3", "en", {"good"}, 0, "2020", true)},
            {"en"},
            {"2"},
            {"3", "5"},
            true,
            rules_of({}, {"bad"}, {"U-BAD"})},
        plan_case{"all_releases_keeps_each_best_first",
                  {release("1", "1", "en", {"b"}), release("2", "1", "en", {"a"}),
                   release("3", "2", "en", {"a"}), release("4", "2", "fr", {"c"})},
                  {"en", "fr"},
                  {"2", "1", "3"},
                  {},
                  false,
                  rules_of({}, {}, {}, true)}),
    [](const testing::TestParamInfo<plan_case>& info) { return info.param.name; });

// Reruns: what is on disk keeps its name and is never fetched again as another release.
TEST(plan_on_disk, names_stay_with_their_chapters_and_new_ones_take_free_names) {
  const chapter first = release("a1", std::nullopt, "en", {"g"});
  const chapter second = release("a0", std::nullopt, "en", {"g"});  // sorts first by id
  comicfetch::plan::on_disk disk;
  disk.names[first.id] = "Oneshot";
  disk.complete.insert(first.id);
  disk.taken = {"oneshot", "ch. 0002"};  // "Ch. 0002" holds something we cannot identify
  const chapter two = release("2", "2", "en", {"g"});
  const auto plan = comicfetch::plan::make_plan({second, first, two}, {"en"}, disk);
  ASSERT_EQ(plan.chapters.size(), 3u);
  std::map<std::string, std::string> folders;
  for (const auto& p : plan.chapters) folders[tail(p.chapter.id)] = p.folder;
  EXPECT_EQ(folders["a1"], "Oneshot");
  EXPECT_EQ(folders["a0"], "Oneshot [00000000]");
  EXPECT_EQ(folders["2"], "Ch. 0002 [00000000]");

  // Without the disk, plan order alone would have given the new oneshot the old one's name.
  const auto fresh = comicfetch::plan::make_plan({second, first}, {"en"});
  EXPECT_EQ(fresh.chapters.at(0).folder, "Oneshot");
  EXPECT_EQ(tail(fresh.chapters.at(0).chapter.id), "a0");
}

TEST(plan_rules, names_carry_groups_and_unmatched_entries_are_listed) {
  comicfetch::plan::release_rules rules;
  rules.groups = {"Gone Scans", "a"};
  rules.exclude_groups = {"nobody"};
  rules.exclude_uploaders = {"u-1", "u-2"};
  rules.all_releases = true;
  const auto plan = comicfetch::plan::make_plan(
      {by_uploader(release("1", "1", "en", {"a"}), "u-1"), release("2", "1", "en", {}),
       release("3", "2", "en", {"a", "b"})},
      {"en"}, {}, rules);
  std::vector<std::string> folders;
  for (const auto& p : plan.chapters) folders.push_back(p.folder);
  // u-1's release is excluded; the one left keeps its groups in its name all the same.
  EXPECT_EQ(folders, (std::vector<std::string>{"Ch. 0001 [no group]", "Ch. 0002 [a, b]"}));
  EXPECT_EQ(
      plan.unmatched,
      (std::vector<std::string>{
          "download.groups: \"Gone Scans\" matches no group of this title's releases",
          "download.exclude_groups: \"nobody\" matches no group of this title's releases",
          "download.exclude_uploaders: \"u-2\" matches no uploader of this title's releases"}));

  rules = {};
  rules.exclude_groups = {"a"};
  const auto none_left =
      comicfetch::plan::make_plan({release("1", "1", "en", {"a"})}, {"en"}, {}, rules);
  ASSERT_EQ(none_left.skipped.size(), 1u);
  EXPECT_EQ(none_left.skipped[0].reason, "every release is by an excluded group or uploader");
}

TEST(plan_on_disk, a_release_already_whole_wins_over_the_rule) {
  const chapter small = release("1", "1", "en", {"small"});
  const chapter big = release("2", "1", "en", {"big"});
  const chapter more = release("3", "2", "en", {"big"});
  comicfetch::plan::on_disk disk;
  disk.complete.insert(small.id);
  disk.names[small.id] = "Ch. 0001";
  const auto plan = comicfetch::plan::make_plan({small, big, more}, {"en"}, disk);
  ASSERT_EQ(plan.chapters.size(), 2u);
  EXPECT_EQ(tail(plan.chapters[0].chapter.id), "1");
  EXPECT_EQ(plan.chapters[0].folder, "Ch. 0001");

  // ... and over a preferred group too: a chapter whole on disk is never fetched again.
  comicfetch::plan::release_rules rules;
  rules.groups = {"big"};
  const auto preferred = comicfetch::plan::make_plan({small, big, more}, {"en"}, disk, rules);
  EXPECT_EQ(tail(preferred.chapters.at(0).chapter.id), "1");
}

}  // namespace
