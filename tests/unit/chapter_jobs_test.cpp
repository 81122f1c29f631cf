// The pipeline's chapters: which are admitted (their page lists asked for) as the pages lined up
// run low, and how each ends: once, and a stopped run fails every chapter still open, counting
// what it misses.
#include <gtest/gtest.h>

#include "download/admission.hpp"
#include "download/chapter_jobs.hpp"
#include "option.hpp"

namespace {

using namespace comicfetch;
using download::chapter_job;
using download::stage;

class recording_downloader : public downloader {
 public:
  void chapter_done(const chapter_info& chapter, bool complete) override {
    ended.push_back(chapter.id + (complete ? " saved" : " failed"));
  }
  std::vector<std::string> ended;
};

std::vector<plan::planned_chapter> chapters_of(const std::vector<int>& pages) {
  std::vector<plan::planned_chapter> out;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    service::chapter c;
    c.id = "c" + std::to_string(i + 1);
    c.number = std::to_string(i + 1);
    c.pages = pages[i];
    out.push_back({c, "Ch. " + std::to_string(i + 1)});
  }
  return out;
}

std::vector<std::string> ids(const std::vector<chapter_job*>& jobs) {
  std::vector<std::string> out;
  for (const auto* job : jobs) out.push_back(job->info.id);
  return out;
}

// Saves `count` more pages of a listed chapter.
void save_pages(chapter_job& job, int count) {
  const auto first = static_cast<std::size_t>(job.state.done());
  for (std::size_t i = first; i < first + static_cast<std::size_t>(count); ++i) {
    job.state.sent(i);
    job.state.landed(i);
    job.state.saved(i, {"page", 1, "d"});
  }
}

// A chapter whose page list came: `files` pages, `saved` of them saved.
void listed(chapter_job& job, int files, int saved) {
  std::vector<std::string> names;
  for (int i = 0; i < files; ++i) names.push_back(std::to_string(i + 1) + "-x.png");
  job.state.take_list(names, "hash");
  save_pages(job, saved);
  job.at = stage::ready;
}

// Pages lined up are those of chapters whose lists came (chapters still asking count only as they
// are admitted); never more than most_chapters_asking ask at once, and one always asks.
TEST(chapter_admission, admits_in_reading_order_while_pages_run_low) {
  option settings;
  recording_downloader hooks;
  const auto planned = chapters_of({10, 10, 10, 10, 10, 10, 10});
  download::chapter_jobs jobs{planned, settings, "/title", hooks};
  download::chapter_admission admission;
  auto& all = jobs.all();

  // 25 pages wanted: three chapters of ten cover them.
  EXPECT_EQ(ids(admission.admit(all, 25)), (std::vector<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(all[2].at, stage::asking);
  EXPECT_EQ(all[3].at, stage::waiting);
  // No list has come, so no page is lined up: one more asks, up to the cap.
  EXPECT_EQ(ids(admission.admit(all, 25)), (std::vector<std::string>{"c4"}));
  EXPECT_EQ(download::most_chapters_asking, 4);
  EXPECT_TRUE(admission.admit(all, 1000).empty());
  // Two lists came: 20 pages lined up, two chapters asking; five more pages are wanted.
  listed(all[0], 10, 0);
  listed(all[1], 10, 0);
  EXPECT_EQ(ids(admission.admit(all, 25)), (std::vector<std::string>{"c5"}));
  EXPECT_EQ(ids(admission.admit(all, 1000)), (std::vector<std::string>{"c6"}));
  // When none is asking, one chapter is always admitted, even with pages enough lined up.
  for (auto* job : {&all[2], &all[3], &all[4], &all[5]}) listed(*job, 10, 0);
  EXPECT_EQ(ids(admission.admit(all, 1)), (std::vector<std::string>{"c7"}));
  EXPECT_TRUE(admission.admit(all, 1000).empty());  // none left
}

// Pages already saved are no longer lined up; a finished chapter is passed over.
TEST(chapter_admission, counts_only_pages_still_pending) {
  option settings;
  recording_downloader hooks;
  const auto planned = chapters_of({10, 10, 10, 10});
  download::chapter_jobs jobs{planned, settings, "/title", hooks};
  download::chapter_admission admission;
  auto& all = jobs.all();
  EXPECT_EQ(ids(admission.admit(all, 10)), (std::vector<std::string>{"c1"}));
  EXPECT_EQ(ids(admission.admit(all, 10)), (std::vector<std::string>{"c2"}));
  listed(all[0], 10, 0);  // 10 pending, c2 asking
  EXPECT_TRUE(admission.admit(all, 10).empty());
  save_pages(all[0], 9);  // 1 pending
  EXPECT_EQ(ids(admission.admit(all, 10)), (std::vector<std::string>{"c3"}));
  jobs.fail(all[0], "gone");
  listed(all[1], 10, 0);  // 10 pending, c3 asking
  EXPECT_TRUE(admission.admit(all, 10).empty());
  EXPECT_EQ(ids(admission.admit(all, 11)), (std::vector<std::string>{"c4"}));
}

TEST(chapter_jobs, each_chapter_ends_once_and_a_stopped_run_fails_the_open_ones) {
  option settings;
  recording_downloader hooks;
  const auto planned = chapters_of({4, 5, 6, 7});
  download::chapter_jobs jobs{planned, settings, "/title", hooks};
  auto& all = jobs.all();
  listed(all[0], 4, 4);
  all[0].at = stage::committing;
  jobs.fail(all[0], "too late");  // being committed: it is not failed now
  jobs.page_saved(100);
  jobs.committed(all[0]);
  listed(all[1], 5, 2);
  jobs.fail(all[1], "first reason");
  jobs.fail(all[1], "second reason");  // already ended
  listed(all[2], 3, 1);                // the service lists 3 pages where the feed said 6
  EXPECT_FALSE(jobs.all_finished());

  const auto outcome = jobs.end("stopped");
  EXPECT_TRUE(jobs.all_finished());
  EXPECT_EQ(outcome.chapters_saved, 1);
  EXPECT_EQ(outcome.pages_saved, 1);
  EXPECT_EQ(outcome.bytes_saved, 100u);
  ASSERT_EQ(outcome.failed.size(), 3u);
  EXPECT_EQ(outcome.failed[0].reason, "first reason");
  EXPECT_EQ(outcome.failed[0].pages_missing, 3);
  EXPECT_EQ(outcome.failed[1].reason, "stopped");
  EXPECT_EQ(outcome.failed[1].pages_missing, 2);  // its page list is what counts once known
  EXPECT_EQ(outcome.failed[2].pages_missing, 7);  // no list yet: the feed's count
  EXPECT_EQ(hooks.ended,
            (std::vector<std::string>{"c1 saved", "c2 failed", "c3 failed", "c4 failed"}));
}

}  // namespace
