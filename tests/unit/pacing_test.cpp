#include <gtest/gtest.h>

#include <ctime>

#include <utility>
#include <vector>

#include "http/rate_limiter.hpp"
#include "service/client.hpp"

namespace {

using comicfetch::http::call_mark;
using comicfetch::http::clock;
using comicfetch::http::window_rule;
using namespace std::chrono_literals;

// The calls of one window as the shared budget keeps them: a call in flight marks its start, a
// finished one its answer, and marks that no longer hold a place leave.
class rate_limiter {
 public:
  rate_limiter(double rate, clock::duration per) : rule_(rate, per) {}
  clock::time_point next_allowed(clock::time_point now) {
    std::erase_if(marks_, [&](const auto& m) { return !rule_.holds_place(m.second, now); });
    std::vector<call_mark> calls;
    for (const auto& [ticket, mark] : marks_) calls.push_back(mark);
    return rule_.next_allowed(calls, now);
  }
  std::uint64_t start(clock::time_point now) {
    marks_.push_back({next_ticket_, {now, false}});
    return next_ticket_++;
  }
  void done(std::uint64_t ticket, clock::time_point now) {
    for (auto& [id, mark] : marks_) {
      if (id == ticket) mark = {now, true};
    }
  }

 private:
  window_rule rule_;
  std::vector<std::pair<std::uint64_t, call_mark>> marks_;
  std::uint64_t next_ticket_ = 1;
};

// Per minute, sliding: a whole minute's quota may go at once, the next call only when the first
// has been out of the window for a full minute (plus a hair of margin), never earlier.
TEST(rate_limiter, at_home_quota_per_sliding_minute) {
  rate_limiter limiter{40, std::chrono::minutes(1)};
  const auto t0 = clock::time_point{} + 1h;
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(limiter.next_allowed(t0), t0) << i;
    limiter.done(limiter.start(t0), t0 + 100ms + std::chrono::milliseconds(i));
  }
  const auto next = limiter.next_allowed(t0 + 1s);
  EXPECT_GE(next, t0 + 100ms + 60s);
  EXPECT_LE(next, t0 + 100ms + 61s);
  limiter.done(limiter.start(next), next);
  // The window is full again: the next slot is the second call's, a millisecond later.
  EXPECT_EQ(limiter.next_allowed(next), next + 1ms);
}

// A call still waiting for its answer may reach the service at any moment: it holds its place.
TEST(rate_limiter, calls_in_flight_hold_the_window) {
  rate_limiter limiter{2, 1s};
  const auto t0 = clock::time_point{} + 1h;
  const auto a = limiter.start(t0);
  const auto b = limiter.start(t0);
  EXPECT_GT(limiter.next_allowed(t0 + 5s), t0 + 5s);  // both still out, however long ago
  limiter.done(a, t0 + 5s);
  limiter.done(b, t0 + 6s);
  EXPECT_GE(limiter.next_allowed(t0 + 5s), t0 + 6s);
  EXPECT_EQ(limiter.next_allowed(t0 + 7s), t0 + 7s);
}

TEST(rate_limiter, fractional_rates_stretch_the_window) {
  rate_limiter limiter{0.5, 1s};  // one call every two seconds
  const auto t0 = clock::time_point{} + 1h;
  limiter.done(limiter.start(t0), t0);
  EXPECT_GE(limiter.next_allowed(t0), t0 + 2s);
  EXPECT_LE(limiter.next_allowed(t0), t0 + 2100ms);
}

comicfetch::http::response with_headers(std::map<std::string, std::string> headers) {
  comicfetch::http::response r;
  r.status = 429;
  r.headers = std::move(headers);
  return r;
}

TEST(server_wait, reads_both_headers) {
  using comicfetch::http::server_wait;
  const auto now = std::chrono::system_clock::now();
  const auto in_30s =
      std::chrono::duration_cast<std::chrono::seconds>((now + 30s).time_since_epoch()).count();
  const auto unix_wait =
      server_wait(with_headers({{"x-ratelimit-retry-after", std::to_string(in_30s)}}));
  ASSERT_TRUE(unix_wait);
  EXPECT_GT(*unix_wait, 28s);
  EXPECT_LE(*unix_wait, 31s);
  EXPECT_EQ(server_wait(with_headers({{"retry-after", "7"}})), std::chrono::milliseconds(7000));
  EXPECT_LT(*server_wait(with_headers({{"x-ratelimit-retry-after", "1000"}})), 0s);  // in the past
  EXPECT_FALSE(server_wait(with_headers({{"retry-after", "soon"}})));
  EXPECT_FALSE(server_wait(with_headers({})));
}

std::string http_date(std::int64_t unix_time) {
  const std::time_t at = unix_time;
  std::tm parts{};
  gmtime_r(&at, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

// The service's clock may be hours or a day from ours: a time it names is read against its Date.
TEST(server_wait, counts_a_time_from_the_services_own_clock) {
  using comicfetch::http::server_wait;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  for (const std::int64_t skew : {-86400, -3600, 0, 3600, 86400}) {
    const std::int64_t service_now = now + skew;
    EXPECT_EQ(
        server_wait(with_headers({{"date", http_date(service_now)},
                                  {"x-ratelimit-retry-after", std::to_string(service_now + 30)}})),
        30s)
        << skew;
    EXPECT_EQ(server_wait(with_headers({{"date", http_date(service_now)},
                                        {"retry-after", http_date(service_now + 30)}})),
              30s)
        << skew;
  }
  // A Date that does not read leaves our own clock, as an answer without one does.
  const auto unreadable = server_wait(
      with_headers({{"date", "yesterday"}, {"x-ratelimit-retry-after", std::to_string(now + 30)}}));
  ASSERT_TRUE(unreadable);
  EXPECT_GT(*unreadable, 28s);
  EXPECT_LE(*unreadable, 31s);
}

TEST(backoff, grows_with_jitter_and_a_cap) {
  using comicfetch::http::backoff;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const auto wait = backoff(attempt);
    const auto full =
        std::min<std::chrono::milliseconds>(500ms * (1LL << std::min(attempt, 10)), 30s);
    EXPECT_GE(wait, full / 2) << attempt;
    EXPECT_LE(wait, full) << attempt;
  }
}

}  // namespace
