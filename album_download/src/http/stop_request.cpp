#include "http/stop_request.hpp"

#include <atomic>
#include <csignal>

#include "comicfetch/comicfetch.hpp"

namespace comicfetch::http {
namespace {

std::atomic<bool> asked{false};
std::atomic<int> asked_by{SIGINT};
// A signal handler may only touch a lock-free atomic.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

void request_stop(int signal_number) noexcept {
  asked_by.store(signal_number, std::memory_order_relaxed);
  asked.store(true, std::memory_order_relaxed);
}

bool stop_requested() noexcept { return asked.load(std::memory_order_relaxed); }

int stop_signal() noexcept { return asked_by.load(std::memory_order_relaxed); }

void clear_stop() noexcept {
  asked.store(false, std::memory_order_relaxed);
  asked_by.store(SIGINT, std::memory_order_relaxed);
}

void stop_point() {
  if (!stop_requested()) return;
  throw error(error_category::interrupted,
              "interrupted; complete chapters and every page already checked are kept; run "
              "comicfetch again with the same identifier to fetch the rest");
}

}  // namespace comicfetch::http
