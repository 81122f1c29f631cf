#include "download/pipeline.hpp"

#include <algorithm>

#include "download/chapter_state.hpp"
#include "download/disk_stage.hpp"
#include "download/node_reporter.hpp"
#include "download/page_fetcher.hpp"
#include "download/page_judge.hpp"
#include "download/page_list.hpp"
#include "http/retry_policy.hpp"
#include "option.hpp"
#include "storage/chapter_commit.hpp"
#include "storage/chapter_identity.hpp"
#include "storage/chapter_places.hpp"
#include "storage/comic_info.hpp"
#include "storage/names.hpp"
#include "storage/page_check.hpp"
#include "storage/page_sink.hpp"
#include "text/quote.hpp"

namespace comicfetch::download {
namespace {

// Page lists asked for at once: enough to hide an at-home round trip behind the pages in flight,
// few enough that the at-home budget goes to the chapters next in line.
constexpr int most_chapters_asking = 4;
// Reports still on their way get this long at the end of a run, never more.
constexpr auto report_grace = std::chrono::seconds(1);

enum class stage { waiting, asking, preparing, ready, committing, finished };

struct chapter_job {
  const plan::planned_chapter* planned = nullptr;
  chapter_info info;
  std::filesystem::path folder;   // where its pages are received
  std::filesystem::path archive;  // in cbz mode, the archive it becomes
  stage at = stage::waiting;
  bool asking = false;
  bool started = false;
  bool prepared = false;  // its folder is made and pages from earlier runs are counted
  int at_home_attempts = 0;
  std::string base_url;  // the node of its last page list
  http::clock::time_point fetched_at{};
  chapter_state state;
};

std::string chapter_name(const chapter_info& info) {
  if (!info.number.empty()) return "chapter " + quote_for_message(info.number, 40);
  return "the oneshot " + quote_for_message(info.title.empty() ? info.id : info.title, 60);
}

bool transport_failed(const http::response& answer) {
  return answer.failure == http::failure_kind::connect ||
         answer.failure == http::failure_kind::timeout ||
         answer.failure == http::failure_kind::cut_short;
}

class pipeline {
 public:
  pipeline(http::engine& engine, service::client& client, const pipeline_input& input)
      : engine_(engine), client_(client), in_(input), outage_(input.settings.retries) {
    jobs_.reserve(in_.chapters.size());
    for (const auto& planned : in_.chapters) {
      chapter_job job;
      job.planned = &planned;
      job.info = plan::info_of(planned);
      job.folder = storage::receiving_folder(in_.settings, in_.title_folder, planned.folder);
      if (!builds_books(in_.settings) && in_.settings.format == storage_format::cbz) {
        job.archive = in_.title_folder / (planned.folder + ".cbz");
      }
      jobs_.push_back(std::move(job));
    }
  }

  // Chapters handed to the disk are made durable before the pipeline goes, whatever stopped it;
  // checks and folders still queued are skipped (disk_ goes first). Then owner_ goes: transfers
  // still in the engine end, and results not yet run are dropped.
  ~pipeline() = default;

  pipeline(const pipeline&) = delete;
  pipeline& operator=(const pipeline&) = delete;

  pipeline_outcome run() {
    pump();
    engine_.run([&] { return finished_ == jobs_.size(); });
    for (auto& job : jobs_) {
      if (job.at != stage::finished) fail(job, "the download stopped before this chapter was done");
    }
    const auto grace_end = http::clock::now() + report_grace;
    engine_.run([&] { return http::clock::now() >= grace_end; });
    engine_.abandon_reports();
    return std::move(outcome_);
  }

 private:
  void pump() {
    // Only chapters between the first unfinished one and the next waiting one can be asking or
    // ready: a long album costs no scan of the chapters already done.
    while (first_open_ < next_waiting_ && jobs_[first_open_].at == stage::finished) ++first_open_;
    int asking = 0;
    int pending_pages = 0;
    for (std::size_t i = first_open_; i < next_waiting_; ++i) {
      const chapter_job& job = jobs_[i];
      if (job.at == stage::asking) ++asking;
      if (job.at == stage::ready || job.at == stage::preparing)
        pending_pages += job.state.pending();
    }
    const int wanted_pages =
        pages_ahead(in_.settings.connections, page_rate_.per_second(), at_home_round_trip_);
    while (next_waiting_ < jobs_.size() && asking < most_chapters_asking &&
           (pending_pages < wanted_pages || asking == 0)) {
      chapter_job& job = jobs_[next_waiting_++];
      job.at = stage::asking;
      ask_at_home(job, {});
      ++asking;
      pending_pages += job.planned->chapter.pages;
    }
  }

