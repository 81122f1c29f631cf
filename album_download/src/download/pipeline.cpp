#include "download/pipeline.hpp"

#include <deque>
#include <memory>

#include "download/admission.hpp"
#include "download/chapter_disk.hpp"
#include "download/chapter_jobs.hpp"
#include "download/node_reporter.hpp"
#include "download/outage_guard.hpp"
#include "download/page_fetcher.hpp"
#include "download/page_judge.hpp"
#include "download/page_list.hpp"
#include "http/retry_policy.hpp"
#include "storage/names.hpp"

namespace comicfetch::download {
namespace {

// Reports still on their way get this long at the end of a run, never more.
constexpr auto report_grace = std::chrono::seconds(1);
// Pages handed to the loop for each place it keeps on the wire: the one in flight and one queued
// behind it, so a place that frees is taken in the same turn of the loop. The look-ahead's other
// pages wait in the pipeline's own line.
constexpr std::size_t pages_handed_per_place = 2;

class pipeline {
 public:
  pipeline(http::engine& engine, service::client& client, const pipeline_input& input)
      : engine_(engine),
        client_(client),
        in_(input),
        jobs_(in_.chapters, in_.settings, in_.title_folder, in_.hooks),
        outage_(in_.settings.retries, in_.title_folder) {}

  // Chapters handed to the disk are made durable before the pipeline goes, whatever stopped it;
  // checks and folders still queued are skipped (disk_ goes first). Then owner_ goes: transfers
  // still in the engine end, and results not yet run are dropped. An early page list still on
  // its way outlives the pipeline: it forgets the pipeline first.
  ~pipeline() {
    if (in_.early) in_.early->forget();
  }

  pipeline(const pipeline&) = delete;
  pipeline& operator=(const pipeline&) = delete;

  void run(pipeline_outcome& outcome) {
    try {
      pump();
      engine_.run([&] { return jobs_.all_finished(); });
    } catch (...) {
      outcome = jobs_.so_far();
      throw;
    }
    outcome = jobs_.end("the download stopped before this chapter was done");
    const auto grace_end = http::clock::now() + report_grace;
    engine_.run([&] { return http::clock::now() >= grace_end; });
    engine_.abandon_reports();
  }

 private:
  void pump() {
    const int wanted_pages = pages_ahead(static_cast<int>(engine_.page_places()),
                                         page_rate_.per_second(), at_home_round_trip_);
    for (chapter_job* job : admission_.admit(jobs_.all(), wanted_pages)) ask_at_home(*job, {}, {});
  }

  // `why`: what its not_before waits for, in words.
  void ask_at_home(chapter_job& job, http::clock::time_point not_before, std::string why) {
    job.asking = true;
    auto heard = [this, &job](const http::response& answer, const std::string& body) {
      on_at_home(job, answer, body);
    };
    // The list asked before the plan is this chapter's first call.
    if (in_.early && in_.early->untaken() && in_.early->chapter_id() == job.info.id) {
      in_.early->take(owner_, std::move(heard));
      return;
    }
    lists_.ask(job.info.id, not_before, std::move(why), std::exchange(job.at_home_as_sent, false),
               std::move(heard));
  }

  void on_at_home(chapter_job& job, const http::response& answer, const std::string& body) {
    job.asking = false;
    if (job.at == stage::finished || job.at == stage::committing) return;
    outage_.heard(answer, http::clock::now(), engine_.time_held());
    auto ruling = lists_.rule(answer, body, job.at_home_attempts,
                              "the page list of " + chapter_name(job.info));
    switch (ruling.what) {
      case page_list_ruling::kind::accepted:
        at_home_round_trip_ = answer.duration;
        accept_at_home(job, std::move(ruling.list), answer.ended);
        pump();
        return;
      case page_list_ruling::kind::ask_again:
        ++job.at_home_attempts;
        job.at_home_as_sent = ruling.as_sent;
        ask_at_home(job, ruling.ask_at, retry_words(answer, ruling.why));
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
      jobs_.fail(job, reason);  // no page known, so none on the wire
      return;
    }
    job.state.abandon_waiting(reason);
    finish_if_settled(job);
  }

