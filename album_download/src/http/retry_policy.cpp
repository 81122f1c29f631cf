#include "http/retry_policy.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <random>

namespace comicfetch::http {
namespace {

// Half a second lets a node that dropped one connection recover; the cap keeps a long outage
// from stretching a run past what a person will wait for between retries.
constexpr auto first_backoff = std::chrono::milliseconds(500);
constexpr auto last_backoff = std::chrono::seconds(30);
// Doublings past this are above the cap anyway; the shift must not overflow.
constexpr int most_doublings = 10;
// A wait the service names is kept to at least this: a time already past would be a busy loop.
constexpr auto shortest_server_wait = std::chrono::seconds(1);
constexpr const char* refused_advice =
    "the service refuses this address; wait before trying again (an hour is usually enough)";

std::chrono::milliseconds backoff_cap(int failed_before) {
  return std::min<std::chrono::milliseconds>(
      first_backoff * (1LL << std::clamp(failed_before, 0, most_doublings)), last_backoff);
}

std::int64_t parse_integer(const std::string& text) {
  try {
    std::size_t used = 0;
    const long long value = std::stoll(text, &used);
    return used == text.size() ? value : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

decision retry_or_give_up(action again, std::chrono::milliseconds wait, int failed_before,
                          int retries, std::string advice, std::string why) {
  if (failed_before >= retries) return {action::give_up, {}, false, std::move(advice), {}};
  return {again, wait, false, {}, std::move(why)};
}

// Why a failed transfer is tried again, for the wait before it: the service's words in status,
// or what the network said.
std::string retry_words(const response& answer, const char* who) {
  if (!answer.transport_ok()) {
    return std::string{"no answer from "} + who + " (" + answer.failure_text + "); trying again";
  }
  return std::string{who} + " answered " + std::to_string(answer.status) + "; trying again";
}

}  // namespace

bool is_transport_glitch(failure_kind kind) {
  return kind == failure_kind::connect || kind == failure_kind::timeout ||
         kind == failure_kind::cut_short || kind == failure_kind::went_away;
}

std::chrono::milliseconds backoff(int failed_before) {
  static thread_local std::mt19937 random{std::random_device{}()};
  const auto wait = backoff_cap(failed_before);
  // Full jitter on the upper half keeps many clients (or many pages) from retrying in step.
  std::uniform_int_distribution<long long> spread(wait.count() / 2, wait.count());
  return std::chrono::milliseconds(spread(random));
}

std::chrono::milliseconds retry_cycle(int retries) {
  std::chrono::milliseconds total{0};
  for (int i = 0; i < retries; ++i) total += backoff_cap(i);
  return total;
}

bool outage_watch::failure(clock::time_point now, clock::time_point sent, clock::duration held) {
  if (!first_failure_) {
    first_failure_ = now;
    held_before_ = held;
    return false;
  }
  return sent >= *first_failure_ && failing_for(now, held) > limit_;
}

clock::duration outage_watch::failing_for(clock::time_point now, clock::duration held) const {
  if (!first_failure_) return {};
  return now - *first_failure_ - (held - held_before_);
}

std::optional<std::chrono::milliseconds> server_wait(const response& answer) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  // Any number a server sends is cut to ten years before the arithmetic, which would overflow on
  // a far date; a wait that long is refused all the same.
  constexpr std::int64_t longest_seconds = 10LL * 365 * 24 * 3600;
  const std::int64_t now_seconds = duration_cast<seconds>(now.time_since_epoch()).count();
  // A time the service names is on its clock: counted from the Date it sent with it, a machine
  // whose clock is hours off waits what the service meant, not hours more (a stopped run) or none.
  std::optional<std::int64_t> service_now;
  if (const std::string date = answer.header("date"); !date.empty()) {
    if (const time_t at = curl_getdate(date.c_str(), nullptr); at > 0) service_now = at;
  }
  const auto until = [&](std::int64_t unix_time) {
    if (service_now) {
      // Both are positive, so the difference cannot overflow.
      return duration_cast<milliseconds>(
          seconds{std::clamp(unix_time - *service_now, -longest_seconds, longest_seconds)});
    }
    const seconds capped{std::min(unix_time, now_seconds + longest_seconds)};
    return duration_cast<milliseconds>(system_clock::time_point{capped} - now);
  };
  if (const std::string when = answer.header("x-ratelimit-retry-after"); !when.empty()) {
    if (const std::int64_t at = parse_integer(when); at > 0) return until(at);
  }
  if (const std::string after = answer.header("retry-after"); !after.empty()) {
    if (const std::int64_t delay = parse_integer(after); delay >= 0) {
      return duration_cast<milliseconds>(seconds{std::min(delay, longest_seconds)});
    }
    if (const time_t at = curl_getdate(after.c_str(), nullptr); at > 0) return until(at);
  }
  return std::nullopt;
}

std::string long_wait_message(std::chrono::milliseconds wait, const std::string& what) {
  using namespace std::chrono;
  // Past two of a unit, the next larger one reads better ("3650 days", not "5256000 minutes").
  constexpr int units_before_the_next = 2;
  constexpr int hours_a_day = 24;
  const auto in_hours = duration_cast<hours>(wait).count();
  std::string length;
  if (in_hours >= units_before_the_next * hours_a_day) {
    length = std::to_string(in_hours / hours_a_day) + " days";
  } else if (in_hours >= units_before_the_next) {
    length = std::to_string(in_hours) + " hours";
  } else {
    length = std::to_string(duration_cast<minutes>(wait).count()) + " minutes";
  }
  return "the service asks comicfetch to wait " + length + " before asking for " + what + " again";
}

decision decide(const response& answer, transfer_kind kind, body_verdict body, int failed_before,
                int retries) {
  const bool answered = answer.transport_ok();
  const bool success = answer.succeeded();
  if (success && (body == body_verdict::not_checked || body == body_verdict::good)) {
    return {action::accept, {}, false, {}, {}};
  }
  // Reports are a courtesy: never asked twice.
  if (kind == transfer_kind::report) return {action::give_up, {}, false, {}, {}};
  // Neither a refused certificate nor a failing disk changes by asking again; the message of
  // the first says what to do, the second is the caller's own exception.
  if (answer.failure == failure_kind::certificate || answer.failure == failure_kind::local) {
    return {action::stop_run, {}, false, {}, {}};
  }
  if (answer.failure == failure_kind::too_large ||
      answer.failure == failure_kind::refused_redirect) {
    return {action::give_up, {}, false, {}, {}};
  }
  const std::string connection_advice = "check the connection and try again";
  const bool api = kind == transfer_kind::api || kind == transfer_kind::at_home;
  // Bytes not in the coding their answer named (a server that labels plain bytes gzip): the same
  // server is asked again for them as sent. Those that compress unasked are decoded as they come.
  if (answer.coding_refused) {
    auto again = retry_or_give_up(action::retry, backoff(failed_before), failed_before, retries,
                                  connection_advice,
                                  retry_words(answer, api ? "the service" : "an image node"));
    again.as_sent = true;
    return again;
  }

  if (api) {
    // An answer of the wrong shape may be a passing glitch of the service.
    if (success) {
      return retry_or_give_up(action::retry, backoff(failed_before), failed_before, retries, {},
                              "the service's answer made no sense; asking again");
    }
    if (answered && answer.status == 403) {
      return {action::stop_run, {}, false, refused_advice, {}};
    }
    if (answered && (answer.status == 429 || answer.status == 503)) {
      const auto wait = server_wait(answer);
      if (wait && *wait > longest_server_wait) {
        return {action::stop_run, *wait, false, "try again later", {}};
      }
      if (wait || answer.status == 429) {
        const auto held_for = std::max<std::chrono::milliseconds>(
            wait.value_or(backoff(failed_before)), shortest_server_wait);
        auto held = retry_or_give_up(action::retry, held_for, failed_before, retries,
                                     connection_advice, {});
        // Told even when this call gives up: the next call, or the next run, must wait too.
        held.wait = held_for;
        held.hold_api = true;
        held.why = answer.status == 429
                       ? "the service asked us to slow down (429)"
                       : "the service is unavailable for now and asked us to wait (503)";
        return held;
      }
    }
    const bool transient = answered ? answer.status == 408 || answer.status >= 500
                                    : is_transport_glitch(answer.failure);
    if (!transient) return {action::give_up, {}, false, answered ? "" : connection_advice, {}};
    return retry_or_give_up(action::retry, backoff(failed_before), failed_before, retries,
                            connection_advice, retry_words(answer, "the service"));
  }

  // A page. A first digest mismatch is asked again of the same node, and so is a 429 (the node is
  // busy, not broken); anything else means the node let us down.
  if (success && body == body_verdict::digest_mismatch) {
    return retry_or_give_up(action::retry, backoff(failed_before), failed_before, retries, {},
                            "a page came with other bytes than its name says; fetching it again");
  }
  if (answered && answer.status == 429) {
    // The node's own time to come back is waited for by this page alone (a node is not the
    // service); one too far off means the node is of no use for now: ask for another.
    const auto asked = server_wait(answer);
    if (asked && *asked > longest_server_wait) {
      return retry_or_give_up(action::retry_elsewhere, backoff(failed_before), failed_before,
                              retries, {}, "an image node asked us to come back much later (429)");
    }
    return retry_or_give_up(
        action::retry,
        std::max(backoff(failed_before), asked.value_or(std::chrono::milliseconds{0})),
        failed_before, retries, {}, "an image node asked us to slow down (429)");
  }
  // A server going away takes no new request on that connection; the next one is fine, so the
  // first such failure is asked again of the same node at once, on a new connection.
  if (!answered && answer.failure == failure_kind::went_away && failed_before == 0) {
    return retry_or_give_up(action::retry, {}, failed_before, retries, connection_advice,
                            retry_words(answer, "an image node"));
  }
  if (!answered && !is_transport_glitch(answer.failure)) {
    return {action::give_up, {}, false, connection_advice, {}};
  }
  return retry_or_give_up(
      action::retry_elsewhere, backoff(failed_before), failed_before, retries,
      answered ? "" : connection_advice,
      success ? "a page came damaged; fetching it again" : retry_words(answer, "an image node"));
}

}  // namespace comicfetch::http
