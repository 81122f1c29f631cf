#include "download/chapter_jobs.hpp"

#include <algorithm>

#include "option.hpp"
#include "storage/chapter_places.hpp"
#include "text/quote.hpp"

namespace comicfetch::download {

std::string chapter_name(const chapter_info& info) {
  if (!info.number.empty()) return "chapter " + quote_for_message(info.number, 40);
  return "the oneshot " + quote_for_message(info.title.empty() ? info.id : info.title, 60);
}

chapter_jobs::chapter_jobs(const std::vector<plan::planned_chapter>& chapters,
                           const option& settings, const std::filesystem::path& title_folder,
                           downloader& hooks)
    : hooks_(hooks) {
  jobs_.reserve(chapters.size());
  for (const auto& planned : chapters) {
    chapter_job job;
    job.planned = &planned;
    job.info = plan::info_of(planned);
    job.folder = storage::receiving_folder(settings, title_folder, planned.folder).string();
    if (!builds_books(settings) && settings.format == storage_format::cbz) {
      job.archive = title_folder / (planned.folder + ".cbz");
    }
    jobs_.push_back(std::move(job));
  }
}

void chapter_jobs::fail(chapter_job& job, const std::string& reason) {
  if (job.at == stage::finished || job.at == stage::committing) return;
  job.at = stage::finished;
  ++finished_;
  // Before its page list came, only the feed says how many pages it has.
  const int known =
      job.state.known() ? static_cast<int>(job.state.pages().size()) : job.planned->chapter.pages;
  outcome_.failed.push_back({job.info, std::max(0, known - job.state.done()), reason});
  hooks_.chapter_done(job.info, false);
}

void chapter_jobs::committed(chapter_job& job) {
  job.at = stage::finished;
  ++finished_;
  ++outcome_.chapters_saved;
  // Nothing refers to a complete chapter's pages again; long albums keep memory flat.
  job.state.release();
  std::string{}.swap(job.base_url);  // assigning `{}` would keep its buffer
  hooks_.chapter_done(job.info, true);
}

void chapter_jobs::page_saved(std::uint64_t bytes) {
  ++outcome_.pages_saved;
  outcome_.bytes_saved += bytes;
}

void chapter_jobs::pages_dropped(int pages, std::uint64_t bytes) {
  outcome_.pages_saved -= pages;
  outcome_.bytes_saved -= bytes;
}

pipeline_outcome chapter_jobs::end(const std::string& reason) {
  for (auto& job : jobs_) {
    if (job.at != stage::finished) fail(job, reason);
  }
  return std::move(outcome_);
}

}  // namespace comicfetch::download
