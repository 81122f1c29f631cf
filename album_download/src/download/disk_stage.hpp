// The disk's part of the download, off the network loop: a chapter's folder made ready (pages an
// earlier run saved counted), each page read back and checked, each whole chapter committed. It
// owns the worker threads and their shutdown; every result comes back typed, on the loop's thread,
// through the owner it is given. A failure on a worker thread is always such a result: none can
// end the program.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/engine.hpp"
#include "storage/chapter_commit.hpp"
#include "storage/chapter_identity.hpp"
#include "storage/disk_worker.hpp"
#include "storage/page_check.hpp"
#include "storage/page_sink.hpp"

namespace comicfetch::download {

// Pages written or read back, and checked, at once: the loop's thread and these share the machine.
inline constexpr int check_threads = 2;
// A chapter written within this of the last sync of chapters waits for the next one, with those
// that follow: on a fast link many chapters share a sync instead of one each (a sync costs about
// as much for one chapter as for ten), and none is safe on the disk later than this. A slow link
// never waits: its chapters come further apart.
inline constexpr std::chrono::milliseconds chapters_gathered_for{20};

struct page_place {
  std::string name;          // on disk
  std::string named_digest;  // the SHA-256 in the service's name for it, if any
};

struct prepared_folder {
  std::exception_ptr failure;  // the disk failed
  // For each place, the page an earlier run saved there, when it passes the checks.
  std::vector<std::optional<storage::page_entry>> found;
};

struct checked_page {
  std::exception_ptr failure;  // the page could not be written or read back
  storage::page_verdict judged;
  std::string digest;
};

class disk_stage {
 public:
  // `pages_synced`: pages are synced where they are received (their writeback starts early).
  // `gathered_for`: see chapters_gathered_for.
  disk_stage(http::owner& results, bool pages_synced,
             std::chrono::milliseconds gathered_for = chapters_gathered_for);
  ~disk_stage();
  disk_stage(const disk_stage&) = delete;
  disk_stage& operator=(const disk_stage&) = delete;

  // Makes `folder` ready for the chapter's pages and says which an earlier run already saved,
  // judged by the same checks as a page just received.
  void prepare(std::filesystem::path folder, storage::chapter_identity identity,
               std::vector<page_place> places, std::function<void(prepared_folder&&)> done);
  // Judges a received page against the digest in its name: a page held whole is written to its
  // part file and judged from memory, any other read back while it is still in the page cache
  // (page_sink::examine). The loop leaves the sink alone until `done` is called.
  void check(std::shared_ptr<storage::page_sink> page, std::string named_digest,
             std::function<void(checked_page&&)> done);
  // Makes a whole chapter durable; `done` hears of a failure, or of none. Chapters written close
  // together share one sync (see chapters_gathered_for).
  void commit(storage::chapter_commit chapter, std::function<void(std::exception_ptr)> done);

  // Folders and checks still queued are skipped and their results never come; chapters handed
  // over for commit are made durable first. The destructor does the same.
  void stop() noexcept;

 private:
  template <class callback, class result>
  void deliver(callback& done, result&& outcome) noexcept;

  struct waiting_mark {
    storage::written_chapter chapter;
    std::function<void(std::exception_ptr)> done;
  };
  // A written chapter waits for the next marking pass, queued now if none is.
  void wait_for_mark(waiting_mark waiting);
  // On the marker's thread: every chapter written since the last pass, one sync for all of them.
  void mark_waiting() noexcept;

  http::owner& results_;
  const bool pages_synced_;
  const std::chrono::milliseconds gathered_for_;
  std::atomic<bool> leaving_{false};
  std::mutex marks_lock_;
  std::vector<waiting_mark> marks_;  // written, waiting for a marking pass
  bool mark_queued_ = false;         // a marking pass is queued or running and has not taken them
  http::clock::time_point last_sync_end_{};  // the marker's thread only
  storage::disk_worker worker_;
  storage::disk_worker checker_{check_threads};
  // One thread: the passes, and so the syncs, of chapters' marks come one after another.
  storage::disk_worker marker_{1};
};

}  // namespace comicfetch::download
