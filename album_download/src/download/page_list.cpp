#include "download/page_list.hpp"

#include <utility>

#include "http/retry_policy.hpp"

namespace comicfetch::download {

void page_list_client::ask(const std::string& chapter_id, http::clock::time_point not_before,
                           std::string why_later, bool as_sent, answered done) {
  auto body = std::make_shared<http::memory_sink>(service::max_json_body);
  http::request request;
  request.kind = http::transfer_kind::at_home;
  request.url = client_.at_home_url(chapter_id, port_443_);
  request.max_body = service::max_json_body;
  request.sink = body.get();
  request.why_later = std::move(why_later);
  request.as_sent = as_sent;
  transfers_.submit(
      std::move(request),
      [body, done = std::move(done)](http::response&& answer) { done(answer, body->body()); },
      not_before);
}

early_page_list::early_page_list(http::engine& loop, service::client& client,
                                 std::string chapter_id)
    : chapter_id_(std::move(chapter_id)), owner_(loop) {
  http::request request;
  request.kind = http::transfer_kind::at_home;
  request.url = client.at_home_url(chapter_id_);
  request.max_body = service::max_json_body;
  request.sink = &body_;
  owner_.submit(std::move(request), [this](http::response&& answer) {
    got_ = std::move(answer);
    done_ = true;
    if (waiting_) std::exchange(waiting_, nullptr)(got_, body_.body());
  });
}

void early_page_list::take(http::owner& through, page_list_client::answered done) {
  taken_ = true;
  if (!done_) {
    waiting_ = std::move(done);
    return;
  }
  through.expect_post();
  through.post([this, done = std::move(done)] { done(got_, body_.body()); });
}

page_list_ruling page_list_client::rule(const http::response& answer, const std::string& body,
                                        int attempts, const std::string& what) {
  page_list_ruling ruling;
  if (client_.guest()) {
    if (auto refused = service::guest_refusal(answer, body, what)) {
      throw error(error_category::network, *refused);
    }
  } else if (answer.transport_ok() && answer.status == 401 &&
             client_.token_refused(answer.token_serial)) {
    // The next call waits for a fresh token.
    ruling.what = page_list_ruling::kind::ask_again;
    ruling.ask_at = http::clock::now();
    return ruling;
  }
  auto verdict = http::body_verdict::not_checked;
  if (answer.succeeded()) {
    try {
      ruling.list = service::parse_at_home(body);
    } catch (const service::shape_error& bad) {
      verdict = http::body_verdict::damaged;
      ruling.failure = std::string{"the service's page list makes no sense: "} + bad.what();
    }
  }
  const auto decision =
      http::decide(answer, http::transfer_kind::at_home, verdict, attempts, retries_);
  if (decision.hold_api) {
    transfers_.loop().hold_api_until(http::clock::now() + decision.wait, decision.why);
  }
  switch (decision.what) {
    case http::action::accept:
      ruling.what = page_list_ruling::kind::accepted;
      return ruling;
    case http::action::stop_run:
      throw error(error_category::network,
                  service::failure_message(what, answer, decision, attempts));
    case http::action::retry:
    case http::action::retry_elsewhere:
      ruling.what = page_list_ruling::kind::ask_again;
      ruling.ask_at = http::clock::now() + decision.wait;
      ruling.why = decision.why;
      ruling.as_sent = decision.as_sent;
      return ruling;
    case http::action::give_up:
      break;
  }
  ruling.what = page_list_ruling::kind::gave_up;
  if (ruling.failure.empty()) {
    ruling.failure = answer.transport_ok() && answer.status == 404
                         ? "the service has no pages for this chapter (" +
                               service::describe_failure(answer) + ")"
                         : "cannot get the page list: " + service::describe_failure(answer);
  }
  if (attempts > 0) ruling.failure += " (after " + std::to_string(attempts + 1) + " attempts)";
  if (verdict == http::body_verdict::damaged) ruling.failure += service::web_page_advice(answer);
  return ruling;
}

}  // namespace comicfetch::download
