#include "download/pipeline.hpp"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "album_id.hpp"
#include "download/page_check.hpp"
#include "download/sha256.hpp"
#include "service/json.hpp"
#include "storage/cbz.hpp"
#include "storage/comic_info.hpp"
#include "storage/files.hpp"
#include "storage/manifest.hpp"
#include "storage/names.hpp"

namespace comicfetch::download {
namespace {

constexpr int most_chapters_asking = 4;
constexpr auto report_timeout = std::chrono::seconds(10);
constexpr std::size_t edge_bytes = 16;

// Keeps the head and tail of a page for the image checks and hashes it as it arrives; the bytes
// themselves go straight to the .part file, so memory stays flat whatever the page size.
class page_sink final : public http::body_sink {
 public:
  page_sink(std::filesystem::path final_path, downloader& hooks)
      : final_path_(std::move(final_path)), hooks_(hooks) {}

  bool write(const char* data, std::size_t size) override {
    try {
      if (!file_) file_.emplace(final_path_);
      file_->write(data, size);
      hash_.update({data, size});
      if (head_.size() < edge_bytes) head_.append(data, std::min(edge_bytes - head_.size(), size));
      if (size >= edge_bytes) {
        tail_.assign(data + size - edge_bytes, edge_bytes);
      } else {
        tail_.append(data, size);
        if (tail_.size() > edge_bytes) tail_.erase(0, tail_.size() - edge_bytes);
      }
      size_ += size;
      hooks_.bytes_received(size);
      return true;
    } catch (...) {
      failure_ = std::current_exception();
      return false;
    }
  }

  void reset() override {
    discard();
    hash_.reset();
    head_.clear();
    tail_.clear();
    size_ = 0;
  }

  void discard() noexcept {
    if (file_) file_->discard();
    file_.reset();
  }

  // Renames the received page to its final name.
  void commit() {
    if (!file_) file_.emplace(final_path_);  // an empty body is still a file, but never passes
    file_->commit();
    file_.reset();
  }

  std::exception_ptr failure() const { return failure_; }
  std::string digest() { return hash_.hex_digest(); }
  const std::string& head() const { return head_; }
  const std::string& tail() const { return tail_; }
  std::uint64_t size() const { return size_; }

 private:
  std::filesystem::path final_path_;
  downloader& hooks_;
  std::optional<storage::part_file> file_;
  sha256 hash_;
  std::string head_, tail_;
  std::uint64_t size_ = 0;
  std::exception_ptr failure_;
};

enum class stage { waiting, asking, ready, finished };

struct page_job {
  std::string file;  // the service's name for it
  bool done = false;
  bool failed = false;
  bool in_flight = false;
  bool needs_node = false;  // waits for a fresh baseUrl
  int attempts = 0;
  int generation = 0;        // which baseUrl it last went to
  std::string first_digest;  // of an earlier fetch whose digest did not match the name
  std::string reason;
};

struct chapter_job {
  const plan::planned_chapter* planned = nullptr;
  chapter_info info;
  std::filesystem::path folder;   // where its pages are received
  std::filesystem::path archive;  // in cbz mode, the archive it becomes
  stage at = stage::waiting;
  bool asking = false;
  bool started = false;
  int at_home_attempts = 0;
  int generation = 0;
  service::at_home where;
  http::clock::time_point fetched_at{};
  std::vector<page_job> pages;
  std::vector<storage::page_entry> entries;
  int done = 0;
  int failed = 0;
  std::string reason;

  int pending() const { return static_cast<int>(pages.size()) - done - failed; }
};

bool is_node_safe_name(const std::string& text) {
  static const std::regex shape{"[A-Za-z0-9][A-Za-z0-9._-]{0,254}"};
  return std::regex_match(text, shape) && text.find("..") == std::string::npos;
}

bool is_web_url(const std::string& url) {
  // http or https, a host, no credentials; the rest is opaque.
  static const std::regex shape{R"(https?://[A-Za-z0-9.\-\[\]:]+(/[^\s?#]*)?)", std::regex::icase};
  return std::regex_match(url, shape);
}

std::string reason_of(const http::response& r, const std::string& check_failure) {
  if (!check_failure.empty()) return check_failure;
  if (!r.transport_ok()) return r.curl_error;
  return "the image server answered " + std::to_string(r.status);
}

class pipeline {
 public:
  pipeline(http::engine& engine, service::client& client, const pipeline_input& input)
      : engine_(engine), client_(client), in_(input) {
    jobs_.reserve(in_.chapters.size());
    for (const auto& planned : in_.chapters) {
      chapter_job job;
      job.planned = &planned;
      job.info = info_of(planned);
      if (in_.settings.format == storage_format::cbz) {
        // Pages wait out of sight until the archive is whole.
        job.folder = in_.title_folder / staging_folder / planned.folder;
        job.archive = in_.title_folder / (planned.folder + ".cbz");
      } else {
        job.folder = in_.title_folder / planned.folder;
      }
      jobs_.push_back(std::move(job));
    }
    report_ = !in_.settings.report_url.empty();
  }

