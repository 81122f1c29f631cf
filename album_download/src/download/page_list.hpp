// The page-list client: asks the service where a chapter's pages are (the at-home call), reads the
// answer, and rules on it with the retry policy, holding every API call when the service asks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http/engine.hpp"
#include "service/client.hpp"
#include "service/json.hpp"

namespace comicfetch::download {

struct page_list_ruling {
  enum class kind { accepted, ask_again, gave_up } what = kind::gave_up;
  service::at_home list;             // accepted
  http::clock::time_point ask_at{};  // ask_again: not before
  std::string why;                   // ask_again: what that wait is for, in words
  bool as_sent = false;              // ask_again: for the body as sent (http::request::as_sent)
  std::string failure;               // gave_up: why, for a person
};

class page_list_client {
 public:
  page_list_client(http::owner& transfers, service::client& client, int retries)
      : transfers_(transfers), client_(client), retries_(retries) {}

  using answered = std::function<void(const http::response&, const std::string& body)>;
  // Asks for the chapter's page list, not before `not_before` (waiting for `why_later`, in
  // words); `done` hears the answer and its body.
  void ask(const std::string& chapter_id, http::clock::time_point not_before, std::string why_later,
           bool as_sent, answered done);

  // The policy's word on an answer, after `attempts` earlier failed ones. `what` names the list in
  // messages ("the page list of chapter 3"). Throws error(network) when the run must stop.
  page_list_ruling rule(const http::response& answer, const std::string& body, int attempts,
                        const std::string& what);

  // From now on every call asks for nodes on port 443 (forcePort443): one on another port could
  // not be reached, as on networks that let HTTPS through on port 443 alone.
  void ask_for_port_443() { port_443_ = true; }
  bool asks_for_port_443() const { return port_443_; }

 private:
  http::owner& transfers_;
  service::client& client_;
  int retries_;
  bool port_443_ = false;
};

// One chapter's page list asked before the plan is made, while the rest of a long chapter list
// comes: the pipeline takes its answer in place of its own first call for that chapter. If the
// plan fetches another chapter first or chooses another release, nobody takes it, and it has cost
// that one call (within the budget like any other).
class early_page_list {
 public:
  early_page_list(http::engine& loop, service::client& client, std::string chapter_id);
  early_page_list(const early_page_list&) = delete;
  early_page_list& operator=(const early_page_list&) = delete;

  const std::string& chapter_id() const { return chapter_id_; }
  // Not taken yet: the first take() has it.
  bool untaken() const { return !taken_; }
  // `done` hears the answer once it is in: posted through `through` when it already is (never
  // from inside this call), or called from its own completion. Once only.
  void take(http::owner& through, page_list_client::answered done);
  // Drops a `done` still waiting for the answer: for a taker that goes before it.
  void forget() { waiting_ = nullptr; }

 private:
  std::string chapter_id_;
  http::memory_sink body_{service::max_json_body};
  http::response got_;
  bool done_ = false;
  bool taken_ = false;
  page_list_client::answered waiting_;
  http::owner owner_;  // declared last, so it goes first: no completion reaches the members above
};

}  // namespace comicfetch::download
