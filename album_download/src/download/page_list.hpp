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
           answered done);

  // The policy's word on an answer, after `attempts` earlier failed ones. `what` names the list in
  // messages ("the page list of chapter 3"). Throws error(network) when the run must stop.
  page_list_ruling rule(const http::response& answer, const std::string& body, int attempts,
                        const std::string& what);

 private:
  http::owner& transfers_;
  service::client& client_;
  int retries_;
};

}  // namespace comicfetch::download
