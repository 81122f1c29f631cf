// The chapters of one pipeline run as it carries them: where each stands, where it is received,
// the node its pages go to, its state; and the run's count of how they ended. Every chapter ends
// once, saved or failed, and a run that stops fails the ones still open, so none is left unsaid.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "comicfetch/comicfetch.hpp"
#include "download/chapter_state.hpp"
#include "http/engine.hpp"
#include "plan/plan.hpp"

namespace comicfetch::download {

enum class stage {
  waiting,     // its page list not asked for yet
  asking,      // admitted: its page list is asked for (again, after a failure)
  preparing,   // its folder is made ready on a disk thread
  ready,       // its pages are fetched
  committing,  // whole: being made durable on a disk thread
  finished,    // saved or failed; nothing of it is on the wire
};

struct chapter_job {
  const plan::planned_chapter* planned = nullptr;
  chapter_info info;
  // Where its pages are received, as text: a path keeps each of its components as a path of its
  // own, about 440 bytes a chapter here, held for every chapter of the run.
  std::string folder;
  std::filesystem::path archive;  // in cbz mode, the archive it becomes
  stage at = stage::waiting;
  bool asking = false;  // a page-list call is queued or on the wire
  bool started = false;
  bool prepared = false;  // its folder is made and pages from earlier runs are counted
  int at_home_attempts = 0;
  bool at_home_as_sent = false;  // its next page-list call asks for the body as sent
  std::string base_url;          // the node of its last page list
  http::clock::time_point fetched_at{};
  chapter_state state;
};

// "chapter \"12.5\"", or "the oneshot \"Title\"": a chapter in a message.
std::string chapter_name(const chapter_info& info);

struct pipeline_outcome {
  int chapters_saved = 0;
  int pages_saved = 0;
  std::uint64_t bytes_saved = 0;
  std::vector<failed_chapter> failed;
  std::vector<std::string> warnings;  // for the summary
};

class chapter_jobs {
 public:
  // `chapters` must outlive this; `hooks` hears of every chapter's end.
  chapter_jobs(const std::vector<plan::planned_chapter>& chapters, const option& settings,
               const std::filesystem::path& title_folder, downloader& hooks);

  std::vector<chapter_job>& all() { return jobs_; }
  bool all_finished() const { return finished_ == jobs_.size(); }

  // The chapter ends as failed, with what it misses; a chapter already ended (or being committed)
  // is left as it is.
  void fail(chapter_job& job, const std::string& reason);
  // The chapter is whole and durable.
  void committed(chapter_job& job);
  void page_saved(std::uint64_t bytes);
  // Pages this run had saved of an upload the service has since replaced no longer count.
  void pages_dropped(int pages, std::uint64_t bytes);
  // Something the summary says of the run, whichever way it ends.
  void warn(std::string words) { outcome_.warnings.push_back(std::move(words)); }

  // The run is over: every chapter not finished fails with `reason`; the outcome is handed over.
  pipeline_outcome end(const std::string& reason);
  // What the run has saved and lost so far, for a run that stops before its end.
  const pipeline_outcome& so_far() const { return outcome_; }

 private:
  std::vector<chapter_job> jobs_;
  downloader& hooks_;
  std::size_t finished_ = 0;
  pipeline_outcome outcome_;
};

}  // namespace comicfetch::download