  pipeline_outcome run() {
    pump();
    engine_.run([&] { return finished_ == jobs_.size(); });
    for (auto& job : jobs_) {
      if (job.at != stage::finished) {
        job.reason = "the download stopped before this chapter was done";
        finish(job, false);
      }
    }
    // Reports still on their way get a moment, never more.
    const auto grace_end = http::clock::now() + std::chrono::seconds(1);
    engine_.run([&] { return http::clock::now() >= grace_end; });
    engine_.abandon_reports();
    return std::move(outcome_);
  }

 private:
  void pump() {
    int asking = 0;
    int pending_pages = 0;
    for (const auto& job : jobs_) {
      if (job.at == stage::asking) ++asking;
      if (job.at == stage::ready) pending_pages += job.pending();
    }
    // Enough pages lined up that an at-home round trip never leaves the connections idle.
    const int wanted_pages = 4 * in_.settings.connections;
    while (next_waiting_ < jobs_.size() && asking < most_chapters_asking &&
           (pending_pages < wanted_pages || asking == 0)) {
      chapter_job& job = jobs_[next_waiting_++];
      if (!in_.hooks.want_chapter(job.info)) {
        job.reason = "left out by the downloader";
        job.at = stage::finished;
        ++finished_;
        continue;
      }
      job.at = stage::asking;
      ask_at_home(job, {});
      ++asking;
      pending_pages += job.planned->chapter.pages;
    }
  }

  void ask_at_home(chapter_job& job, http::clock::time_point not_before) {
    job.asking = true;
    auto body = std::make_shared<http::memory_sink>(service::max_json_body);
    http::request request;
    request.kind = http::transfer_kind::at_home;
    request.url = client_.at_home_url(job.info.id);
    request.max_body = service::max_json_body;
    request.sink = body.get();
    engine_.submit(
        std::move(request),
        [this, &job, body](http::response&& answer) { on_at_home(job, *body, answer); },
        not_before);
  }

  void on_at_home(chapter_job& job, http::memory_sink& body, const http::response& answer) {
    job.asking = false;
    if (job.at == stage::finished) return;
    std::string failure;
    bool retry = false;
    if (answer.transport_ok() && answer.status >= 200 && answer.status < 300) {
      try {
        accept_at_home(job, service::parse_at_home(body.body()));
        pump();
        return;
      } catch (const service::shape_error& bad) {
        failure = std::string{"the service's page list makes no sense: "} + bad.what();
        retry = true;
      }
    } else if (answer.transport_ok() && answer.status == 404) {
      failure =
          "the service has no pages for this chapter (" + service::describe_failure(answer) + ")";
    } else {
      failure = "cannot get the page list: " + service::describe_failure(answer);
      retry = http::is_transient(answer);
      if (answer.transport_ok() && answer.status == 429) {
        const auto wait =
            service::server_wait(answer).value_or(service::backoff(job.at_home_attempts));
        if (wait > service::longest_server_wait) {
          // As for any API call: sitting through it would look like a hang; stop and say when.
          throw error(
              error_category::network,
              "the service asks comicfetch to wait " +
                  std::to_string(std::chrono::duration_cast<std::chrono::minutes>(wait).count()) +
                  " minutes before asking for the pages of chapter " + job.info.id + " again (" +
                  service::describe_failure(answer) + "); try again later");
        }
        engine_.hold_api_until(http::clock::now() +
                               std::clamp<std::chrono::milliseconds>(wait, std::chrono::seconds(1),
                                                                     service::longest_server_wait));
      }
    }
    if (retry && job.at_home_attempts < in_.settings.retries) {
      ++job.at_home_attempts;
      ask_at_home(job, http::clock::now() + service::backoff(job.at_home_attempts - 1));
      return;
    }
    job.reason = failure;
    finish(job, false);
    pump();
  }

