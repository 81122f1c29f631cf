#include "download/chapter_disk.hpp"

#include "option.hpp"
#include "storage/chapter_places.hpp"
#include "storage/comic_info.hpp"
#include "storage/names.hpp"

namespace comicfetch::download {

chapter_disk::chapter_disk(http::owner& results, const option& settings,
                           const service::manga& manga, int chapters_in_series)
    : settings_(settings),
      manga_(manga),
      chapters_in_series_(chapters_in_series),
      disk_(results, storage::pages_synced_where_received(settings)) {}

void chapter_disk::prepare(chapter_job& job, std::function<void(const found_pages&)> done) {
  std::vector<page_place> places;
  const auto& pages = job.state.pages();
  places.reserve(pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    places.push_back({storage::page_file_name(static_cast<int>(i) + 1, pages[i].file),
                      storage::digest_in_file_name(pages[i].file)});
  }
  const int upload = job.state.upload();
  disk_.prepare(job.folder, {job.info.id, settings_.quality}, std::move(places),
                [&job, upload, done = std::move(done)](prepared_folder&& prepared) {
                  // The disk failed: nothing can be saved.
                  if (prepared.failure) std::rethrow_exception(prepared.failure);
                  // Pages found under the names of an upload since replaced are not its pages.
                  if (upload != job.state.upload()) prepared.found.clear();
                  done(prepared.found);
                });
}

void chapter_disk::check(const chapter_job& job, std::size_t index,
                         std::shared_ptr<page_landing> landed,
                         std::function<void(storage::page_verdict, const std::string&)> done) {
  const std::string digest = storage::digest_in_file_name(job.state.pages()[index].file);
  disk_.check(landed->sink, digest, [landed, done = std::move(done)](checked_page&& checked) {
    if (checked.failure) {
      landed->sink->discard();
      // The local disk failed: nothing more can be saved.
      std::rethrow_exception(checked.failure);
    }
    done(std::move(checked.judged), checked.digest);
  });
}

void chapter_disk::commit(const chapter_job& job, std::function<void()> done) {
  storage::chapter_commit chapter{
      job.folder,
      job.archive,
      {manga_.id, job.planned->chapter, settings_.quality, job.state.entries()},
      storage::comic_info_xml({manga_, job.planned->chapter, job.state.entries(),
                               chapters_in_series_, "https://mangadex.org/chapter/" + job.info.id}),
      storage::pages_synced_where_received(settings_)};
  disk_.commit(std::move(chapter), [done = std::move(done)](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);  // the disk failed: nothing more can be saved
    done();
  });
}

}  // namespace comicfetch::download
