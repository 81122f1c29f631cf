// Group commit for syncs of a whole file system: chapters committed at the same time share one.
// A sync covers only what was written before it began, so a caller that finds one running waits
// for the next, and every caller waiting then shares that next one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

namespace comicfetch::storage {

class group_sync {
 public:
  // `sync`: one sync of the file system; returns 0 or an errno value.
  explicit group_sync(std::function<int()> sync) : sync_(std::move(sync)) {}

  // Returns once a sync begun after this call has ended: 0, or the errno of a failed one. A
  // failure sticks: each sync reports a write-back error once, to the one sync that ran when it
  // came, and a later caller whose data it may have been must hear of it too.
  int run();

 private:
  std::function<int()> sync_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::uint64_t begun_ = 0;  // syncs begun; the one running, if any, is number begun_
  std::uint64_t ended_count_ = 0;
  bool running_ = false;
  int failure_ = 0;
};

}  // namespace comicfetch::storage