  void accept_at_home(chapter_job& job, service::at_home where) {
    const bool saver = in_.settings.quality == "data-saver";
    const auto& files = saver ? where.data_saver : where.data;
    if (!is_web_url(where.base_url)) {
      // Whatever sits before an '@' may be a password: it is not repeated in the message.
      std::string shown = where.base_url;
      if (const auto at = shown.find('@'); at != std::string::npos) {
        const auto scheme_end = shown.find("://");
        const auto from = scheme_end == std::string::npos ? 0 : scheme_end + 3;
        if (from <= at) shown.replace(from, at - from, "...");
      }
      throw service::shape_error("its baseUrl " + quote_for_message(shown, 100) +
                                 " is not a plain http or https address");
    }
    if (!is_node_safe_name(where.hash))
      throw service::shape_error("its chapter hash is not a name");
    for (const auto& file : files) {
      if (!is_node_safe_name(file)) {
        throw service::shape_error("a page name " + quote_for_message(file, 100) +
                                   " is not a plain file name");
      }
    }
    if (files.empty()) {
      // Never a complete chapter of zero pages.
      job.reason = "the service lists no pages for it";
      finish(job, false);
      return;
    }
    if (job.pages.empty()) {
      storage::make_folder(job.folder);
      job.pages.resize(files.size());
      job.entries.resize(files.size());
      for (std::size_t i = 0; i < files.size(); ++i) job.pages[i].file = files[i];
      job.info.pages = static_cast<int>(files.size());
      if (!job.started) {
        job.started = true;
        in_.hooks.chapter_started(job.info);
      }
      take_pages_on_disk(job);
    } else if (job.pages.size() != files.size()) {
      job.reason = "its pages changed on the service during the download; run again";
      for (auto& page : job.pages) page.needs_node = false;
      finish_if_settled(job, true);
      return;
    } else {
      for (std::size_t i = 0; i < files.size(); ++i) job.pages[i].file = files[i];
    }
    job.where = std::move(where);
    job.fetched_at = http::clock::now();
    ++job.generation;
    job.at = stage::ready;
    for (std::size_t i = 0; i < job.pages.size(); ++i) {
      page_job& page = job.pages[i];
      if (!page.done && !page.failed && !page.in_flight) {
        page.needs_node = false;
        fetch_page(job, i,
                   page.attempts > 0 ? http::clock::now() + service::backoff(page.attempts - 1)
                                     : http::clock::time_point{});
      }
    }
    if (job.pending() == 0) finish(job, true);
  }

