// The real service's rate limits: sliding windows over answered API requests, the 429 they
// give and the X-RateLimit-* headers.
#include <algorithm>

#include "server_impl.hpp"

namespace fake_service {

namespace {

std::int64_t unix_ceil(steady::time_point t) {
  const auto wall = std::chrono::system_clock::now() + (t - steady::now());
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  return (ms + 999) / 1000;
}

}  // namespace

void window_limiter::prune(steady::time_point now) {
  while (!hits.empty() && hits.front() + window <= now) hits.pop_front();
}

std::optional<steady::time_point> window_limiter::blocked_until(steady::time_point now) {
  prune(now);
  if (static_cast<int>(hits.size()) >= limit) return hits.front() + window;
  return std::nullopt;
}

int window_limiter::remaining() const { return std::max(0, limit - static_cast<int>(hits.size())); }

steady::time_point window_limiter::window_end(steady::time_point now) const {
  return hits.empty() ? now + window : hits.front() + window;
}

std::string server::impl::rl_header(std::string name) const {
  return options.lowercase_rate_limit_headers ? lower(name) : name;
}

void server::impl::add_rate_limit_headers(header_list& headers, int limit, int remaining,
                                          steady::time_point retry_after) const {
  headers.emplace_back(rl_header("X-RateLimit-Limit"), std::to_string(limit));
  headers.emplace_back(rl_header("X-RateLimit-Remaining"), std::to_string(remaining));
  headers.emplace_back(rl_header("X-RateLimit-Retry-After"),
                       std::to_string(unix_ceil(retry_after)));
}

std::optional<reply> server::impl::rate_check(route kind) {
  if (!options.rate_limit) return std::nullopt;
  if (kind != route::manga && kind != route::feed && kind != route::at_home &&
      kind != route::legacy) {
    return std::nullopt;
  }
  std::lock_guard lock(limit_mutex);
  const auto now = steady::now();
  window_limiter* refused = nullptr;
  std::optional<steady::time_point> until;
  if (kind == route::at_home) {
    until = at_home.blocked_until(now);
    if (until) refused = &at_home;
  }
  if (!refused) {
    until = api.blocked_until(now);
    if (until) refused = &api;
  }
  if (refused) {
    reply r = error_reply(429, "Too Many Requests", "You have been rate limited");
    add_rate_limit_headers(r.headers, refused->limit, 0, *until);
    r.note = "rate-limited";
    return r;
  }
  api.hits.push_back(now);
  if (kind == route::at_home) at_home.hits.push_back(now);
  return std::nullopt;
}

}  // namespace fake_service
