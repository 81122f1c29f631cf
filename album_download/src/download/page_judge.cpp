#include "download/page_judge.hpp"

namespace comicfetch::download {
namespace {

// The name's digest may not be a SHA-256 at all: a second fetch with the same bytes settles it,
// and so does the last attempt; bytes that already differed between two fetches never do.
void settle_mismatch(page_record& record, const std::string& digest, int retries,
                     http::body_verdict& verdict, std::string& reason) {
  if (record.first_digest == digest ||
      (record.first_digest.empty() && record.attempts >= retries)) {
    verdict = http::body_verdict::good;
    reason.clear();
    return;
  }
  if (!record.first_digest.empty()) reason = "its bytes differ between two fetches";
  record.first_digest = digest;
}

}  // namespace

page_ruling judge_answer(const http::response& answer, storage::page_verdict judged,
                         const std::string& digest, page_record& record, int retries) {
  auto verdict = judged.verdict;
  std::string check_failure = std::move(judged.reason);
  if (verdict == http::body_verdict::digest_mismatch) {
    settle_mismatch(record, digest, retries, verdict, check_failure);
  }
  page_ruling ruling;
  ruling.good = verdict == http::body_verdict::good;
  ruling.decision =
      http::decide(answer, http::transfer_kind::page, verdict, record.attempts, retries);
  if (ruling.decision.what == http::action::accept) return ruling;
  ruling.reason = !check_failure.empty() ? check_failure
                  : !answer.transport_ok()
                      ? answer.failure_text
                      : "the image server answered " + std::to_string(answer.status);
  if (answer.failure == http::failure_kind::too_large) {
    ruling.reason = "the page is larger than " + std::to_string(max_page_size / (1024 * 1024)) +
                    " MiB, more than any image";
  }
  return ruling;
}

}  // namespace comicfetch::download
