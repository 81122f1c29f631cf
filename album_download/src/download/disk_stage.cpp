#include "download/disk_stage.hpp"

#include <thread>
#include <utility>

#include "download/page_judge.hpp"
#include "storage/files.hpp"
#include "storage/manifest.hpp"

namespace comicfetch::download {
namespace {

// Makes the chapter's folder ready for its pages and says which pages an earlier run already
// saved, judged by the same checks as a page just received. It syncs, and it may read a whole
// chapter back.
std::vector<std::optional<storage::page_entry>> prepare_folder(
    const std::filesystem::path& folder, const storage::chapter_identity& identity,
    const std::vector<page_place>& places, bool synced_soon) {
  // A folder whose pages are synced at its commit has its name synced with them.
  const bool made_now =
      storage::make_folder(folder, synced_soon ? storage::folder_name::synced_with_contents
                                               : storage::folder_name::synced_now);
  std::vector<std::optional<storage::page_entry>> found(places.size());
  if (made_now) {
    // Nothing in it to look at: no marker, manifest or page of an earlier run.
    storage::mark_chapter_folder(folder, identity);
    return found;
  }
  const auto before = storage::folder_identity(folder);
  // Pages of another chapter, or of the other quality, are never taken for this one's; a
  // manifest of the other quality must go before any page is replaced.
  const bool same_chapter = before && before->chapter_id == identity.chapter_id &&
                            (before->quality.empty() || before->quality == identity.quality);
  if (!same_chapter) storage::remove_durably(folder / storage::manifest_name);
  storage::mark_chapter_folder(folder, identity);
  if (before && !same_chapter) return found;
  for (std::size_t i = 0; i < places.size(); ++i) {
    const auto path = folder / places[i].name;
    std::error_code failed;
    const auto status = std::filesystem::symlink_status(path, failed);
    if (!std::filesystem::is_regular_file(status)) continue;
    const auto size = std::filesystem::file_size(path, failed);
    if (failed || size == 0 || size > max_page_size) continue;
    const auto facts = storage::examine_page_file(path, synced_soon);
    const auto verdict = storage::judge_page(facts.head, facts.tail, facts.size, facts.digest,
                                             places[i].named_digest);
    if (verdict.verdict == http::body_verdict::good) {
      found[i] = storage::page_entry{places[i].name, facts.size, facts.digest};
    }
  }
  return found;
}

}  // namespace

disk_stage::disk_stage(http::owner& results, bool pages_synced,
                       std::chrono::milliseconds gathered_for)
    : results_(results), pages_synced_(pages_synced), gathered_for_(gathered_for) {}

disk_stage::~disk_stage() { stop(); }

void disk_stage::stop() noexcept {
  leaving_ = true;
  checker_.stop();
  worker_.stop();  // the commits it finishes queue their marks before the marker stops
  marker_.stop();
}

// Posting may need memory; when there is none the loop is told to stop instead, so the worker's
// thread never sees the exception.
template <class callback, class result>
void disk_stage::deliver(callback& done, result&& outcome) noexcept {
  try {
    results_.post([done = std::move(done), outcome = std::move(outcome)]() mutable {
      done(std::move(outcome));
    });
  } catch (...) {
    results_.post_failed();
  }
}

void disk_stage::prepare(std::filesystem::path folder, storage::chapter_identity identity,
                         std::vector<page_place> places,
                         std::function<void(prepared_folder&&)> done) {
  results_.expect_post();
  worker_.submit([this, folder = std::move(folder), identity = std::move(identity),
                  places = std::move(places), done = std::move(done)]() mutable noexcept {
    if (leaving_) return;  // the run has stopped: no new folder for a chapter it will not fetch
    prepared_folder outcome;
    try {
      outcome.found = prepare_folder(folder, identity, places, pages_synced_);
    } catch (...) {
      outcome.failure = std::current_exception();
    }
    deliver(done, std::move(outcome));
  });
}

void disk_stage::check(std::shared_ptr<storage::page_sink> page, std::string named_digest,
                       std::function<void(checked_page&&)> done) {
  results_.expect_post();
  checker_.submit([this, page = std::move(page), named = std::move(named_digest),
                   done = std::move(done)]() mutable noexcept {
    // Nobody waits for the verdict any more; the sink, let go with this work, leaves no file.
    if (leaving_) return;
    checked_page outcome;
    try {
      // This thread's hold on the sink ends here: after the post only the loop has it.
      auto facts = std::exchange(page, nullptr)->examine(pages_synced_);
      outcome.judged = storage::judge_page(facts.head, facts.tail, facts.size, facts.digest, named);
      outcome.digest = std::move(facts.digest);
    } catch (...) {
      outcome.failure = std::current_exception();
    }
    deliver(done, std::move(outcome));
  });
}

void disk_stage::commit(storage::chapter_commit chapter,
                        std::function<void(std::exception_ptr)> done) {
  results_.expect_post();
  worker_.submit([this, chapter = std::move(chapter), done = std::move(done)]() mutable noexcept {
    std::exception_ptr failure;
    try {
      if (auto written = storage::write_chapter(chapter)) {
        wait_for_mark({std::move(*written), std::move(done)});
        return;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    deliver(done, std::move(failure));
  });
}

void disk_stage::wait_for_mark(waiting_mark waiting) {
  bool queue_pass = false;
  {
    const std::lock_guard hold{marks_lock_};
    marks_.push_back(std::move(waiting));
    queue_pass = !std::exchange(mark_queued_, true);
  }
  if (queue_pass) marker_.submit([this]() noexcept { mark_waiting(); });
}

void disk_stage::mark_waiting() noexcept {
  std::this_thread::sleep_until(last_sync_end_ + gathered_for_);
  std::vector<waiting_mark> taken;
  {
    const std::lock_guard hold{marks_lock_};
    taken.swap(marks_);
    mark_queued_ = false;
  }
  std::exception_ptr failure;
  try {
    std::vector<storage::written_chapter> chapters;
    chapters.reserve(taken.size());
    for (auto& each : taken) chapters.push_back(std::move(each.chapter));
    storage::mark_written(chapters);
  } catch (...) {
    // The disk failed: the run stops, and none of these is counted saved.
    failure = std::current_exception();
  }
  last_sync_end_ = http::clock::now();
  for (auto& each : taken) deliver(each.done, std::exception_ptr{failure});  // each its own copy
}

}  // namespace comicfetch::download