  // The network is gone when every transfer has failed for transport reasons for longer than a
  // retry cycle: chapter after chapter would only spend its retries in turn.
  void watch(const http::response& answer) {
    if (!transport_failed(answer)) {
      outage_.success();
      return;
    }
    if (!outage_.failure(http::clock::now())) return;
    throw error(error_category::network,
                "no transfer has worked for more than " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::seconds>(outage_.limit()).count()) +
                    " s (the last: " + answer.failure_text +
                    "); the network or the service is unreachable. What was saved is kept in " +
                    in_.title_folder.string() + "; run again when the connection is back");
  }

  void ask_at_home(chapter_job& job, http::clock::time_point not_before) {
    job.asking = true;
    lists_.ask(job.info.id, not_before,
               [this, &job](const http::response& answer, const std::string& body) {
                 on_at_home(job, answer, body);
               });
  }

  void on_at_home(chapter_job& job, const http::response& answer, const std::string& body) {
    job.asking = false;
    if (job.at == stage::finished || job.at == stage::committing) return;
    watch(answer);
    auto ruling = lists_.rule(answer, body, job.at_home_attempts,
                              "the page list of " + chapter_name(job.info));
    switch (ruling.what) {
      case page_list_ruling::kind::accepted:
        at_home_round_trip_ = answer.duration;
        accept_at_home(job, std::move(ruling.list));
        pump();
        return;
      case page_list_ruling::kind::ask_again:
        ++job.at_home_attempts;
        ask_at_home(job, ruling.ask_at);
        return;
      case page_list_ruling::kind::gave_up:
        abandon_waiting_pages(job, ruling.failure);
        pump();
        return;
    }
  }

  // No page of the chapter that is not already in flight will come: it ends once those land.
  void abandon_waiting_pages(chapter_job& job, const std::string& reason) {
    if (!job.state.known()) {
      fail(job, reason);  // no page known, so none on the wire
      return;
    }
    job.state.abandon_waiting(reason);
    finish_if_settled(job);
  }

  void accept_at_home(chapter_job& job, service::at_home where) {
    const bool saver = in_.settings.quality == "data-saver";
    const auto taken =
        job.state.take_list(std::move(saver ? where.data_saver : where.data), where.hash);
    switch (taken.what) {
      case chapter_state::listing::empty:
        // Never a complete chapter of zero pages.
        abandon_waiting_pages(job, "the service lists no pages for it");
        return;
      case chapter_state::listing::other_length:
        abandon_waiting_pages(job,
                              "its pages changed on the service during the download; run again");
        return;
      case chapter_state::listing::first:
        job.info.pages = static_cast<int>(job.state.pages().size());
        break;
      case chapter_state::listing::new_upload:
        outcome_.pages_saved -= taken.pages_dropped;
        outcome_.bytes_saved -= taken.bytes_dropped;
        break;
      case chapter_state::listing::same_upload:
        break;
    }
    // Only what this run fetches is kept: the other quality's list and the answer go.
    job.base_url = std::move(where.base_url);
    job.fetched_at = http::clock::now();
    if (!job.started) {
      job.started = true;
      in_.hooks.chapter_started(job.info);
    }
    if (!job.prepared) {
      prepare(job);
      return;
    }
    job.at = stage::ready;
    fetch_waiting_pages(job);
  }

  void fetch_waiting_pages(chapter_job& job) {
    for (std::size_t i = 0; i < job.state.pages().size(); ++i) {
      const page_state& page = job.state.pages()[i];
      if (!page.done && !page.failed && !page.in_flight) {
        fetch_page(job, i,
                   page.record.attempts > 0
                       ? http::clock::now() + http::backoff(page.record.attempts - 1)
                       : http::clock::time_point{});
      }
    }
    finish_if_settled(job);
  }

