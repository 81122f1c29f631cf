// The page fetcher: a page's address on its node, the sink its bytes go to, the transfer, and the
// check's verdict on the answer, made from what the sink saw of the bytes as they came.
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
  storage::page_verdict judged;  // the bytes' digest is the sink's facts().digest
};

// The page's address: `base_url` is the node, `quality` "data" or "data-saver".
std::string page_url(std::string base_url, const std::string& quality, const std::string& hash,
                     const std::string& file);

// The verdict on an answer to the page named `file` (the service's name, which may carry its
// digest), whose body's facts are `body`: not_checked when it is no page at all (no answer, an
// error status), damaged when it is shorter than its Content-Length, else the page check's.
storage::page_verdict judge_landing(const http::response& answer, const storage::page_facts& body,
                                    const std::string& file);

class page_fetcher {
 public:
  // `pages_synced`: pages are synced when their chapter is committed (their writeback starts as
  // they come). The fetcher must go before `transfers` lets go of its sinks, none of which
  // writes or commits once the loop has stopped.
  page_fetcher(http::owner& transfers, downloader& hooks, bool pages_synced);

  // Fetches `url` into `path` (as `path`.part until it is committed), not before `not_before`
  // (waiting for `why_later`, in words). `done` hears the landing; a failure of the local disk
  // is thrown from the loop instead.
  void fetch(std::string url, std::filesystem::path path, const std::string& file,
             http::clock::time_point not_before, std::string why_later,
             std::function<void(page_landing&&)> done);

 private:
  http::owner& transfers_;
  downloader& hooks_;
  std::optional<storage::writeback_starter> writeback_;  // none when pages are not synced soon
};

}  // namespace comicfetch::download
