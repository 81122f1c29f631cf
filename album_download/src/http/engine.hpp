// One libcurl multi loop for every transfer of a download: API calls, at-home calls, pages and
// reports, each paced or capped by its kind. API and at-home calls draw on the user's shared
// budget (http/shared_budget.hpp).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "comicfetch/comicfetch.hpp"
#include "http/shared_budget.hpp"

namespace comicfetch::http {

// auth: the account's token endpoint, a host of its own, paced apart from the API's budget.
enum class transfer_kind { api, at_home, page, report, auth };

// Where a response body goes. Returning false from write aborts the transfer (the sink keeps why).
class body_sink {
 public:
  virtual ~body_sink() = default;
  virtual bool write(const char* data, std::size_t size) = 0;
  // Called when a redirect or a retry starts the body again.
  virtual void reset() = 0;
};

// Keeps up to `limit` bytes in memory; past that the transfer fails as too large.
class memory_sink : public body_sink {
 public:
  explicit memory_sink(std::size_t limit) : limit_(limit) {}
  bool write(const char* data, std::size_t size) override;
  void reset() override { body_.clear(), too_large_ = false; }
  std::string& body() { return body_; }
  const std::string& body() const { return body_; }
  bool too_large() const { return too_large_; }

 private:
  std::size_t limit_;
  std::string body_;
  bool too_large_ = false;
};

struct request {
  transfer_kind kind = transfer_kind::api;
  std::string url;
  std::string post_body;     // non-empty: POST with Content-Type: application/json
  std::string content_type;  // the post body's type, when it is not JSON
  std::size_t max_body = 0;
  body_sink* sink = nullptr;  // owned by the caller, must outlive the transfer
  // For reports: give up quickly, they must never hold anything up.
  std::chrono::milliseconds total_timeout{0};
  // What its not_before waits for, in words, shown should that wait hold the whole run ("" for
  // an ordinary pause before trying again).
  std::string why_later;
  // The body as sent, its Content-Encoding left alone: the last answer's label was found wrong.
  bool as_sent = false;
};

// "https://host:port" of an address: the server a transfer goes to, and whose connections it
// uses.
std::string origin_of(std::string_view url);

// Why a transfer brought no answer, in the terms the retry policy needs.
enum class failure_kind {
  none,       // an answer came (its status may still be an error)
  connect,    // no connection: refused, unreachable, name not found
  timeout,    // no connection in time, or the answer stopped for stall_timeout
  cut_short,  // the connection broke mid-answer (reset, truncated, stream error)
  // HTTP/2 framing failed on a connection as its server went away (GOAWAY) with the request just
  // sent on it: the server never took it, so the node is not to blame.
  went_away,
  too_large,         // the body went past the request's max_body
  refused_redirect,  // a redirect to a scheme we do not speak, or too many redirects
  certificate,       // TLS verification refused the server, or ca_file could not be used
  local,             // our own side failed (the body's sink, the disk)
  other,
};

// The response headers anything reads, in lower case: an answer keeps these alone, as keeping
// every header cost a map node and two strings for each, about 13 a transfer.
inline constexpr std::array<std::string_view, 7> kept_headers = {
    "content-length",          "content-type", "date", "retry-after", "x-cache",
    "x-ratelimit-retry-after", "x-request-id"};

struct response {
  failure_kind failure = failure_kind::none;
  std::string failure_text;  // what went wrong, for a person, when failure is not none
  long status = 0;           // HTTP status of the last response (after redirects)
  std::map<std::string, std::string> headers;  // the kept_headers it had, names in lower case
  std::uint64_t bytes = 0;  // body bytes of a 2xx answer, all written to the sink
  // The final answer's body bytes as they came, before any content decoding: what its
  // Content-Length counts.
  std::uint64_t wire_bytes = 0;
  // The body was not in the Content-Encoding its answer named (plain bytes labelled gzip).
  bool coding_refused = false;
  // A connection was made and the request went out; false when the server was never reached.
  bool request_sent = false;
  std::string error_body;  // the start of a non-2xx answer's body (never sent to the sink)
  std::chrono::milliseconds duration{0};
  clock::time_point ended{};  // when the answer was in, which may be before its completion runs
  // Which of the account's tokens the call carried (api_credentials::token_serial); 0: none.
  std::uint64_t token_serial = 0;
  bool transport_ok() const { return failure == failure_kind::none; }
  // An answer came, with a 2xx status: what was asked for, if its body holds what it should.
  bool succeeded() const { return transport_ok() && status >= 200 && status < 300; }
  // The header's value, or "" when absent; throws std::logic_error for a name not kept.
  std::string header(const std::string& lower_case_name) const;
};

// The account's access token, for API and at-home calls alone (never image nodes, covers, reports
// or anything else). Lives as long as it is in use by an engine.
class api_credentials {
 public:
  virtual ~api_credentials() = default;
  // The token for a call starting now: "" when there is none (a guest), nullopt while a fresh one
  // is on its way (the call waits; ask again at `again`). May submit transfers of its own.
  virtual std::optional<std::string> token(clock::time_point now, clock::time_point& again) = 0;
  // Which token token() last handed out, counted from 1: a 401 names the token it refused.
  virtual std::uint64_t token_serial() const = 0;
};

class owner;

class engine {
 public:
  using completion = std::function<void(response&&)>;

