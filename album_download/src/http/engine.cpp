#include "http/engine.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "http/flight_window.hpp"
#include "http/handles.hpp"
#include "http/stop_request.hpp"
#include "text/join.hpp"

namespace comicfetch::http {
namespace {

constexpr std::size_t max_header_bytes = 64 * 1024;
constexpr std::size_t max_error_body_kept = 64 * 1024;
constexpr std::size_t max_error_body_read = 4 * 1024 * 1024;
constexpr std::size_t report_cap = 4;
constexpr std::size_t report_queue_cap = 64;
constexpr long max_redirects = 5;
// The least an answer must bring over each stall_timeout once its bytes have begun, in bytes a
// second: at it a page of 300 KB takes over an hour, slower than any link worth waiting on. A
// server that sends a few bytes now and then, just inside the stall timeout, is dropped as
// stalled rather than holding its transfer for ever.
constexpr curl_off_t least_bytes_per_second = 64;
// The token endpoint is another host with limits of its own, which the service does not state: a
// login is one or two calls a quarter of an hour, so one a second is far under any of them.
constexpr auto auth_call_spacing = std::chrono::seconds(1);
constexpr auto longest_poll = std::chrono::milliseconds(500);
// Shorter waits are the ordinary pace between calls; a person only needs to hear of longer ones.
constexpr auto shortest_wait_shown = std::chrono::seconds(2);
// A wait this run was told of is the one the budget holds it for when they end this close: the
// budget keeps the later of every run's holds, as its file can write it.
constexpr auto same_hold_within = std::chrono::seconds(1);
// A retry's pause whose cause nobody put in words is still a wait a person must hear of.
constexpr const char* retry_pause_words = "trying again after a failed transfer";

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Whether `name` is `lower_case` in any case: a header's name is matched without a copy.
bool same_letters(std::string_view name, std::string_view lower_case) {
  return name.size() == lower_case.size() &&
         std::equal(name.begin(), name.end(), lower_case.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string{text.substr(first, last - first + 1)};
}

// Every TLS connection trusts the one store made at the start (the system's anchors and the
// option's extra bundle): loading the system bundle again for each connection costs tens of
// milliseconds of CPU per connection.
CURLcode use_trust_store(CURL*, void* ssl_context, void* store) noexcept {
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// What a network that wants a sign-in first does to every connection until it has one.
constexpr std::string_view sign_in_first =
    "a network that asks you to sign in first, such as a hotel's or a train's Wi-Fi, does so "
    "until you have: open any web page in a browser";

// libcurl says what failed in a refused certificate, not what a person can do about it.
std::string explain_transport_failure(CURLcode code, std::string text, const option& settings) {
  if (code == CURLE_SSL_CACERT_BADFILE) {
    return "network.ca_file " + settings.ca_file +
           " holds no certificate that can be read; it must be a PEM CA bundle";
  }
  if (code == CURLE_UNSUPPORTED_PROTOCOL) {
    // Every address we start from is http or https, so only a redirect leads here (an answer
    // that is no HTTP comes as a garbled one: finish_done).
    return "the server redirected to an address that is not http or https, which is refused (" +
           text + ")";
  }
  if (code == CURLE_WEIRD_SERVER_REPLY) {
    return "the answer could not be read as HTTP (" + text + ")";
  }
  if (code != CURLE_PEER_FAILED_VERIFICATION) return text;
  const std::string says = lower(text);
  if (says.find("expired") != std::string::npos) {
    return "the server's certificate has expired (" + text +
           "); check this computer's clock, else the server is misconfigured";
  }
  if (says.find("not yet valid") != std::string::npos) {
    return "the server's certificate is not valid yet (" + text +
           "); check this computer's clock and date";
  }
  if (says.find("subject name") != std::string::npos ||
      says.find("does not match") != std::string::npos) {
    return "the server's certificate is for another host name (" + text +
           "); check the addresses in the option file, or whether something on this network "
           "redirects the connection (" +
           std::string{sign_in_first} + ")";
  }
  return "the server's certificate is not trusted (" + text + "); " + std::string{sign_in_first} +
         "; if a proxy on this network intercepts TLS, set network.ca_file to its CA bundle "
         "(verification cannot be turned off)";
}

failure_kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return failure_kind::none;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:  // the proxy could not reach the server for now (a Tor circuit failing)
      return failure_kind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return failure_kind::timeout;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WEIRD_SERVER_REPLY:  // a broken proxy's or middlebox's bytes: a damaged answer
      return failure_kind::cut_short;
    case CURLE_HTTP2:
      return failure_kind::went_away;
    case CURLE_FILESIZE_EXCEEDED:
      return failure_kind::too_large;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_TOO_MANY_REDIRECTS:
      return failure_kind::refused_redirect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return failure_kind::certificate;
    case CURLE_WRITE_ERROR:
    case CURLE_OUT_OF_MEMORY:
      return failure_kind::local;
    default:
      return failure_kind::other;
  }
}

}  // namespace

std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string{url};
  return std::string{url.substr(0, url.find_first_of("/?#", scheme_end + 3))};
}

