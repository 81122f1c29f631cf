// The page fetcher: a page's address on its node, the sink its bytes go to, the transfer, and the
// checks an answer gets before its bytes are read back (a body shorter than its Content-Length, a
// body with no byte, an answer that is no page at all).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "comicfetch/comicfetch.hpp"
#include "http/engine.hpp"
#include "storage/page_check.hpp"
#include "storage/page_sink.hpp"

namespace comicfetch::download {

// One page's answer as it landed.
struct page_landing {
  std::shared_ptr<storage::page_sink> sink;
  std::string url;
  http::response answer;
  // Set when the answer is judged already and there is nothing to read back.
  std::optional<storage::page_verdict> judged;
};

// The page's address: `base_url` is the node, `quality` "data" or "data-saver".
std::string page_url(std::string base_url, const std::string& quality, const std::string& hash,
                     const std::string& file);

// The port `url` names, when it names one other than 443.
std::optional<std::string> port_other_than_443(std::string_view url);

// The port `url` names when it names one other than 443, and the transfer never reached its
// server: a network that lets HTTPS through on port 443 alone blocks such a node (nullopt
// otherwise).
std::optional<std::string> blocked_port(const http::response& answer, std::string_view url);

// Judges what can be judged without reading the page back; nullopt when its bytes must be read.
std::optional<storage::page_verdict> judge_before_reading(const http::response& answer,
                                                          std::uint64_t received,
                                                          const std::string& file);

class page_fetcher {
 public:
  page_fetcher(http::owner& transfers, downloader& hooks) : transfers_(transfers), hooks_(hooks) {}

  // Fetches `url` into `path` (as `path`.part until it is committed), not before `not_before`
  // (waiting for `why_later`, in words). `done` hears the landing; a failure of the local disk
  // is thrown from the loop instead.
  // `as_sent`: the body as sent (http::request::as_sent).
  void fetch(std::string url, std::filesystem::path path, const std::string& file,
             http::clock::time_point not_before, std::string why_later, bool as_sent,
             std::function<void(page_landing&&)> done);

 private:
  http::owner& transfers_;
  downloader& hooks_;
  // Shared by the run's pages, and kept alive by each while it holds bytes.
  std::shared_ptr<storage::held_pages> held_ =
      std::make_shared<storage::held_pages>(storage::held_pages_cap, storage::grown_rooms_cap);
};

}  // namespace comicfetch::download