  // `answered`: when the list came, which its baseUrl's lifetime counts from (a list asked before
  // the plan may be taken well after it came).
  void accept_at_home(chapter_job& job, service::at_home where, http::clock::time_point answered) {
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
        jobs_.pages_dropped(taken.pages_dropped, taken.bytes_dropped);
        break;
      case chapter_state::listing::same_upload:
        break;
    }
    // Only what this run fetches is kept: the other quality's list and the answer go.
    job.base_url = std::move(where.base_url);
    job.fetched_at = answered;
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
      if (!page.done && !page.failed && !page.in_flight && !page.lined_up) {
        fetch_page(job, i,
                   page.record.attempts > 0
                       ? http::clock::now() + http::backoff(page.record.attempts - 1)
                       : http::clock::time_point{},
                   page.reason.empty() ? "" : "fetching a page again: " + page.reason);
      }
    }
    finish_if_settled(job);
  }

  // The chapter's folder is made ready, and pages a previous run saved are counted, on a disk
  // thread; its pages are asked for when the loop hears back.
  void prepare(chapter_job& job) {
    job.at = stage::preparing;
    disk_.prepare(job, [this, &job](const chapter_disk::found_pages& found) {
      job.prepared = true;
      for (std::size_t i = 0; i < found.size() && i < job.state.pages().size(); ++i) {
        if (found[i]) job.state.found_saved(i, *found[i]);
      }
      job.at = stage::ready;
      fetch_waiting_pages(job);
      pump();
    });
  }

  // A page with no time to wait for goes to the loop while it has fewer than its share, and else
  // joins the line, in order; a page that waits (a retry's pause) goes to the loop at once, as
  // only the loop keeps its time. `its_turn`: the page comes from the head of the line.
  void fetch_page(chapter_job& job, std::size_t index, http::clock::time_point not_before,
                  std::string why = {}, bool its_turn = false) {
    page_state& page = job.state.pages()[index];
    if (http::clock::now() - job.fetched_at > base_url_lifetime) {
      page.needs_node = true;
      if (!job.asking) ask_at_home(job, {}, {});
      return;
    }
    const bool now = not_before == http::clock::time_point{};
    if (now && !its_turn && (!line_.empty() || handed_ >= hand_limit())) {
      page.lined_up = true;
      line_.push_back({&job, index});
      return;
    }
    if (now) ++handed_;
    job.state.sent(index);
    pages_.fetch(page_url(job.base_url, in_.settings.quality, job.state.hash(), page.file),
                 std::filesystem::path(job.folder) /
                     storage::page_file_name(static_cast<int>(index) + 1, page.file),
                 page.file, not_before, std::move(why), page.as_sent,
                 [this, &job, index, now](page_landing&& landed) {
                   // Before the line moves on, so that no page waiting in it goes to that node.
                   note_blocked_port(landed.answer, landed.url);
                   if (now) --handed_;
                   take_from_line();
                   on_page(job, index, landed);
                 });
  }

  std::size_t hand_limit() const { return pages_handed_per_place * engine_.page_places(); }

  // Hands lined-up pages to the loop, oldest first, while it has room. A page whose chapter has
  // moved on since (given up, saved, on the wire again, waiting for a node) leaves the line alone.
  void take_from_line() {
    while (!line_.empty() && handed_ < hand_limit()) {
      const lined_up_page next = line_.front();
      line_.pop_front();
      chapter_job& job = *next.job;
      if (job.at == stage::finished || next.index >= job.state.pages().size()) continue;
      page_state& page = job.state.pages()[next.index];
      if (!page.lined_up) continue;
      page.lined_up = false;
      if (page.done || page.failed || page.in_flight || page.needs_node) continue;
      fetch_page(job, next.index, {}, {}, true);
    }
  }

  void on_page(chapter_job& job, std::size_t index, page_landing& landed) {
    outage_.heard(landed.answer, http::clock::now(), engine_.time_held());
    if (landed.judged) {
      settle_page(job, index, *landed.sink, landed.url, landed.answer, std::move(*landed.judged),
                  {});
      return;
    }
    // The page is written (when held whole) or read back, and hashed, on a check thread; the loop
    // goes on moving bytes and hears the verdict through the disk stage.
    auto got = std::make_shared<page_landing>(std::move(landed));
    disk_.check(job, index, got,
                [this, &job, index, got](storage::page_verdict judged, const std::string& digest) {
                  settle_page(job, index, *got->sink, got->url, got->answer, std::move(judged),
                              digest);
                });
  }