bool memory_sink::write(const char* data, std::size_t size) {
  if (body_.size() + size > limit_) {
    too_large_ = true;
    return false;
  }
  body_.append(data, size);
  return true;
}

std::string response::header(const std::string& lower_case_name) const {
  if (std::find(kept_headers.begin(), kept_headers.end(), lower_case_name) == kept_headers.end()) {
    throw std::logic_error("the response header " + lower_case_name + " is not kept");
  }
  const auto found = headers.find(lower_case_name);
  return found == headers.end() ? std::string{} : found->second;
}

namespace {

// What every request takes: the API answers JSON, pages and covers come as images.
constexpr const char* accept_header = "Accept: application/json, image/*;q=0.9, */*;q=0.5";

header_list accept_only_headers() {
  header_list headers;
  headers.append(accept_header);
  return headers;
}

}  // namespace

struct engine::transfer {
  std::uint64_t owner = 0;  // 0: the engine's own
  request what;
  completion done;
  clock::time_point not_before;
  easy_handle easy;
  header_list headers;
  response got;
  std::size_t header_bytes = 0;
  std::size_t error_bytes = 0;
  bool too_large = false;          // the body went past max_body
  bool headers_too_large = false;  // the headers went past max_header_bytes
  // When the answer's last byte came, headers included; {} until the first.
  clock::time_point last_byte{};
  std::chrono::seconds stall_limit{0};
  bool stalled = false;
  // The stretch of stall_limit being watched for a trickle: when it began, the bytes then, and
  // whether the answer was dropped for bringing too few in one.
  clock::time_point stretch_start{};
  curl_off_t stretch_bytes = 0;
  bool trickled = false;
  std::uint64_t budget_ticket = 0;
  clock::time_point started;
  // The server it goes to ("https://host:port"); for pages, what the flight window had received
  // when they started.
  std::string origin;
  flight_window* window = nullptr;
  std::uint64_t delivered_then = 0;
  std::array<char, CURL_ERROR_SIZE> error_text{};
  std::list<std::unique_ptr<transfer>>::iterator place;  // in state::active while running
};

struct engine::state {
  const option settings;
  // Before every easy handle that uses it, so it goes after them.
  share_handle tls_sessions = make_session_share();
  multi_handle multi = make_multi();
  // The headers of a request with no token and no body (every page): made once for the run rather
  // than once a transfer, before the transfers that point at it so it goes after them.
  header_list plain_headers = accept_only_headers();
  shared_budget budget;
  // The budget's last refusal for each kind: asking again before its time would change nothing.
  budget_grant api_refused;
  budget_grant at_home_refused;
  // Set by start_ready: the earliest queued call held by the budget, and when anything else
  // queued may go.
  budget_grant held;
  clock::time_point others_next = clock::time_point::max();
  std::string others_why;  // what the transfer that may go at others_next waits for
  // The last hold this run was told to keep (a 429's or a 503's), and why.
  clock::time_point own_hold{};
  std::string own_hold_why;
  // How long the run has stood still, in all, for the budget or a time the service asked for,
  // with nothing in flight: time in which the network was not tried. Counted from here while it
  // lasts (held_from).
  clock::duration held_total{};
  std::optional<clock::time_point> held_from;
  wait_hook on_wait;
  budget_hook on_budget;
  std::chrono::seconds wait_shown{0};
  std::string wait_why;
  // A queue per kind: API calls wait on the budget, pages and reports on a free place, so a full
  // set of connections costs no walk over the pages lined up behind it.
  std::list<std::unique_ptr<transfer>> queued_calls;
  std::list<std::unique_ptr<transfer>> queued_pages;
  std::list<std::unique_ptr<transfer>> queued_reports;
  std::list<std::unique_ptr<transfer>> active;
  std::size_t active_pages = 0;
  std::size_t active_reports = 0;
  // Each server met: the pages in flight to it, whether it has answered yet, and whether it
  // multiplexes (it answered over HTTP/2). Pages to a server that multiplexes are as many as the
  // flight window asks.
  struct server {
    std::size_t active = 0;
    bool answered = false;
    bool multiplexes = false;
  };
  std::map<std::string, server> servers;
  bool any_multiplexes = false;
  flight_window window;
  // Work done on other threads whose results come back through post(), each with its owner.
  // An owner is in `awaited` from its first expect_post() until it is cancelled: results of an
  // owner not in it are never kept, let alone run.
  std::mutex posted_lock;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> posted;
  std::map<std::uint64_t, std::size_t> awaited;  // owner -> results expected and not yet run
  std::size_t awaited_total = 0;
  std::atomic<bool> result_lost{false};
  std::uint64_t last_owner = 0;
  std::vector<easy_handle> spare;
  std::string user_agent = "comicfetch/" + std::string{version};
  trust_store trust;  // only with network.ca_file
  api_credentials* credentials = nullptr;
  clock::time_point auth_next{};  // when the next call to the token endpoint may start

