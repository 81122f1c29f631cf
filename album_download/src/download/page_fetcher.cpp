#include "download/page_fetcher.hpp"

#include <string_view>

#include "download/page_judge.hpp"
#include "storage/names.hpp"
#include "text/quote.hpp"

namespace comicfetch::download {

std::string page_url(std::string base_url, const std::string& quality, const std::string& hash,
                     const std::string& file) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  const std::string_view folder = quality == "data-saver" ? "/data-saver/" : "/data/";
  // Grown once, not once for each part joined.
  base_url.reserve(base_url.size() + folder.size() + hash.size() + 1 + file.size());
  base_url += folder;
  base_url += hash;
  base_url += '/';
  base_url += file;
  return base_url;
}

std::optional<std::string> port_other_than_443(std::string_view url) {
  const std::string origin = http::origin_of(url);
  const auto scheme_end = origin.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  const std::string_view host = std::string_view{origin}.substr(scheme_end + 3);
  const auto colon = host.rfind(':');
  // No port, or the colon of an IPv6 address ("[::1]"): the scheme's own port.
  if (colon == std::string_view::npos || host.find(']', colon) != std::string_view::npos) {
    return std::nullopt;
  }
  const auto port = host.substr(colon + 1);
  if (port.empty() || port == "443" ||
      port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string{port};
}

std::optional<std::string> blocked_port(const http::response& answer, std::string_view url) {
  if (answer.transport_ok() || answer.request_sent) return std::nullopt;
  if (answer.failure != http::failure_kind::connect &&
      answer.failure != http::failure_kind::timeout) {
    return std::nullopt;
  }
  return port_other_than_443(url);
}

std::optional<storage::page_verdict> judge_before_reading(const http::response& answer,
                                                          std::uint64_t received,
                                                          const std::string& file) {
  if (!answer.transport_ok() || answer.status < 200 || answer.status >= 300) {
    return storage::page_verdict{http::body_verdict::not_checked, {}};
  }
  // Content-Length counts the bytes as sent: a node or proxy that compressed the page regardless
  // sends fewer than the page holds.
  const std::string length = answer.header("content-length");
  if (!length.empty() && length != std::to_string(answer.wire_bytes)) {
    return storage::page_verdict{http::body_verdict::damaged,
                                 "the image server sent " + std::to_string(answer.wire_bytes) +
                                     " of " + quote_for_message(length, 20) + " bytes"};
  }
  if (received == 0) {
    // No byte came, so there is nothing to check: judged here, it is an empty page.
    return storage::judge_page({}, {}, 0, {}, storage::digest_in_file_name(file));
  }
  return std::nullopt;
}

void page_fetcher::fetch(std::string url, std::filesystem::path path, const std::string& file,
                         http::clock::time_point not_before, std::string why_later, bool as_sent,
                         std::function<void(page_landing&&)> done) {
  auto sink = std::make_shared<storage::page_sink>(std::move(path), hooks_, held_);
  http::request request;
  request.kind = http::transfer_kind::page;
  request.url = url;
  request.max_body = max_page_size;
  request.sink = sink.get();
  request.why_later = std::move(why_later);
  request.as_sent = as_sent;
  transfers_.submit(
      std::move(request),
      [sink, url = std::move(url), file, done = std::move(done)](http::response&& answer) {
        if (!sink->finish() || sink->failure()) {
          sink->discard();
          std::rethrow_exception(sink->failure());  // the local disk failed: nothing can be saved
        }
        auto judged = judge_before_reading(answer, sink->size(), file);
        done({sink, url, std::move(answer), std::move(judged)});
      },
      not_before);
}

}  // namespace comicfetch::download
