// A chapter's steps on the disk, in the pipeline's terms, over the disk stage: its folder made
// ready (with the pages an earlier run saved), a received page read back and judged, the whole
// chapter committed with its manifest and ComicInfo. A failing disk stops the run: every failure
// here is thrown on the loop's thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "download/chapter_jobs.hpp"
#include "download/disk_stage.hpp"
#include "download/page_fetcher.hpp"
#include "service/model.hpp"

namespace comicfetch::download {

class chapter_disk {
 public:
  // `chapters_in_series` goes into ComicInfo (0: not known).
  chapter_disk(http::owner& results, const option& settings, const service::manga& manga,
               int chapters_in_series);

  using found_pages = std::vector<std::optional<storage::page_entry>>;
  // Makes the chapter's folder ready; `done` hears, for each of its pages, the one an earlier
  // run saved, when it passes the checks (none when the chapter's upload changed meanwhile).
  void prepare(chapter_job& job, std::function<void(const found_pages&)> done);
  // Reads page `index` back while it is in the page cache and judges it against the digest in
  // its name.
  void check(const chapter_job& job, std::size_t index, std::shared_ptr<page_landing> landed,
             std::function<void(storage::page_verdict, const std::string& digest)> done);
  // Makes the whole chapter durable; `done` hears once it is.
  void commit(const chapter_job& job, std::function<void()> done);

 private:
  const option& settings_;
  const service::manga& manga_;
  int chapters_in_series_;
  disk_stage disk_;
};

}  // namespace comicfetch::download