  explicit state(const option& s)
      : settings(s),
        budget({s.api_rate, s.at_home_rate, s.at_home_window}, default_state_folder()) {
    if (!s.ca_file.empty()) trust = make_trust_store(s.ca_file);
    curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi.get(), CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(s.streams));
  }

  ~state() {
    for (auto& t : active) curl_multi_remove_handle(multi.get(), t->easy.get());
  }

  // A transfer takes its place as it starts and leaves it as it ends, whichever way.
  void count_in(const transfer& t) {
    if (t.what.kind == transfer_kind::page) {
      ++active_pages;
      ++servers[t.origin].active;
    } else if (t.what.kind == transfer_kind::report) {
      ++active_reports;
    }
  }
  void count_out(const transfer& t) {
    if (t.what.kind == transfer_kind::page) {
      --active_pages;
      --servers[t.origin].active;
    } else if (t.what.kind == transfer_kind::report) {
      --active_reports;
    }
  }

  // Pages in flight at once: `connections` while no server is known to multiplex, as each page
  // then has a connection of its own; else as many as fill the line (the flight window), never
  // fewer than one connection's `streams` (a chapter's pages at once, as a browser asks for them)
  // and at most `streams` on each of `connections` connections.
  std::size_t page_places() const {
    const auto connections = static_cast<std::size_t>(settings.connections);
    if (!any_multiplexes) return connections;
    const auto streams = static_cast<std::size_t>(settings.streams);
    return window.pages(std::max(connections, streams), connections * streams);
  }
  std::size_t host_places(const server& host) const {
    const auto connections = static_cast<std::size_t>(settings.connections);
    return host.multiplexes ? connections * static_cast<std::size_t>(settings.streams)
                            : connections;
  }

  // A server answered over HTTP/2: pages to it may share connections. From now on libcurl never
  // opens more than `connections` connections to one server, whatever streams it allows on each
  // (fewer than `streams`, and libcurl would open a connection for each stream past them).
  void learn_multiplexing(const std::string& origin) {
    servers[origin].multiplexes = true;
    if (any_multiplexes) return;
    any_multiplexes = true;
    curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS,
                      static_cast<long>(settings.connections));
  }

  // Whether a transfer that starts while a connection to its server is being set up waits for it,
  // to share it if it multiplexes, rather than opening its own. Only where it likely will: a
  // server that answered over HTTP/2, or one not met yet while a server met so far did (a title's
  // image nodes are met after its API). A transfer that waits on a server that turns out to speak
  // HTTP/1.1 starts only once that connection is up: two round trips lost, as each transfer of
  // the manga and its feed would lose with nothing known yet. Never over plain HTTP: it cannot
  // multiplex, and libcurl would learn that only from the first answer.
  bool waits_to_share(const transfer& t) const {
    if (!t.what.url.starts_with("https://")) return false;
    const auto found = servers.find(t.origin);
    if (found != servers.end() && found->second.answered) return found->second.multiplexes;
    return any_multiplexes;
  }

  // Runs what other threads posted; true when anything ran. Each result is looked at again just
  // before it runs: work run before it may have cancelled its owner.
  bool run_posted() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> ready;
    {
      const std::lock_guard hold{posted_lock};
      ready.swap(posted);
    }
    for (auto next = ready.begin(); next != ready.end(); ++next) {
      {
        const std::lock_guard hold{posted_lock};
        const auto found = awaited.find(next->first);
        if (found == awaited.end()) continue;
        --found->second;
        --awaited_total;
      }
      try {
        next->second();
      } catch (...) {
        // The loop is left; results after this one are still owed to their owners.
        const std::lock_guard hold{posted_lock};
        posted.insert(posted.begin(), std::make_move_iterator(next + 1),
                      std::make_move_iterator(ready.end()));
        throw;
      }
    }
    return !ready.empty();
  }

  bool idle() {
    if (!queued_calls.empty() || !queued_pages.empty() || !queued_reports.empty() ||
        !active.empty()) {
      return false;
    }
    const std::lock_guard hold{posted_lock};
    return awaited_total == 0;
  }

  void enqueue(std::uint64_t owner, request what, completion done, clock::time_point not_before) {
    if (what.kind == transfer_kind::report) {
      // Reports are a courtesy: when they pile up, new ones are dropped rather than waited for.
      if (queued_reports.size() >= report_queue_cap) return;
    }
    auto t = std::make_unique<transfer>();
    t->owner = owner;
    t->what = std::move(what);
    t->done = std::move(done);
    t->not_before = not_before;
    t->origin = origin_of(t->what.url);
    queue_of(t->what.kind).push_back(std::move(t));
  }

  // Ends a running transfer without its completion.
  void end_running(std::list<std::unique_ptr<transfer>>::iterator running) {
    transfer& t = **running;
    curl_multi_remove_handle(multi.get(), t.easy.get());
    count_out(t);
    if (t.budget_ticket != 0) budget.done(t.budget_ticket);
    active.erase(running);
  }

  void cancel(std::uint64_t owner) {
    const auto owned = [owner](const std::unique_ptr<transfer>& t) { return t->owner == owner; };
    for (auto* queue : {&queued_calls, &queued_pages, &queued_reports}) queue->remove_if(owned);
    for (auto it = active.begin(); it != active.end();) {
      const auto next = std::next(it);
      if (owned(*it)) end_running(it);
      it = next;
    }
    const std::lock_guard hold{posted_lock};
    std::erase_if(posted, [owner](const auto& work) { return work.first == owner; });
    const auto found = awaited.find(owner);
    if (found != awaited.end()) {
      awaited_total -= found->second;
      awaited.erase(found);
    }
  }

  std::list<std::unique_ptr<transfer>>& queue_of(transfer_kind kind) {
    if (kind == transfer_kind::page) return queued_pages;
    if (kind == transfer_kind::report) return queued_reports;
    return queued_calls;
  }

  static std::size_t on_body(char* data, std::size_t, std::size_t size, void* user) noexcept {
    auto* t = static_cast<transfer*>(user);
    t->last_byte = clock::now();
    try {
      // A redirect's body is not the answer; only the final response's body goes to the sink.
      long status = 0;
      curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &status);
      if (status >= 300 && status < 400) return size;
      // An error answer is kept apart, and only its start: it may be a large page of HTML.
      if (status < 200 || status >= 300) {
        t->error_bytes += size;
        if (t->error_bytes > max_error_body_read) {
          t->too_large = true;
          return 0;
        }
        const std::size_t room =
            max_error_body_kept - std::min(max_error_body_kept, t->got.error_body.size());
        t->got.error_body.append(data, std::min(room, size));
        return size;
      }
      if (t->got.bytes + size > t->what.max_body) {
        t->too_large = true;
        return 0;
      }
      if (!t->what.sink->write(data, size)) return 0;
      t->got.bytes += size;
      if (t->window != nullptr) t->window->received(size);
      return size;
    } catch (...) {
      return 0;  // the sink keeps what went wrong; the pipeline asks it
    }
  }

  static std::size_t on_header(char* data, std::size_t, std::size_t size, void* user) noexcept {
    auto* t = static_cast<transfer*>(user);
    t->last_byte = clock::now();
    try {
      t->header_bytes += size;
      if (t->header_bytes > max_header_bytes) {
        t->headers_too_large = true;
        return 0;
      }
      const std::string_view line{data, size};
      if (line.starts_with("HTTP/")) {
        // A new response (after a redirect or 100 Continue) starts its own header set and body.
        t->got.headers.clear();
        t->got.error_body.clear();
        if (t->got.bytes != 0) {
          t->got.bytes = 0;
          t->what.sink->reset();
        }
        return size;
      }
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return size;
      const auto kept = std::find_if(kept_headers.begin(), kept_headers.end(),
                                     [name = line.substr(0, colon)](std::string_view known) {
                                       return same_letters(name, known);
                                     });
      if (kept != kept_headers.end())
        t->got.headers[std::string{*kept}] = trim(line.substr(colon + 1));
      return size;
    } catch (...) {
      return 0;
    }
  }

  // curl's low-speed check averages over several seconds, so an answer that stops after its
  // first bytes would linger well past stall_timeout; this drops it on time. So is one that
  // brings fewer than least_bytes_per_second over a whole stall_timeout.
  static int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t,
                         curl_off_t) noexcept {
    auto* t = static_cast<transfer*>(user);
    if (t->last_byte == clock::time_point{}) return 0;
    const auto now = clock::now();
    if (now - t->last_byte >= t->stall_limit) {
      t->stalled = true;
      return 1;
    }
    // The wait for the body's first byte is the stall rule's alone. A redirect's answer counts
    // its bytes from none again: its stretch starts over with it.
    if (received <= 0) return 0;
    if (t->stretch_start == clock::time_point{} || received < t->stretch_bytes) {
      t->stretch_start = now;
      t->stretch_bytes = received;
    } else if (now - t->stretch_start >= t->stall_limit) {
      if (received - t->stretch_bytes < least_bytes_per_second * t->stall_limit.count()) {
        t->stalled = t->trickled = true;
        return 1;
      }
      t->stretch_start = now;
      t->stretch_bytes = received;
    }
    return 0;
  }

  // Only the API's own calls, to the API's own address, carry the account's token.
  bool carries_token(const transfer& t) const {
    const bool api = t.what.kind == transfer_kind::api || t.what.kind == transfer_kind::at_home;
    return api && t.what.url.starts_with(settings.api_url + "/");
  }

  void start(std::unique_ptr<transfer> t, const std::string& token = {}) {
    if (!spare.empty()) {
      t->easy = std::move(spare.back());
      spare.pop_back();
      curl_easy_reset(t->easy.get());
    } else {
      t->easy = make_easy();
    }
    CURL* e = t->easy.get();
    const bool api = t->what.kind == transfer_kind::api || t->what.kind == transfer_kind::at_home;
    curl_easy_setopt(e, CURLOPT_URL, t->what.url.c_str());
    curl_easy_setopt(e, CURLOPT_SHARE, tls_sessions.get());
    if (waits_to_share(*t)) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, max_redirects);
    // No credentials ever leave this program: a user name and password in a redirect's address
    // would otherwise go out as Basic authentication.
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<unsigned long>(CURLAUTH_NONE));
    curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connect_timeout.count() * 1000));
    // No byte for stall_timeout seconds, in the body or before it: drop and let the caller retry.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stall_timeout.count()));
    t->stall_limit = settings.stall_timeout;
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
    if (t->what.total_timeout.count() > 0) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t->what.total_timeout.count()));
    }
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t->what.max_body));
    // The API's JSON comes compressed when asked. Images are compressed already, so the rest ask
    // for them as they are; but a node or proxy that compresses everything regardless is
    // decoded too, where left alone its bytes would fail every check of the page for ever.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, api ? "" : "identity");
    if (t->what.as_sent) curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    if (!settings.proxy.empty()) curl_easy_setopt(e, CURLOPT_PROXY, settings.proxy.c_str());
    if (!settings.ca_file.empty()) {
      // libcurl loads no bundle of its own: the shared store holds the system's anchors too.
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, use_trust_store);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, trust.get());
    }
    if (!token.empty()) {
      // libcurl drops a header it did not make on a redirect to another host, so the token never
      // follows one away from the API.
      t->headers.append("Authorization: Bearer " + token);
    }
    if (!t->what.post_body.empty()) {
      t->headers.append("Content-Type: " + (t->what.content_type.empty()
                                                ? std::string{"application/json"}
                                                : t->what.content_type));
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t->what.post_body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->what.post_body.data());
    }
    if (t->headers.get() == nullptr) {
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, plain_headers.get());
    } else {
      t->headers.append(accept_header);
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers.get());
    }
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_text.data());
    t->started = clock::now();
    if (t->what.kind == transfer_kind::page) {
      t->window = &window;
      t->delivered_then = window.delivered();
    }
    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
      throw error(error_category::other, "cannot start a transfer for " + t->what.url);
    }
    count_in(*t);
    active.push_back(std::move(t));
    // A finished handle leads straight back to its place in the list.
    active.back()->place = std::prev(active.end());
    curl_easy_setopt(e, CURLOPT_PRIVATE, active.back().get());
  }

  // Starts whatever may start now; returns when the next queued transfer may start.
  clock::time_point start_ready() {
    const auto now = clock::now();
    held = {};
    held.retry_at = clock::time_point::max();
    others_next = clock::time_point::max();
    others_why.clear();
    clock::time_point next = start_calls(now);
    next = std::min(next, start_pages(now));
    return std::min(next, start_reports(now));
  }

  // API and at-home calls: few at a time (the look-ahead bounds them), each asks the budget.
  clock::time_point start_calls(clock::time_point now) {
    clock::time_point next = clock::time_point::max();
    for (auto it = queued_calls.begin(); it != queued_calls.end();) {
      transfer& t = **it;
      if (t.not_before > now) {
        next = std::min(next, t.not_before);
        later(t);
        ++it;
        continue;
      }
      if (t.what.kind == transfer_kind::auth) {
        if (auth_next > now) {
          next = std::min(next, auth_next);
          others_next = std::min(others_next, auth_next);
          ++it;
          continue;
        }
        auth_next = now + auth_call_spacing;
        auto owned = std::move(*it);
        it = queued_calls.erase(it);
        start(std::move(owned));
        continue;
      }
      std::string token;
      if (credentials != nullptr && carries_token(t)) {
        clock::time_point again = now;
        auto current = credentials->token(now, again);
        if (!current) {
          again = std::max(again, now);
          next = std::min(next, again);
          others_next = std::min(others_next, again);
          ++it;
          continue;
        }
        token = std::move(*current);
        if (!token.empty()) t.got.token_serial = credentials->token_serial();
      }
      const bool api = t.what.kind == transfer_kind::api;
      budget_grant& last = api ? api_refused : at_home_refused;
      if (last.retry_at <= now) {
        const budget_grant grant = budget.try_start(api ? budget_kind::api : budget_kind::at_home);
        if (!api && on_budget) on_budget(budget.outlook());
        if (grant.granted()) {
          t.budget_ticket = grant.ticket;
          auto owned = std::move(*it);
          it = queued_calls.erase(it);
          start(std::move(owned), token);
          continue;
        }
        last = grant;
      }
      next = std::min(next, last.retry_at);
      if (last.retry_at < held.retry_at) held = last;
      ++it;
    }
    return next;
  }

  // Pages: started in order while a place is free; the walk ends once every place is taken, so
  // its cost is the transfers started, plus those waiting out a backoff, plus (only while servers
  // that multiplex and servers that do not are both in use) pages to a server at its own limit.
  clock::time_point start_pages(clock::time_point now) {
    clock::time_point next = clock::time_point::max();
    const std::size_t places = page_places();
    for (auto it = queued_pages.begin(); it != queued_pages.end() && active_pages < places;) {
      transfer& t = **it;
      if (t.not_before > now) {
        next = std::min(next, t.not_before);
        later(t);
        ++it;
        continue;
      }
      const server& host = servers[t.origin];
      if (host.active >= host_places(host)) {
        ++it;
        continue;
      }
      auto owned = std::move(*it);
      it = queued_pages.erase(it);
      start(std::move(owned));
    }
    return next;
  }

  // Reports: a few at a time, in order; they never wait for the budget.
  clock::time_point start_reports(clock::time_point now) {
    clock::time_point next = clock::time_point::max();
    for (auto it = queued_reports.begin();
         it != queued_reports.end() && active_reports < report_cap;) {
      if ((*it)->not_before > now) {
        next = std::min(next, (*it)->not_before);
        ++it;
        continue;
      }
      auto owned = std::move(*it);
      it = queued_reports.erase(it);
      start(std::move(owned));
    }
    return next;
  }

  // What a finished transfer tells of its server and the line: whether the server multiplexes,
  // and for a page, the rate and round trip the flight window is measured from.
  void learn_from(const transfer& t, CURL* e, CURLcode code, clock::time_point now) {
    if (code != CURLE_OK) return;
    long version = 0;
    curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
    servers[t.origin].answered = true;
    if (version >= CURL_HTTP_VERSION_2_0) learn_multiplexing(t.origin);
    if (t.what.kind != transfer_kind::page || t.got.status < 200 || t.got.status >= 300) return;
    curl_off_t sent = 0, first_byte = 0;
    curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &sent);
    curl_easy_getinfo(e, CURLINFO_STARTTRANSFER_TIME_T, &first_byte);
    window.finished(now, t.started, t.delivered_then, t.got.bytes,
                    std::chrono::microseconds(std::max<curl_off_t>(0, first_byte - sent)));
  }

  // A queued transfer waits for its not_before: the earliest of them, and why, is what the run
  // waits for when nothing else moves.
  void later(const transfer& t) {
    if (t.not_before >= others_next) return;
    others_next = t.not_before;
    others_why = t.what.why_later.empty() ? retry_pause_words : t.what.why_later;
  }

  std::string why_held(const budget_grant& grant) const {
    const auto number = [](double value) {
      std::ostringstream out;
      out << value;
      return out.str();
    };
    std::string why;
    switch (grant.reason) {
      case wait_reason::at_home_window:
        why = "the service allows " + number(settings.at_home_rate) + " chapter look-ups " +
              (settings.at_home_window == std::chrono::minutes(1)
                   ? std::string{"a minute"}
                   : "every " + std::to_string(settings.at_home_window.count()) + " s");
        break;
      case wait_reason::api_window:
        why = "the service allows " + number(settings.api_rate) + " requests a second";
        break;
      case wait_reason::budget_busy:
        why = "another comicfetch run is updating the shared rate budget";
        break;
      case wait_reason::server_wait:
        // This run's own hold says what the service said; another run's is known only as a wait.
        if (!own_hold_why.empty() && own_hold + same_hold_within >= grant.retry_at) {
          return own_hold_why;
        }
        why = "the service asked comicfetch to wait before asking again";
        break;
      case wait_reason::none:
        why = "the service asked comicfetch to wait before asking again";
        break;
    }
    return grant.shared ? why + " (shared with other comicfetch runs)" : why;
  }

  // Tells the hook when nothing moves but a wait (for the budget, a server's time, a retry), so
  // a person sees what for.
  // Also counts the time the run stands still for the budget or a server's time (not for a
  // retry's own pause, which is part of trying the network).
  void report_wait() {
    const auto now = clock::now();
    const bool busy = std::any_of(active.begin(), active.end(), [](const auto& t) {
      return t->what.kind != transfer_kind::report;
    });
    const auto until = std::min(held.retry_at, others_next);
    const bool held_now =
        !busy && held.retry_at != clock::time_point::max() && held.retry_at <= others_next;
    if (held_now && !held_from) held_from = now;
    if (!held_now && held_from) {
      held_total += now - *held_from;
      held_from.reset();
    }
    if (!on_wait) return;
    std::chrono::seconds left{0};
    std::string why;
    if (!busy && until != clock::time_point::max()) {
      left = std::chrono::ceil<std::chrono::seconds>(until - now);
      why = held.retry_at <= others_next ? why_held(held) : others_why;
    }
    tell_wait(left, std::move(why));
  }

  // Every wait reaches the hook here: once when it starts, again as its time left changes, and
  // (0 s, "") once it is over. Waits shorter than shortest_wait_shown are the ordinary pace.
  void tell_wait(std::chrono::seconds left, std::string why) {
    if (!on_wait) return;
    if (left.count() > 0 && (wait_shown.count() > 0 || left >= shortest_wait_shown)) {
      if (left == wait_shown && why == wait_why) return;
      wait_shown = left;
      wait_why = std::move(why);
      on_wait(wait_shown, wait_why);
    } else if (wait_shown.count() > 0) {
      wait_shown = std::chrono::seconds(0);
      wait_why.clear();
      on_wait(wait_shown, wait_why);
    }
  }

  // Collects finished transfers; their completions run after the handle is back in the spare list.
  void finish_done() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* e = message->easy_handle;
      long redirects = 0;
      curl_easy_getinfo(e, CURLINFO_REDIRECT_COUNT, &redirects);
      // libcurl refuses an answer that is no HTTP (HTTP/0.9, a status line that makes no sense)
      // as an unsupported protocol, as it does a redirect to one; without a redirect it is the
      // answer that was damaged on its way.
      const CURLcode code = message->data.result == CURLE_UNSUPPORTED_PROTOCOL && redirects == 0
                                ? CURLE_WEIRD_SERVER_REPLY
                                : message->data.result;
      transfer* running = nullptr;
      curl_easy_getinfo(e, CURLINFO_PRIVATE, &running);
      if (running == nullptr) continue;
      std::unique_ptr<transfer> t = std::move(*running->place);
      active.erase(t->place);
      count_out(*t);
      curl_multi_remove_handle(multi.get(), e);
      if (t->budget_ticket != 0) budget.done(t->budget_ticket);
      // A body cut off at max_body is refused like a Content-Length above it. Headers past
      // their bound are a damaged answer (a broken proxy's), asked again; neither is a write of
      // ours that failed.
      const bool too_large = t->too_large && code == CURLE_WRITE_ERROR;
      const bool headers_too_large = t->headers_too_large && code == CURLE_WRITE_ERROR;
      const bool stalled = t->stalled && code == CURLE_ABORTED_BY_CALLBACK;
      t->got.failure = kind_of(too_large           ? CURLE_FILESIZE_EXCEEDED
                               : headers_too_large ? CURLE_WEIRD_SERVER_REPLY
                               : stalled           ? CURLE_OPERATION_TIMEDOUT
                                                   : code);
      if (headers_too_large) {
        t->got.failure_text =
            "the answer's headers are larger than " + std::to_string(max_header_bytes) + " bytes";
      } else if (too_large) {
        t->got.failure_text =
            "the answer is larger than " + std::to_string(t->what.max_body) + " bytes";
      } else if (stalled && t->trickled) {
        t->got.failure_text = "the answer trickles: fewer than " +
                              std::to_string(least_bytes_per_second * t->stall_limit.count()) +
                              " bytes in " +
                              counted(static_cast<std::size_t>(t->stall_limit.count()), "second");
      } else if (stalled) {
        t->got.failure_text = "the answer stopped: no byte for " +
                              counted(static_cast<std::size_t>(t->stall_limit.count()), "second");
      } else if (code != CURLE_OK) {
        t->got.failure_text = explain_transport_failure(
            code,
            t->error_text[0] != '\0' ? std::string{t->error_text.data()} : curl_easy_strerror(code),
            settings);
      }
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t->got.status);
      t->got.coding_refused = code == CURLE_BAD_CONTENT_ENCODING;
      curl_off_t sent_after = 0;
      curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &sent_after);
      t->got.request_sent = sent_after > 0;
      curl_off_t wire_bytes = 0;
      curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &wire_bytes);
      t->got.wire_bytes = static_cast<std::uint64_t>(std::max<curl_off_t>(wire_bytes, 0));
      const auto now = clock::now();
      t->got.duration = std::chrono::duration_cast<std::chrono::milliseconds>(now - t->started);
      t->got.ended = now;
      learn_from(*t, e, code, now);
      spare.push_back(std::move(t->easy));
      completion done = std::move(t->done);
      response got = std::move(t->got);
      t.reset();
      if (done) done(std::move(got));
    }
  }
};

