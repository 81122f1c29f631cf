#include "download/admission.hpp"

namespace comicfetch::download {

std::vector<chapter_job*> chapter_admission::admit(std::vector<chapter_job>& jobs,
                                                   int wanted_pages) {
  while (first_open_ < next_waiting_ && jobs[first_open_].at == stage::finished) ++first_open_;
  int asking = 0;
  int pending_pages = 0;
  for (std::size_t i = first_open_; i < next_waiting_; ++i) {
    const chapter_job& job = jobs[i];
    if (job.at == stage::asking) ++asking;
    if (job.at == stage::ready || job.at == stage::preparing) pending_pages += job.state.pending();
  }
  std::vector<chapter_job*> admitted;
  while (next_waiting_ < jobs.size() && asking < most_chapters_asking &&
         (pending_pages < wanted_pages || asking == 0)) {
    chapter_job& job = jobs[next_waiting_++];
    job.at = stage::asking;
    admitted.push_back(&job);
    ++asking;
    pending_pages += job.planned->chapter.pages;
  }
  return admitted;
}

}  // namespace comicfetch::download
