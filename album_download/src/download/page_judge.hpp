// What becomes of a page whose answer is in: the check's verdict, the rule for a digest in the name
// that the bytes do not match, and the retry policy's call. No I/O: the pipeline acts on it.
#pragma once

#include <string>

#include "http/engine.hpp"
#include "http/retry_policy.hpp"
#include "storage/page_check.hpp"

namespace comicfetch::download {

// Larger than any real page; a body past this is refused.
inline constexpr std::size_t max_page_size = 64 * 1024 * 1024;

// What the judge remembers of a page between its fetches.
struct page_record {
  int attempts = 0;          // failed attempts so far
  std::string first_digest;  // of an earlier fetch whose digest did not match the name
};

struct page_ruling {
  bool good = false;  // the bytes are the page (what the node is told)
  http::decision decision;
  std::string reason;  // why it was not accepted, for a person; empty when accepted
};

// `judged` is the check's verdict on the bytes (not_checked when there were none to check) and
// `digest` their SHA-256. Updates `record.first_digest`; the caller counts the attempt.
page_ruling judge_answer(const http::response& answer, storage::page_verdict judged,
                         const std::string& digest, page_record& record, int retries);

}  // namespace comicfetch::download