  explicit engine(const option& settings);
  ~engine();
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;

  // Queues a transfer owned by whoever owns the engine: its completion may only hold what lives
  // as long as the engine, or what it owns itself. Anything shorter-lived submits through an
  // owner. It starts when its kind's pace and cap allow, and not before `not_before`.
  void submit(request what, completion done, clock::time_point not_before = {});

  // Drives the loop until `finished()` is true or nothing is queued or running. Completions run
  // here, on this thread, and may submit more; an exception from one leaves the loop.
  void run(const std::function<bool()>& finished);

  // One transfer, start to end, through the same loop and pacing, not before `not_before`.
  response perform(request what, clock::time_point not_before = {});

  // After a 429 or 503 with a time: no API or at-home call starts before `until` (in any run of
  // this user); `why` says so while it holds the run.
  void hold_api_until(clock::time_point until, std::string why);

  // The one path of every wait that holds the whole run, whoever decided it: the budget, a
  // server's wait, a retry every transfer waits for, a lock. The hook hears how long is left and
  // why, again as the time left changes, and (0 s, "") once the wait is over. Waits the loop
  // sees are found by the loop itself; a wait outside it (a lock, before the loop runs) is told
  // with waiting_outside.
  using wait_hook = std::function<void(std::chrono::seconds, const std::string&)>;
  void on_wait(wait_hook hook);
  // A wait outside the loop: `left` (0 s: it is over) and why.
  void waiting_outside(std::chrono::seconds left, const std::string& why);
  // How long, in all, the loop has stood still for the budget or a time the service asked for,
  // with nothing in flight (a retry's own pause not included): time the network was not tried.
  clock::duration time_held() const;

  // Told when the at-home budget was read and may have changed (another run's calls, a hold).
  using budget_hook = std::function<void(const budget_outlook&)>;
  void on_budget(budget_hook hook);

  // API and at-home calls from now on carry the account's token (nullptr: none, as a guest).
  void use_credentials(api_credentials* credentials);

  // What went wrong with the shared budget's state file since the last call.
  std::vector<std::string> take_warnings();

  // Drops queued reports and ends running ones; used at the end of a download.
  void abandon_reports();

  // Page transfers the loop keeps in flight now: `connections`, or on servers that multiplex
  // (HTTP/2) as many as fill the line, measured as the pages come.
  std::size_t page_places() const;

 private:
  friend class owner;
  struct transfer;
  struct state;
  std::unique_ptr<state> state_;
};

// Whose transfers and posted results they are. Everything submitted or posted through an owner
// is cancelled when it goes (queued and running transfers end without their completion, posted
// work not yet run is dropped, and later posts are ignored), so no callback ever reaches a
// destroyed object: the owner is a member of the object its callbacks use, declared before the
// threads that post through it. Made, used and destroyed on the loop's thread, except post().
class owner {
 public:
  explicit owner(engine& loop);
  ~owner();
  owner(const owner&) = delete;
  owner& operator=(const owner&) = delete;

  // As engine::submit, owned by this owner.
  void submit(request what, engine::completion done, clock::time_point not_before = {});
  // Another thread will post() one result: engine::run keeps going until it has come and run.
  void expect_post();
  // From any thread: runs `work` on the loop's thread, soon. One call per expect_post().
  void post(std::function<void()> work);
  // From any thread, when a result could not be posted (no memory for it): engine::run stops
  // with an error rather than wait for it for ever.
  void post_failed() noexcept;
  // Ends every transfer and drops every posted result of this owner, as its destructor does.
  void cancel();

  engine& loop() const { return loop_; }

 private:
  engine& loop_;
  const std::uint64_t id_;
  bool cancelled_ = false;  // for good: it takes nothing more
};

// One transfer sent now and waited for later: the loop carries it while the caller waits for
// something else. Its answer stays here until asked for; going unasked cancels it.
class early_transfer {
 public:
  // `what.sink` is replaced by this transfer's own, holding at most `what.max_body` bytes.
  early_transfer(engine& loop, request what);
  early_transfer(const early_transfer&) = delete;
  early_transfer& operator=(const early_transfer&) = delete;

  // Runs the loop until the answer is in (as engine::perform would have).
  response& wait();
  memory_sink& body() { return body_; }

 private:
  engine& loop_;
  memory_sink body_;
  response got_;
  bool done_ = false;
  owner owner_;  // declared last, so it goes first: no completion reaches the members above
};

}  // namespace comicfetch::http