engine::engine(const option& settings) : state_(std::make_unique<state>(settings)) {}
engine::~engine() = default;

void engine::submit(request what, completion done, clock::time_point not_before) {
  state_->enqueue(0, std::move(what), std::move(done), not_before);
}

void engine::run(const std::function<bool()>& finished) {
  while (!finished() && !state_->idle()) {
    // A stop is seen within longest_poll: the poll below is never longer.
    stop_point();
    if (state_->result_lost) {
      throw error(error_category::other,
                  "a result of the work on the disk was lost: out of memory; run again");
    }
    if (state_->run_posted() && finished()) break;
    state_->start_ready();
    int running = 0;
    const CURLMcode performed = curl_multi_perform(state_->multi.get(), &running);
    if (performed != CURLM_OK) {
      throw error(error_category::other,
                  std::string{"network loop failed: "} + curl_multi_strerror(performed));
    }
    state_->finish_done();
    if (finished()) break;
    // Completions may have queued transfers and freed places: start them now, or they would wait
    // for the poll (or the sleep) below, up to longest_poll with nothing on the wire.
    const auto next = state_->start_ready();
    state_->report_wait();
    auto wait = longest_poll;
    if (next != clock::time_point::max()) {
      const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(next - clock::now());
      wait = std::clamp(until + std::chrono::milliseconds(1), std::chrono::milliseconds(0),
                        longest_poll);
    }
    // With nothing running this only waits for a pace, a backoff or post(), which wakes it.
    curl_multi_poll(state_->multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

owner::owner(engine& loop) : loop_(loop), id_(++loop.state_->last_owner) {}

owner::~owner() { cancel(); }

void owner::submit(request what, engine::completion done, clock::time_point not_before) {
  if (cancelled_) return;
  loop_.state_->enqueue(id_, std::move(what), std::move(done), not_before);
}

void owner::expect_post() {
  if (cancelled_) return;
  auto& s = *loop_.state_;
  const std::lock_guard hold{s.posted_lock};
  ++s.awaited[id_];
  ++s.awaited_total;
}

void owner::post(std::function<void()> work) {
  auto& s = *loop_.state_;
  {
    const std::lock_guard hold{s.posted_lock};
    if (!s.awaited.contains(id_)) return;  // cancelled: nobody is there to run it for
    s.posted.emplace_back(id_, std::move(work));
  }
  curl_multi_wakeup(s.multi.get());
}

void owner::post_failed() noexcept {
  loop_.state_->result_lost = true;
  curl_multi_wakeup(loop_.state_->multi.get());
}

void owner::cancel() {
  cancelled_ = true;
  loop_.state_->cancel(id_);
}

response engine::perform(request what, clock::time_point not_before) {
  response got;
  bool done = false;
  // Should the loop throw, the transfer goes with `mine` and never writes to `got`.
  owner mine{*this};
  mine.submit(
      std::move(what),
      [&](response&& r) {
        got = std::move(r);
        done = true;
      },
      not_before);
  run([&] { return done; });
  return got;
}

early_transfer::early_transfer(engine& loop, request what)
    : loop_(loop), body_(what.max_body), owner_(loop) {
  what.sink = &body_;
  owner_.submit(std::move(what), [this](response&& r) {
    got_ = std::move(r);
    done_ = true;
  });
}

response& early_transfer::wait() {
  loop_.run([&] { return done_; });
  return got_;
}

void engine::hold_api_until(clock::time_point until, std::string why) {
  auto& s = *state_;
  if (until >= s.own_hold) {
    s.own_hold = until;
    s.own_hold_why = std::move(why);
  }
  s.budget.hold_until(until);
  if (s.on_budget) s.on_budget(s.budget.outlook());
}

void engine::use_credentials(api_credentials* credentials) { state_->credentials = credentials; }

void engine::on_wait(wait_hook hook) { state_->on_wait = std::move(hook); }

clock::duration engine::time_held() const {
  const auto& s = *state_;
  return s.held_total + (s.held_from ? clock::now() - *s.held_from : clock::duration{});
}

void engine::waiting_outside(std::chrono::seconds left, const std::string& why) {
  state_->tell_wait(left, why);
}

void engine::on_budget(budget_hook hook) { state_->on_budget = std::move(hook); }

std::vector<std::string> engine::take_warnings() { return state_->budget.take_warnings(); }

std::size_t engine::page_places() const { return state_->page_places(); }

void engine::abandon_reports() {
  auto& s = *state_;
  s.queued_reports.clear();
  for (auto it = s.active.begin(); it != s.active.end();) {
    const auto next = std::next(it);
    if ((*it)->what.kind == transfer_kind::report) s.end_running(it);
    it = next;
  }
}

}  // namespace comicfetch::http