  // The chapter's folder is made ready, and pages a previous run saved are counted, on a disk
  // thread; its pages are asked for when the loop hears back.
  void prepare(chapter_job& job) {
    job.at = stage::preparing;
    std::vector<page_place> places;
    const auto& pages = job.state.pages();
    places.reserve(pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
      places.push_back({storage::page_file_name(static_cast<int>(i) + 1, pages[i].file),
                        storage::digest_in_file_name(pages[i].file)});
    }
    const int upload = job.state.upload();
    disk_.prepare(job.folder, {job.info.id, in_.settings.quality}, std::move(places),
                  [this, &job, upload](prepared_folder&& prepared) {
                    // The disk failed: nothing can be saved.
                    if (prepared.failure) std::rethrow_exception(prepared.failure);
                    // Pages found under the names of an upload since replaced are not its pages.
                    if (upload != job.state.upload()) prepared.found.clear();
                    on_prepared(job, prepared.found);
                  });
  }

  void on_prepared(chapter_job& job, const std::vector<std::optional<storage::page_entry>>& found) {
    job.prepared = true;
    for (std::size_t i = 0; i < found.size() && i < job.state.pages().size(); ++i) {
      if (found[i]) job.state.found_saved(i, *found[i]);
    }
    job.at = stage::ready;
    fetch_waiting_pages(job);
    pump();
  }

  void fetch_page(chapter_job& job, std::size_t index, http::clock::time_point not_before) {
    page_state& page = job.state.pages()[index];
    if (http::clock::now() - job.fetched_at > base_url_lifetime) {
      page.needs_node = true;
      if (!job.asking) ask_at_home(job, {});
      return;
    }
    job.state.sent(index);
    pages_.fetch(page_url(job.base_url, in_.settings.quality, job.state.hash(), page.file),
                 job.folder / storage::page_file_name(static_cast<int>(index) + 1, page.file),
                 page.file, not_before,
                 [this, &job, index](page_landing&& landed) { on_page(job, index, landed); });
  }

  void on_page(chapter_job& job, std::size_t index, page_landing& landed) {
    watch(landed.answer);
    if (landed.judged) {
      settle_page(job, index, *landed.sink, landed.url, landed.answer, std::move(*landed.judged),
                  {});
      return;
    }
    // The page is read back and hashed on a check thread while it is still in the page cache;
    // the loop goes on moving bytes and hears the verdict through the disk stage.
    auto got = std::make_shared<page_landing>(std::move(landed));
    disk_.check(got->sink->part_path(), storage::digest_in_file_name(job.state.pages()[index].file),
                [this, &job, index, got](checked_page&& checked) {
                  if (checked.failure) {
                    got->sink->discard();
                    // The local disk failed: nothing more can be saved.
                    std::rethrow_exception(checked.failure);
                  }
                  settle_page(job, index, *got->sink, got->url, got->answer,
                              std::move(checked.judged), checked.digest);
                });
  }

  // What becomes of a page once its answer is judged: saved, asked again, or given up.
  void settle_page(chapter_job& job, std::size_t index, storage::page_sink& sink,
                   const std::string& url, const http::response& answer,
                   storage::page_verdict judged, const std::string& digest) {
    if (!job.state.landed(index)) {
      // A page of the chapter's old upload: never saved, asked again from the new one.
      sink.discard();
      if (job.at == stage::ready) fetch_page(job, index, {});
      return;
    }
    page_state& page = job.state.pages()[index];
    auto ruling =
        judge_answer(answer, std::move(judged), digest, page.record, in_.settings.retries);
    reporter_.report(job.base_url, url, answer, ruling.good);
    const auto& decision = ruling.decision;
    if (decision.what == http::action::accept) {
      save_page(job, index, sink, digest);
      return;
    }
    sink.discard();
    page.reason = std::move(ruling.reason);
    switch (decision.what) {
      case http::action::accept:
        return;
      case http::action::stop_run:
        throw error(error_category::network,
                    "cannot fetch page " + std::to_string(index + 1) + " of " +
                        chapter_name(job.info) + ": " + page.reason +
                        (decision.advice.empty() ? "" : "; " + decision.advice));
      case http::action::give_up:
        give_up_page(job, index);
        return;
      case http::action::retry:
      case http::action::retry_elsewhere:
        break;
    }
    if (job.at == stage::finished) return;  // the chapter has already been given up
    ++page.record.attempts;
    const auto when = http::clock::now() + decision.wait;
    if (decision.what == http::action::retry) {
      fetch_page(job, index, when);
    } else if (page.generation == job.state.generation()) {
      // This node let us down: ask for another before trying again.
      page.needs_node = true;
      if (!job.asking) ask_at_home(job, when);
    } else if (job.asking) {
      page.needs_node = true;
    } else {
      fetch_page(job, index, when);  // a newer node is already known
    }
  }

