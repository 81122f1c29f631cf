// The one place that decides what a failed transfer leads to: try again, ask for another image
// node, give the item up, or stop the whole run. The API client and the page pipeline both ask it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "http/engine.hpp"

namespace comicfetch::http {

// What the page checks made of a body that arrived whole.
enum class body_verdict { not_checked, good, damaged, digest_mismatch };

enum class action {
  accept,           // the answer is what was asked for
  retry,            // the same request again, after `wait`
  retry_elsewhere,  // a page: ask for a fresh image node, then fetch again after `wait`
  give_up,          // this item fails; the rest of the run goes on
  stop_run,         // nothing else would work either: end the run, saying `advice`
};

struct decision {
  action what = action::give_up;
  std::chrono::milliseconds wait{0};
  // The service asked for the wait: every API call holds (in every run), not only this one,
  // whatever this call then does.
  bool hold_api = false;
  std::string advice;  // with give_up and stop_run: what a person can do about it
  // With a wait: what it is for, in words a person reads while it lasts ("the service asked us
  // to slow down (429)").
  std::string why;
  // With retry: ask for the body as sent (request::as_sent), its Content-Encoding label wrong.
  bool as_sent = false;
};

// A failure of the network or of a connection, not of what was asked: trying again may work.
bool is_transport_glitch(failure_kind kind);

// `failed_before`: how many attempts of this item failed before this one.
decision decide(const response& answer, transfer_kind kind, body_verdict body, int failed_before,
                int retries);

// The pause before attempt `failed_before + 1`: doubling from half a second, capped, jittered.
std::chrono::milliseconds backoff(int failed_before);

// How long the service asks us to wait after a 429 or 503, from X-RateLimit-Retry-After (a UNIX
// time) or Retry-After (seconds or an HTTP date), a time counted from the answer's Date when it
// has one; nullopt when it says nothing usable.
std::optional<std::chrono::milliseconds> server_wait(const response& answer);

// The longest server wait we sit through; past it the run stops and says when to try again.
inline constexpr auto longest_server_wait = std::chrono::minutes(5);

// "the service asks comicfetch to wait N minutes before asking for <what> again", in hours past
// two of them and in days past two of those, so a person can read a far date at a glance.
std::string long_wait_message(std::chrono::milliseconds wait, const std::string& what);

// The longest one item can spend retrying: every backoff at its cap.
std::chrono::milliseconds retry_cycle(int retries);

// Tells when the network itself is gone: every transfer has failed for transport reasons for longer
// than one retry cycle, so each further chapter would only spend its retries in turn. `held` is
// the loop's running total of time it stood still for the budget or a server's time
// (engine::time_held): the network was not tried then, so that time is no part of a stretch.
class outage_watch {
 public:
  explicit outage_watch(int retries) : limit_(retry_cycle(retries)) {}
  void success() { first_failure_.reset(); }
  // True when this failure, of a transfer sent at `sent`, ends such a stretch. Only a transfer sent
  // after the stretch began can end it: one already in flight then (a stalled page shows its
  // failure only after the stall timeout) says nothing of the network since.
  bool failure(clock::time_point now, clock::time_point sent, clock::duration held);
  std::chrono::milliseconds limit() const { return limit_; }
  // How long transfers have failed in the stretch going on, its time held left out; zero when
  // none is going on.
  clock::duration failing_for(clock::time_point now, clock::duration held) const;

 private:
  std::chrono::milliseconds limit_;
  std::optional<clock::time_point> first_failure_;
  clock::duration held_before_{};  // `held` when the stretch began
};

}  // namespace comicfetch::http
