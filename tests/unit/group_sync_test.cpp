// Group commit of file-system syncs: a caller is only released by a sync that began after it
// called, callers at the same time share syncs, and a failure is heard by every later caller.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/group_sync.hpp"

namespace {

using comicfetch::storage::group_sync;

TEST(group_sync, each_caller_waits_for_a_sync_begun_after_it_and_callers_share_them) {
  // One counter orders every event: a caller's arrival, a sync's start and its end.
  std::atomic<long> order{0};
  std::mutex mutex;
  std::vector<std::pair<long, long>> syncs;  // (began, ended) of every sync
  group_sync sync{[&] {
    const long began = ++order;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::lock_guard lock{mutex};
    syncs.emplace_back(began, ++order);
    return 0;
  }};
  constexpr int threads = 8;
  constexpr int calls_each = 40;
  std::atomic<int> uncovered{0};
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < threads; ++t) {
      callers.emplace_back([&] {
        for (int i = 0; i < calls_each; ++i) {
          const long arrived = ++order;
          EXPECT_EQ(sync.run(), 0);
          const long returned = ++order;
          const std::lock_guard lock{mutex};
          bool covered = false;
          for (const auto& [began, ended] : syncs) {
            covered = covered || (began > arrived && ended < returned);
          }
          if (!covered) ++uncovered;
        }
      });
    }
  }
  EXPECT_EQ(uncovered, 0);
  // Eight callers at once, each sync a millisecond long: most find one to share.
  EXPECT_LT(syncs.size(), static_cast<std::size_t>(threads * calls_each) / 2);
}

TEST(group_sync, a_failed_sync_fails_every_later_caller) {
  int runs = 0;
  group_sync sync{[&] { return ++runs == 2 ? EIO : 0; }};
  EXPECT_EQ(sync.run(), 0);
  EXPECT_EQ(sync.run(), EIO);
  // The error was reported once, to that sync; data of a later caller may have been in it.
  EXPECT_EQ(sync.run(), EIO);
  EXPECT_EQ(runs, 2);
}

}  // namespace
