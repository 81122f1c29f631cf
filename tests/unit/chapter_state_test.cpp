// One chapter's state through the events of a download: it settles only when no page is pending,
// a page on the wire included; a page list of another upload starts it over, never mixing two.
#include <gtest/gtest.h>

#include "download/chapter_state.hpp"

namespace {

using comicfetch::download::chapter_state;
using listing = chapter_state::listing;
using comicfetch::storage::page_entry;

const std::vector<std::string> first_upload = {"1-aa.png", "2-bb.png", "3-cc.png"};

page_entry entry(const std::string& name, std::uint64_t size) { return {name, size, "digest"}; }

TEST(chapter_state, every_page_saved_makes_it_whole) {
  chapter_state chapter;
  EXPECT_FALSE(chapter.settled());  // nothing known: never a chapter of zero pages
  EXPECT_EQ(chapter.take_list(first_upload, "h1").what, listing::first);
  EXPECT_EQ(chapter.pending(), 3);
  for (std::size_t i = 0; i < 3; ++i) {
    chapter.sent(i);
    EXPECT_FALSE(chapter.settled());
    EXPECT_TRUE(chapter.landed(i));
    chapter.saved(i, entry("00" + std::to_string(i + 1) + ".png", 10));
  }
  EXPECT_TRUE(chapter.settled());
  EXPECT_TRUE(chapter.whole());
  EXPECT_EQ(chapter.entries()[2].file, "003.png");
  // Committed, it gives its memory back: a long album's heap stays flat.
  chapter.release();
  EXPECT_EQ(chapter.pages().capacity(), 0U);
  EXPECT_EQ(chapter.entries().capacity(), 0U);
}

// Abandoned (an empty or changed list, a failed page list) while a page is on the wire: it ends
// only once that page lands, and then as a failure with the first reason.
TEST(chapter_state, a_page_on_the_wire_holds_the_end_back) {
  chapter_state chapter;
  chapter.take_list(first_upload, "h1");
  chapter.sent(0);
  chapter.landed(0);
  chapter.saved(0, entry("001.png", 10));
  chapter.sent(1);
  EXPECT_EQ(chapter.take_list({}, "h1").what, listing::empty);
  EXPECT_EQ(chapter.pending(), 2);  // an empty list changes nothing by itself
  chapter.abandon_waiting("the service lists no pages for it");
  EXPECT_FALSE(chapter.settled());  // page 2 is still on the wire
  EXPECT_TRUE(chapter.pages()[2].failed);
  EXPECT_TRUE(chapter.landed(1));
  chapter.saved(1, entry("002.png", 10));
  EXPECT_TRUE(chapter.settled());
  EXPECT_FALSE(chapter.whole());
  EXPECT_EQ(chapter.reason(), "the service lists no pages for it");
}

TEST(chapter_state, a_page_given_up_says_which_and_after_how_many_attempts) {
  chapter_state chapter;
  chapter.take_list(first_upload, "h1");
  chapter.pages()[1].reason = "the image server answered 503";
  chapter.pages()[1].record.attempts = 2;
  chapter.given_up(1);
  chapter.pages()[2].reason = "later";
  chapter.given_up(2);
  EXPECT_EQ(chapter.reason(), "page 2: the image server answered 503 (after 3 attempts)");
  EXPECT_EQ(chapter.pending(), 1);
}

// The same list again (a fresh node) keeps every saved page; a list of another length changes
// nothing (the caller abandons the chapter).
TEST(chapter_state, the_same_upload_again_keeps_what_is_saved) {
  chapter_state chapter;
  chapter.take_list(first_upload, "h1");
  chapter.saved(0, entry("001.png", 10));
  const int generation = chapter.generation();
  EXPECT_EQ(chapter.take_list(first_upload, "h1").what, listing::same_upload);
  EXPECT_EQ(chapter.generation(), generation + 1);
  EXPECT_EQ(chapter.done(), 1);
  EXPECT_EQ(chapter.take_list({"1-aa.png"}, "h1").what, listing::other_length);
  EXPECT_EQ(chapter.pages().size(), 3u);
  EXPECT_EQ(chapter.done(), 1);
}

// Pages that waited for a fresh node wait no longer once a list brings one, of the same upload
// or another: none is left marked as waiting, to be passed over by the page line.
TEST(chapter_state, a_fresh_list_ends_every_wait_for_a_node) {
  for (const auto& next :
       {first_upload, std::vector<std::string>{"1-dd.png", "2-ee.png", "3-ff.png"}}) {
    chapter_state chapter;
    chapter.take_list(first_upload, "h1");
    for (auto& page : chapter.pages()) page.needs_node = true;
    chapter.take_list(next, "h1");
    for (const auto& page : chapter.pages()) EXPECT_FALSE(page.needs_node) << page.file;
  }
}

// Another hash or other names: the chapter starts over. What this run saved no longer counts,
// pages found from an earlier run are dropped too, and a page still on the wire for the old
// upload lands as stale and stays pending until fetched again.
TEST(chapter_state, another_upload_starts_it_over) {
  struct row {
    std::string name;
    std::vector<std::string> files;
    std::string hash;
  };
  const row rows[] = {
      {"another_hash", first_upload, "h2"},
      {"other_names", {"1-aa.png", "2-dd.png", "3-cc.png"}, "h1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    chapter_state chapter;
    chapter.take_list(first_upload, "h1");
    chapter.found_saved(0, entry("001.png", 7));  // from an earlier run: not this run's count
    chapter.sent(1);
    chapter.landed(1);
    chapter.saved(1, entry("002.png", 40));
    chapter.sent(2);
    const auto taken = chapter.take_list(r.files, r.hash);
    EXPECT_EQ(taken.what, listing::new_upload);
    EXPECT_EQ(taken.pages_dropped, 1);
    EXPECT_EQ(taken.bytes_dropped, 40u);
    EXPECT_EQ(chapter.done(), 0);
    EXPECT_EQ(chapter.pending(), 3);
    EXPECT_EQ(chapter.hash(), r.hash);
    EXPECT_EQ(chapter.pages()[1].file, r.files[1]);
    EXPECT_TRUE(chapter.pages()[2].in_flight);
    EXPECT_FALSE(chapter.landed(2));  // of the old upload: never saved
    EXPECT_EQ(chapter.pending(), 3);
    chapter.sent(2);
    EXPECT_TRUE(chapter.landed(2));
  }
}

}  // namespace
