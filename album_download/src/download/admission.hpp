// Chapter admission: which waiting chapters have their page lists asked for now. Enough pages are
// kept lined up to hide an at-home round trip (the look-ahead), with few chapters asking at once,
// and chapters are admitted in reading order.
#pragma once

#include <cstddef>
#include <vector>

#include "download/chapter_jobs.hpp"

namespace comicfetch::download {

// Page lists asked for at once: enough to hide an at-home round trip behind the pages in flight,
// few enough that the at-home budget goes to the chapters next in line.
inline constexpr int most_chapters_asking = 4;

class chapter_admission {
 public:
  // The chapters to ask for now, in reading order, each moved to stage::asking: while fewer than
  // `wanted_pages` pages are pending and fewer than most_chapters_asking ask, and always one when
  // none asks (a chapter of many pages never stalls the next).
  std::vector<chapter_job*> admit(std::vector<chapter_job>& jobs, int wanted_pages);

 private:
  // Only chapters between the first unfinished one and the next waiting one can be asking or
  // ready: a long album costs no scan of the chapters already done.
  std::size_t first_open_ = 0;
  std::size_t next_waiting_ = 0;
};

}  // namespace comicfetch::download
