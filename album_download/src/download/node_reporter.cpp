#include "download/node_reporter.hpp"

#include <nlohmann/json.hpp>

#include <memory>

namespace comicfetch::download {
namespace {

// A slow endpoint is given up on quickly, its answer never kept.
constexpr auto report_timeout = std::chrono::seconds(10);
constexpr std::size_t most_report_answer = 64 * 1024;

}  // namespace

void node_reporter::report(const std::string& base_url, const std::string& page_url,
                           const http::response& answer, bool success) {
  // Only nodes of the image network want reports; the service's own hosts do not.
  if (url_.empty() || base_url.find("mangadex.org") != std::string::npos) return;
  const nlohmann::json body = {{"url", page_url},
                               {"success", success},
                               {"cached", answer.header("x-cache").starts_with("HIT")},
                               {"bytes", answer.status > 0 ? answer.bytes : 0},
                               {"duration", answer.duration.count()}};
  auto sink = std::make_shared<http::memory_sink>(most_report_answer);
  http::request request;
  request.kind = http::transfer_kind::report;
  request.url = url_;
  request.post_body = body.dump();
  request.max_body = most_report_answer;
  request.sink = sink.get();
  request.total_timeout = report_timeout;
  // Its answer does not matter; a failed report is simply dropped. The completion owns the sink.
  transfers_.submit(std::move(request), [sink](http::response&&) {});
}

}  // namespace comicfetch::download