  // Pages a previous run saved are kept when they are whole (and match their digest, when named).
  void take_pages_on_disk(chapter_job& job) {
    for (std::size_t i = 0; i < job.pages.size(); ++i) {
      const auto name = storage::page_file_name(static_cast<int>(i) + 1, job.pages[i].file);
      const auto path = job.folder / name;
      std::error_code failed;
      if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, failed)))
        continue;
      const std::string bytes = storage::read_small_file(path, max_page_size);
      if (bytes.empty()) continue;
      const std::string digest = sha256_hex(bytes);
      const std::string named = storage::digest_in_file_name(job.pages[i].file);
      const auto head = std::string_view{bytes}.substr(0, edge_bytes);
      const auto tail =
          std::string_view{bytes}.substr(bytes.size() - std::min(bytes.size(), edge_bytes));
      if ((named.empty() || named == digest) && !check_image(head, tail, bytes.size())) {
        job.pages[i].done = true;
        job.entries[i] = {name, bytes.size(), digest};
        ++job.done;
      }
    }
  }

  std::string page_url(const chapter_job& job, const page_job& page) const {
    const bool saver = in_.settings.quality == "data-saver";
    std::string base = job.where.base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + (saver ? "/data-saver/" : "/data/") + job.where.hash + "/" + page.file;
  }

  void fetch_page(chapter_job& job, std::size_t index, http::clock::time_point not_before) {
    page_job& page = job.pages[index];
    if (http::clock::now() - job.fetched_at > base_url_lifetime) {
      page.needs_node = true;
      if (!job.asking) ask_at_home(job, {});
      return;
    }
    const auto name = storage::page_file_name(static_cast<int>(index) + 1, page.file);
    auto sink = std::make_shared<page_sink>(job.folder / name, in_.hooks);
    std::string url = page_url(job, page);
    http::request request;
    request.kind = http::transfer_kind::page;
    request.url = url;
    request.max_body = max_page_size;
    request.sink = sink.get();
    page.in_flight = true;
    page.generation = job.generation;
    engine_.submit(
        std::move(request),
        [this, &job, index, sink, url = std::move(url)](http::response&& answer) {
          on_page(job, index, *sink, url, answer);
        },
        not_before);
  }

  void on_page(chapter_job& job, std::size_t index, page_sink& sink, const std::string& url,
               const http::response& answer) {
    page_job& page = job.pages[index];
    page.in_flight = false;
    if (sink.failure()) {
      sink.discard();
      std::rethrow_exception(sink.failure());  // the local disk failed: nothing more can be saved
    }
    std::string check_failure;
    const bool answered = answer.transport_ok() && answer.status >= 200 && answer.status < 300;
    if (answered) {
      const std::string length = answer.header("content-length");
      if (!length.empty() && length != std::to_string(sink.size())) {
        check_failure = "the image server sent " + std::to_string(sink.size()) + " of " +
                        quote_for_message(length, 20) + " bytes";
      } else if (auto bad = check_image(sink.head(), sink.tail(), sink.size())) {
        check_failure = *bad;
      }
    }
    const bool whole = answered && check_failure.empty();
    report(job, url, answer, whole);

    if (whole) {
      const std::string digest = sink.digest();
      const std::string named = storage::digest_in_file_name(page.file);
      // On the last attempt a mismatch alone is accepted, but never bytes that already differed
      // from an earlier fetch: those never settle.
      const bool trusted = named.empty() || named == digest || page.first_digest == digest ||
                           (page.attempts >= in_.settings.retries && page.first_digest.empty());
      if (trusted) {
        sink.commit();
        const auto name = storage::page_file_name(static_cast<int>(index) + 1, page.file);
        job.entries[index] = {name, sink.size(), digest};
        page.done = true;
        ++job.done;
        ++outcome_.pages_saved;
        outcome_.bytes_saved += sink.size();
        in_.hooks.page_saved(job.info, static_cast<int>(index) + 1, sink.size());
        finish_if_settled(job, false);
        pump();
        return;
      }
      // The name's digest may not be a SHA-256 at all: a second fetch with the same bytes settles
      // it, different bytes mean the node serves something unstable.
      check_failure = page.first_digest.empty() ? "its bytes do not match the digest in its name"
                                                : "its bytes differ between two fetches";
      page.first_digest = digest;
    }
    sink.discard();
    page.reason = reason_of(answer, check_failure);
    const bool permanent = answer.curl_code == CURLE_FILESIZE_EXCEEDED ||
                           answer.curl_code == CURLE_UNSUPPORTED_PROTOCOL ||
                           answer.curl_code == CURLE_TOO_MANY_REDIRECTS;
    if (answer.curl_code == CURLE_FILESIZE_EXCEEDED || sink.size() >= max_page_size) {
      page.reason = "the page is larger than " + std::to_string(max_page_size / (1024 * 1024)) +
                    " MiB, more than any image";
    }
    if (permanent || page.attempts >= in_.settings.retries) {
      page.failed = true;
      ++job.failed;
      if (job.reason.empty()) {
        job.reason =
            "page " + std::to_string(index + 1) + ": " + page.reason +
            (page.attempts > 0 ? " (after " + std::to_string(page.attempts + 1) + " attempts)"
                               : "");
      }
      in_.hooks.page_failed(job.info, static_cast<int>(index) + 1, page.reason);
      finish_if_settled(job, false);
      pump();
      return;
    }
    if (job.at == stage::finished) return;  // the chapter has already been given up
    ++page.attempts;
    // A first digest mismatch is asked again of the same node; anything else but a 429 means the
    // node let us down.
    const bool first_mismatch =
        whole && check_failure.find("digest in its name") != std::string::npos;
    const bool node_failed = !first_mismatch && !(answer.transport_ok() && answer.status == 429);
    if (node_failed && page.generation == job.generation) {
      // This node let us down: ask for another before trying again.
      page.needs_node = true;
      if (!job.asking) ask_at_home(job, http::clock::now() + service::backoff(page.attempts - 1));
      return;
    }
    if (node_failed && job.asking) {
      page.needs_node = true;
      return;
    }
    fetch_page(job, index, http::clock::now() + service::backoff(page.attempts - 1));
  }

  void report(const chapter_job& job, const std::string& url, const http::response& answer,
              bool success) {
    // Only nodes of the image network want reports; the service's own hosts do not.
    if (!report_ || job.where.base_url.find("mangadex.org") != std::string::npos) return;
    const nlohmann::json body = {{"url", url},
                                 {"success", success},
                                 {"cached", answer.header("x-cache").starts_with("HIT")},
                                 {"bytes", answer.status > 0 ? answer.bytes : 0},
                                 {"duration", answer.duration.count()}};
    auto sink = std::make_shared<http::memory_sink>(64 * 1024);
    http::request request;
    request.kind = http::transfer_kind::report;
    request.url = in_.settings.report_url;
    request.post_body = body.dump();
    request.max_body = 64 * 1024;
    request.sink = sink.get();
    request.total_timeout = report_timeout;
    // Its answer does not matter; a failed report is simply dropped.
    engine_.submit(std::move(request), [sink](http::response&&) {});
  }

  // Ends the chapter when no page is left to fetch.
  void finish_if_settled(chapter_job& job, bool give_up_waiting) {
    if (job.at == stage::finished) return;
    bool waiting = false;
    for (const auto& page : job.pages) {
      if (page.in_flight || (!page.done && !page.failed && !give_up_waiting)) waiting = true;
    }
    if (waiting) return;
    finish(job, job.done == static_cast<int>(job.pages.size()) && job.reason.empty());
  }

  void finish(chapter_job& job, bool complete) {
    if (job.at == stage::finished) return;
    job.at = stage::finished;
    ++finished_;
    if (complete) {
      storage::manifest m{in_.manga.id, job.planned->chapter, in_.settings.quality, job.entries};
      storage::write_file_atomically(
          job.folder / storage::comic_info_name,
          storage::comic_info_xml({in_.manga, job.planned->chapter, job.entries, in_.series_count,
                                   "https://mangadex.org/chapter/" + job.info.id}));
      // Written last: its presence is what marks the chapter complete.
      storage::write_file_atomically(job.folder / storage::manifest_name,
                                     storage::manifest_json(m));
      remove_leftover_parts(job.folder);
      if (!job.archive.empty()) {
        storage::pack_cbz(job.folder, job.entries, job.archive);
        std::error_code ignored;  // a staging folder left behind is only clutter; a rerun skips it
        std::filesystem::remove_all(job.folder, ignored);
      }
      ++outcome_.chapters_saved;
      // Nothing refers to a complete chapter's pages again; long albums keep memory flat.
      job.pages = {};
      job.entries = {};
      job.where = {};
    } else {
      const int known =
          job.pages.empty() ? job.planned->chapter.pages : static_cast<int>(job.pages.size());
      outcome_.failed.push_back({job.info, std::max(0, known - job.done),
                                 job.reason.empty() ? "not all pages could be saved" : job.reason});
    }
    in_.hooks.chapter_done(job.info, complete);
  }

  static void remove_leftover_parts(const std::filesystem::path& folder) {
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator(folder, failed)) {
      if (entry.path().extension() == ".part") std::filesystem::remove(entry.path(), failed);
    }
  }

  http::engine& engine_;
  service::client& client_;
  const pipeline_input& in_;
  std::vector<chapter_job> jobs_;
  std::size_t next_waiting_ = 0;
  std::size_t finished_ = 0;
  bool report_ = false;
  pipeline_outcome outcome_;
};

}  // namespace

chapter_info info_of(const plan::planned_chapter& planned) {
  chapter_info info;
  const auto& c = planned.chapter;
  info.id = c.id;
  info.number = c.number.value_or("");
  info.volume = c.volume.value_or("");
  info.title = c.title.value_or("");
  info.language = c.language;
  for (const auto& g : c.groups) info.groups.push_back(g.name.empty() ? g.id : g.name);
  info.folder = planned.folder;
  info.pages = c.pages;
  return info;
}

pipeline_outcome run_pipeline(http::engine& engine, service::client& client,
                              const pipeline_input& input) {
  return pipeline(engine, client, input).run();
}

}  // namespace comicfetch::download