  // A node on a port other than 443 that could not be reached: the next page lists ask for nodes
  // on 443, which the node this page is asked again from will be.
  void note_blocked_port(const http::response& answer, const std::string& url) {
    if (lists_.asks_for_port_443()) return;
    const auto port = blocked_port(answer, url);
    if (!port) return;
    lists_.ask_for_port_443();
    // Chapters whose node is on that port ask for a fresh one before their next page, as when
    // its time is over, rather than spend a connect timeout on each page first.
    for (chapter_job& other : jobs_.all()) {
      if (port_other_than_443(other.base_url) == port) other.fetched_at = {};
    }
    jobs_.warn("an image server on port " + *port +
               " could not be reached (some networks let HTTPS through on port 443 alone); "
               "servers on port 443 were asked for from then on");
  }

  // A retry's wait in words: while transfers fail for the network's reasons, the outage watch
  // says how long nothing has worked.
  std::string retry_words(const http::response& answer, const std::string& policy_words) const {
    return transport_failed(answer)
               ? outage_.waiting_words(answer, http::clock::now(), engine_.time_held())
               : policy_words;
  }

  // What becomes of a page once its answer is judged: saved, asked again, or given up.
  void settle_page(chapter_job& job, std::size_t index, storage::page_sink& sink,
                   const std::string& url, const http::response& answer,
                   storage::page_verdict judged, const std::string& digest) {
    if (!job.state.landed(index)) {
      // A page of the chapter's old upload: never saved, asked again from the new one.
      sink.discard();
      if (job.at == stage::ready) fetch_page(job, index, {}, {});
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
    page.as_sent = decision.as_sent;
    const auto when = http::clock::now() + decision.wait;
    auto why = retry_words(answer, decision.why);
    if (decision.what == http::action::retry) {
      fetch_page(job, index, when, std::move(why));
    } else if (page.generation == job.state.generation()) {
      // This node let us down: ask for another before trying again.
      page.needs_node = true;
      if (!job.asking) ask_at_home(job, when, std::move(why));
    } else if (job.asking) {
      page.needs_node = true;
    } else {
      fetch_page(job, index, when, std::move(why));  // a newer node is already known
    }
  }

  void save_page(chapter_job& job, std::size_t index, storage::page_sink& sink,
                 const std::string& digest) {
    sink.commit();
    const auto name =
        storage::page_file_name(static_cast<int>(index) + 1, job.state.pages()[index].file);
    job.state.saved(index, {name, sink.size(), digest});
    jobs_.page_saved(sink.size());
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
      jobs_.fail(job,
                 job.state.reason().empty() ? "not all pages could be saved" : job.state.reason());
    }
  }

  // The chapter is whole: the disk worker makes it durable, and the loop hears back.
  void commit(chapter_job& job) {
    job.at = stage::committing;
    disk_.commit(job, [this, &job] {
      if (in_.chapter_committed) in_.chapter_committed(*job.planned);
      jobs_.committed(job);
      pump();
    });
  }

  http::engine& engine_;
  // Every transfer and result of this pipeline: declared before the threads that post through it.
  http::owner owner_{engine_};
  service::client& client_;
  const pipeline_input& in_;
  chapter_jobs jobs_;
  chapter_admission admission_;
  outage_guard outage_;
  node_reporter reporter_{owner_, in_.settings.report_url};
  page_list_client lists_{owner_, client_, in_.settings.retries};
  page_fetcher pages_{owner_, in_.hooks};
  page_meter page_rate_;
  // Pages whose turn on the wire has not come: a chapter pointer and an index each, where a request
  // handed to the loop would hold its address, sink and callbacks (about 1.5 KB a page).
  struct lined_up_page {
    chapter_job* job;
    std::size_t index;
  };
  std::deque<lined_up_page> line_;
  std::size_t handed_ = 0;  // pages handed to the loop with no time to wait for, not landed yet
  std::chrono::milliseconds at_home_round_trip_{0};  // the last one answered
  // Declared after owner_, which its threads post through: they end before it goes.
  chapter_disk disk_{owner_, in_.settings, in_.manga, in_.series_count};
};

}  // namespace

void run_pipeline(http::engine& engine, service::client& client, const pipeline_input& input,
                  pipeline_outcome& outcome) {
  pipeline(engine, client, input).run(outcome);
}

}  // namespace comicfetch::download