  void save_page(chapter_job& job, std::size_t index, storage::page_sink& sink,
                 const std::string& digest) {
    sink.commit();
    const auto name =
        storage::page_file_name(static_cast<int>(index) + 1, job.state.pages()[index].file);
    job.state.saved(index, {name, sink.size(), digest});
    ++outcome_.pages_saved;
    outcome_.bytes_saved += sink.size();
    page_rate_.saved(http::clock::now());
    in_.hooks.page_saved(job.info, static_cast<int>(index) + 1, sink.size());
    finish_if_settled(job);
    pump();
  }

  void give_up_page(chapter_job& job, std::size_t index) {
    job.state.given_up(index);
    in_.hooks.page_failed(job.info, static_cast<int>(index) + 1, job.state.pages()[index].reason);
    finish_if_settled(job);
    pump();
  }

  // Ends the chapter when every page is saved or given up.
  void finish_if_settled(chapter_job& job) {
    if (job.at == stage::finished || job.at == stage::committing || !job.state.settled()) return;
    if (job.state.whole()) {
      commit(job);
    } else {
      fail(job, job.state.reason().empty() ? "not all pages could be saved" : job.state.reason());
    }
  }

  // The chapter is whole: the disk worker makes it durable, and the loop hears back.
  void commit(chapter_job& job) {
    job.at = stage::committing;
    storage::chapter_commit chapter{
        job.folder,
        job.archive,
        {in_.manga.id, job.planned->chapter, in_.settings.quality, job.state.entries()},
        storage::comic_info_xml({in_.manga, job.planned->chapter, job.state.entries(),
                                 in_.series_count, "https://mangadex.org/chapter/" + job.info.id}),
        storage::pages_synced_where_received(in_.settings)};
    disk_.commit(std::move(chapter),
                 [this, &job](std::exception_ptr failure) { on_committed(job, failure); });
  }

  void on_committed(chapter_job& job, const std::exception_ptr& failure) {
    if (failure) std::rethrow_exception(failure);  // the disk failed: nothing more can be saved
    job.at = stage::finished;
    ++finished_;
    ++outcome_.chapters_saved;
    if (in_.chapter_committed) in_.chapter_committed(*job.planned);
    // Nothing refers to a complete chapter's pages again; long albums keep memory flat.
    job.state.release();
    job.base_url = {};
    in_.hooks.chapter_done(job.info, true);
    pump();
  }

  void fail(chapter_job& job, const std::string& reason) {
    if (job.at == stage::finished || job.at == stage::committing) return;
    job.at = stage::finished;
    ++finished_;
    const int known =
        job.state.known() ? static_cast<int>(job.state.pages().size()) : job.planned->chapter.pages;
    outcome_.failed.push_back({job.info, std::max(0, known - job.state.done()), reason});
    in_.hooks.chapter_done(job.info, false);
  }

  http::engine& engine_;
  // Every transfer and result of this pipeline: declared before the threads that post through it.
  http::owner owner_{engine_};
  service::client& client_;
  const pipeline_input& in_;
  std::vector<chapter_job> jobs_;
  std::size_t next_waiting_ = 0;
  std::size_t first_open_ = 0;  // every chapter before it is finished
  std::size_t finished_ = 0;
  http::outage_watch outage_;
  pipeline_outcome outcome_;
  node_reporter reporter_{owner_, in_.settings.report_url};
  page_list_client lists_{owner_, client_, in_.settings.retries};
  page_fetcher pages_{owner_, in_.hooks};
  page_meter page_rate_;
  std::chrono::milliseconds at_home_round_trip_{0};  // the last one answered
  // Declared after owner_, which its threads post through: they end before it goes.
  disk_stage disk_{owner_, storage::pages_synced_where_received(in_.settings)};
};

}  // namespace

pipeline_outcome run_pipeline(http::engine& engine, service::client& client,
                              const pipeline_input& input) {
  return pipeline(engine, client, input).run();
}

}  // namespace comicfetch::download
