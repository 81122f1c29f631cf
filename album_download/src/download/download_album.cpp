// download_album: from what a person pasted to a complete, checked album on disk.
#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "album_id.hpp"
#include "books/book_maker.hpp"
#include "comicfetch/comicfetch.hpp"
#include "download/ledger.hpp"
#include "download/page_list.hpp"
#include "download/pipeline.hpp"
#include "download/progress.hpp"
#include "http/retry_policy.hpp"
#include "http/stop_request.hpp"
#include "option.hpp"
#include "plan/plan.hpp"
#include "service/account.hpp"
#include "service/client.hpp"
#include "service/direction.hpp"
#include "storage/album_folder.hpp"
#include "storage/cbz.hpp"
#include "storage/chapter_identity.hpp"
#include "storage/chapter_places.hpp"
#include "storage/cover.hpp"
#include "storage/files.hpp"
#include "storage/manifest.hpp"
#include "storage/names.hpp"
#include "storage/page_check.hpp"
#include "storage/page_sink.hpp"
#include "text/join.hpp"
#include "text/quote.hpp"
#include "text/shapes.hpp"

namespace comicfetch {
namespace {

constexpr std::size_t most_failures_named = 5;
// How much of a title or a file name a message repeats.
constexpr std::size_t most_title_shown = 80;
constexpr std::size_t most_file_name_shown = 60;
// A cover's file name goes into an address as it is.
constexpr std::size_t most_cover_name_bytes = 200;

// What the title folder holds, for the plan: names by chapter, and which chapters are whole in
// the chosen quality in a place this format counts.
plan::on_disk read_title_folder(const option& settings, const storage::album_index& index) {
  plan::on_disk found;
  found.taken = index.taken;
  for (const auto& [id, where] : index.by_id) {
    found.names.emplace(id, where.name);
    const bool right_quality = where.quality.empty() || where.quality == settings.quality;
    // Pages waiting in staging count only where they become archives or books.
    const bool counts =
        where.place != storage::chapter_place::staging || settings.format != storage_format::folder;
    if (where.complete && right_quality && counts) found.complete.insert(id);
  }
  return found;
}

// Where a chapter's pages are received and kept when books are made from them.
std::filesystem::path kept_folder(const std::filesystem::path& title,
                                  const plan::planned_chapter& planned) {
  return title / storage::kept_chapters_folder / planned.folder;
}

// Complete on disk already, in any format, with this chapter and quality. In cbz mode a
// complete chapter folder (from a run in folder mode, or an older run stopped before packing)
// becomes its archive without a download, and the folder goes; in folder mode a kept chapter
// folder comes back into view: switching formats neither downloads nor keeps anything twice.
bool already_complete(const option& settings, const service::manga& manga, int series_count,
                      const std::filesystem::path& title, const plan::planned_chapter& planned,
                      const plan::on_disk& found, std::set<std::string>& in_view) {
  if (!found.complete.contains(planned.chapter.id)) return false;
  if (builds_books(settings)) {
    // A chapter folder in view stays there, and its book is made from it: it leaves the reader's
    // view only once that book is published.
    if (const auto m = storage::read_complete_manifest(title / planned.folder);
        m && m->chapter.id == planned.chapter.id && m->quality == settings.quality) {
      in_view.insert(planned.chapter.id);
      return true;
    }
    // Books are made from kept chapter folders.
    return storage::keep_complete_chapter(
        title, {manga, planned.chapter, planned.folder, settings.quality, series_count,
                "https://mangadex.org/chapter/" + planned.chapter.id});
  }
  const auto archive = title / (planned.folder + ".cbz");
  if (storage::complete_cbz_identity(archive)) {
    if (settings.format == storage_format::cbz) {
      // Pages a run stopped between naming the archive and clearing them; the archive has them.
      std::error_code ignored;  // what cannot go now is only clutter, tried again next run
      std::filesystem::remove_all(title / storage::staging_folder / planned.folder, ignored);
    }
    return true;
  }
  const auto kept = kept_folder(title, planned);
  if (settings.format == storage_format::folder) {
    if (storage::holds_complete(kept, planned.chapter.id) &&
        !storage::holds_complete(title / planned.folder, planned.chapter.id)) {
      std::error_code ignored;  // an unfinished copy there loses to the complete one
      std::filesystem::remove_all(title / planned.folder, ignored);
      storage::rename_durably(kept, title / planned.folder);
    }
    return true;
  }
  for (const auto& source :
       {title / planned.folder, title / storage::staging_folder / planned.folder, kept}) {
    if (const auto m = storage::read_complete_manifest(source);
        m && m->chapter.id == planned.chapter.id) {
      storage::pack_cbz(source, m->pages, archive, {m->chapter.id, m->quality});
      std::error_code ignored;  // a folder left behind is only clutter; the archive counts
      std::filesystem::remove_all(source, ignored);
      return true;
    }
  }
  return false;
}

// The cover is asked for beside the first pages, not before them: over a long link its round
// trip would otherwise hold every page back.
struct cover_fetch {
  std::string url;
  http::memory_sink body{download::max_page_size};
  http::response answer;
  int failed_before = 0;  // attempts that failed before the one in flight
  bool as_sent = false;   // the one in flight asks for the body as sent (http::request::as_sent)
  std::string damage;     // why the last answer's bytes are no image ("" when they are one)
  bool done = false;
  std::function<void()> arrived;  // called on the loop once the answer is in
  std::string replaces;           // the cover in view, by its name upstream ("" for none)
  storage::cover_record record;   // recorded once the new cover is in view
};

// Asks for the cover, and again as the retry policy says of any image: one passing failure of
// the covers' server would otherwise leave the books without their cover until a rerun remade
// them. What the policy gives up, or would stop the run for, is the cover's warning alone: the
// pages meet the same trouble on their own path.
void ask_for_cover(http::engine& engine, const std::shared_ptr<cover_fetch>& cover, int retries,
                   http::clock::time_point not_before = {}) {
  http::request request;
  request.kind = http::transfer_kind::page;
  request.url = cover->url;
  request.max_body = download::max_page_size;
  request.sink = &cover->body;
  request.as_sent = cover->as_sent;
  // The engine runs its completions while it lives, so it may be held here.
  auto done = [&engine, cover, retries](http::response&& answer) {
    const std::string& bytes = cover->body.body();
    cover->damage.clear();
    auto verdict = http::body_verdict::not_checked;
    if (answer.succeeded()) {
      const auto bad =
          storage::check_image(storage::head_of(bytes), storage::tail_of(bytes), bytes.size());
      cover->damage = bad.value_or("");
      verdict = bad ? http::body_verdict::damaged : http::body_verdict::good;
    }
    const auto next =
        http::decide(answer, http::transfer_kind::page, verdict, cover->failed_before, retries);
    if (next.what == http::action::retry || next.what == http::action::retry_elsewhere) {
      ++cover->failed_before;
      cover->as_sent = next.as_sent;
      cover->body.reset();
      ask_for_cover(engine, cover, retries, http::clock::now() + next.wait);
      return;
    }
    cover->answer = std::move(answer);
    cover->done = true;
    if (cover->arrived) cover->arrived();
  };
  engine.submit(std::move(request), std::move(done), not_before);
}

// The cover image, once, and again whenever the service shows another: cover.<ext> beside the
// chapters. Nothing when there is none to fetch.
std::shared_ptr<cover_fetch> start_cover(http::engine& engine, const option& settings,
                                         const service::manga& manga,
                                         const std::filesystem::path& title, result& outcome) {
  if (manga.cover_file.empty()) return nullptr;
  const auto in_view = storage::cover_in_view(title);
  auto record = storage::read_cover_record(title);
  if (in_view && !record) {
    // Saved before covers were recorded: taken as the one shown now, and books made with it.
    storage::write_cover_record(title, {manga.cover_file, manga.cover_file});
    return nullptr;
  }
  if (in_view && record->current == manga.cover_file) return nullptr;
  if (!is_plain_name(manga.cover_file, most_cover_name_bytes)) {
    outcome.warnings.push_back("the cover's file name " +
                               quote_for_message(manga.cover_file, most_file_name_shown) +
                               " is not a plain name; no cover saved");
    return nullptr;
  }
  auto cover = std::make_shared<cover_fetch>();
  cover->url = settings.uploads_url + "/covers/" + manga.id + "/" + manga.cover_file;
  cover->replaces = in_view ? record->current : std::string{};
  cover->record = {manga.cover_file, record ? record->before : std::string{}};
  ask_for_cover(engine, cover, settings.retries);
  return cover;
}

// The cover to put in view once its answer is in, or nothing with a warning that says why.
std::optional<storage::new_cover> cover_file(const cover_fetch& cover, result& outcome) {
  const std::string& bytes = cover.body.body();
  const http::response& answer = cover.answer;
  std::string problem;
  if (!cover.done) {
    problem = "no answer";
  } else if (!answer.succeeded()) {
    problem = service::describe_failure(answer);
  } else {
    problem = cover.damage;  // judged as the answer came
  }
  if (!problem.empty()) {
    outcome.warnings.push_back(
        std::string{cover.replaces.empty() ? "cover image not saved ("
                                           : "the title's new cover image not saved ("} +
        problem +
        (cover.failed_before > 0
             ? " (after " + std::to_string(cover.failed_before + 1) + " attempts)"
             : std::string{}) +
        "); a rerun tries again");
    return std::nullopt;
  }
  const auto extension = storage::extension_of(storage::detect_image(storage::head_of(bytes)));
  return storage::new_cover{"cover." + std::string{extension}, bytes, cover.replaces, cover.record};
}

std::string incomplete_message(const result& outcome) {
  std::string text = "the album " + quote_for_message(outcome.album.title, most_title_shown) +
                     " is incomplete: " + std::to_string(outcome.failed.size()) + " of " +
                     counted(outcome.album.chapters_planned, "chapter") + " could not be saved (";
  for (std::size_t i = 0; i < outcome.failed.size() && i < most_failures_named; ++i) {
    const auto& f = outcome.failed[i];
    text += (i ? "; " : "") +
            (f.chapter.number.empty() ? std::string{"oneshot"} : "chapter " + f.chapter.number) +
            ": " + counted(f.pages_missing, "page") + " missing, " + f.reason;
  }
  if (outcome.failed.size() > most_failures_named) {
    text += "; and " + std::to_string(outcome.failed.size() - most_failures_named) + " more";
  }
  const bool mendable = std::any_of(outcome.failed.begin(), outcome.failed.end(),
                                    [](const failed_chapter& f) { return f.rerun_mends; });
  return text + "); what was saved is kept in " + outcome.album.folder.string() +
         (mendable ? ", run again to fetch the rest" : "");
}

// Every chapter is saved, yet books the format cannot hold were not made: a rerun would fail the
// same way, so the advice is another format.
std::string books_not_made_message(const result& outcome) {
  std::string text = counted(outcome.books_not_made.size(), "book") + " of " +
                     quote_for_message(outcome.album.title, most_title_shown) +
                     " cannot be made in this format (";
  for (std::size_t i = 0; i < outcome.books_not_made.size() && i < most_failures_named; ++i) {
    text += (i ? "; " : "") + outcome.books_not_made[i].reason;
  }
  if (outcome.books_not_made.size() > most_failures_named) {
    text +=
        "; and " + std::to_string(outcome.books_not_made.size() - most_failures_named) + " more";
  }
  return text + "); every chapter is saved in " + outcome.album.folder.string() +
         " and a rerun cannot change this: choose another format for this title, or bundle by "
         "chapter so the other chapters become books";
}

[[noreturn]] void nothing_to_download(const service::manga& manga, const option& settings,
                                      const std::vector<plan::skipped_chapter>& skipped) {
  std::string text = quote_for_message(manga.title, most_title_shown) +
                     " has nothing to download in " + join(settings.languages);
  const auto filtered = std::count_if(skipped.begin(), skipped.end(), [](const auto& s) {
    return s.cause == plan::skip_cause::filtered;
  });
  if (const auto elsewhere = static_cast<std::ptrdiff_t>(skipped.size()) - filtered; elsewhere) {
    text += " (" + counted(static_cast<std::size_t>(elsewhere), "chapter") +
            (elsewhere == 1 ? " there is" : " there are") +
            " only on other sites, unavailable or by excluded groups)";
  }
  if (filtered > 0) {
    text += "; " + std::to_string(filtered) + (filtered == 1 ? " chapter is" : " chapters are") +
            " left out by download.chapters, download.volumes or download.oneshots";
    // The ranges left nothing: the languages are not the cause.
    if (filtered == static_cast<std::ptrdiff_t>(skipped.size())) {
      throw error(error_category::identifier, text + " (widen them in the option file)");
    }
  }
  text += manga.available_languages.empty()
              ? "; the service lists no translations of it"
              : "; it is translated into " + join(manga.available_languages) +
                    " (set download.languages in the option file)";
  throw error(error_category::identifier, text);
}

// The files the chapters end up in, for the ledger: the books, or one archive a chapter.
std::vector<download::ledger_book> ledger_books(
    const option& settings, const service::manga& manga,
    const std::vector<storage::named_chapter>& chapters) {
  std::vector<download::ledger_book> files;
  if (builds_books(settings)) {
    for (const auto& book : books::books_of(settings, manga, chapters)) {
      download::ledger_book entry{book.name, {}, {}};
      for (const auto* c : book.chapters) entry.chapters.push_back(c->chapter.id);
      files.push_back(std::move(entry));
    }
  } else if (settings.format == storage_format::cbz) {
    for (const auto& c : chapters) files.push_back({c.folder + ".cbz", {c.chapter.id}, {}});
  }
  return files;
}

void fetch_album(std::string_view album_id, const option& settings, downloader& hooks,
                 result& outcome, download::run_record& record) {
  const album_ref ref = parse_album_id(album_id);
  http::engine engine{settings};
  download::connect_progress(engine, hooks);
  service::client client{engine, settings};
  // Logged in before the first API call, so every one of them is the account's.
  std::optional<service::account_session> account;
  if (!settings.account.empty()) {
    account.emplace(engine, settings, http::default_state_folder());
    client.use_account(&*account);
    account->log_in();
  }
  const std::string manga_id = ref.legacy_id ? client.map_legacy_id(*ref.legacy_id) : ref.uuid;
  const plan::release_rules rules{settings.groups, settings.exclude_groups,
                                  settings.exclude_uploaders, settings.all_releases};
  const auto filter = plan::filter_of(settings.chapters, settings.volumes, settings.oneshots);
  // A long chapter list comes a page at a time: the first chapter the first page names has its
  // page list asked meanwhile. Only for a title new here, where nothing on disk can make that
  // call needless (a rerun of a complete title costs no at-home call); a plan asks none.
  std::optional<download::early_page_list> early;
  const auto first_page = [&](const service::manga& m, const std::vector<service::chapter>& some) {
    if (settings.plan_only || storage::has_title_folder(settings.dir, m)) return;
    const plan::album_plan guess =
        plan::choose_releases(plan::gather_releases(some, settings.languages, rules, filter), {});
    if (!guess.chapters.empty()) early.emplace(engine, client, guess.chapters.front().chapter.id);
  };
  int left_out = 0;
  auto [found_manga, feed] =
      client.fetch_manga_and_feed(manga_id, settings.languages, left_out, first_page);
  const service::manga manga = service::with_direction(std::move(found_manga), settings.direction);
  // Everything the disk cannot change is decided before any folder is made.
  plan::release_choices choices = plan::gather_releases(feed, settings.languages, rules, filter);
  if (choices.chapters.empty()) nothing_to_download(manga, settings, choices.skipped);
  std::set<std::string> upstream;  // every chapter the feed lists
  for (const auto& c : feed) upstream.insert(c.id);
  // Everything else of the feed is in the choices now: a long title's list is not held twice
  // for the hours of the download.
  std::vector<service::chapter>{}.swap(feed);
  outcome.album.id = manga.id;
  outcome.album.title = manga.title;
  outcome.album.authors = manga.authors;
  outcome.album.artists = manga.artists;

  const storage::claimed_folder claimed = storage::claim_title_folder(
      settings.dir, manga, [&engine](std::chrono::seconds left, const std::string& why) {
        engine.waiting_outside(left, why);
      });
  const auto& title = claimed.folder;
  outcome.album.folder = title;
  record.title = title;
  // Whatever this run makes: a book left half-written is clutter in every format. A plan changes
  // nothing on disk.
  if (!settings.plan_only) storage::remove_stale_archives(title);
  const storage::album_index index = storage::scan_album(title);
  const plan::on_disk found = read_title_folder(settings, index);
  const plan::album_plan& plan = record.plan.emplace(plan::choose_releases(choices, found));
  choices = {};  // in the plan now
  outcome.album.chapters_planned = static_cast<int>(plan.chapters.size());
  outcome.warnings.insert(outcome.warnings.end(), plan.unmatched.begin(), plan.unmatched.end());

  download::pipeline_input input{settings, manga, title, {}, 0, hooks};
  if (early) input.early = &*early;
  input.series_count = manga.status == "completed" ? static_cast<int>(plan.chapters.size()) : 0;
  for (const auto& s : plan.skipped) {
    outcome.skipped.push_back({plan::info_of({s.chapter, {}}), s.reason});
  }
  std::vector<std::string> complete_before;
  std::set<std::string> in_view;  // complete chapter folders books are made from where they are
  for (const auto& planned : plan.chapters) {
    // Chapters moved or packed for a new format cost a while each on a large album.
    http::stop_point();
    // A chapter whose manifest and pages are all there costs no request. A plan takes the
    // scan's word for it and moves nothing.
    if (settings.plan_only ? found.complete.contains(planned.chapter.id)
                           : already_complete(settings, manga, input.series_count, title, planned,
                                              found, in_view)) {
      ++outcome.chapters_already_complete;
      complete_before.push_back(planned.chapter.id);
      record.already_complete.insert(planned.chapter.id);
    } else if (!hooks.want_chapter(plan::info_of(planned))) {
      outcome.skipped.push_back({plan::info_of(planned), "left out by the downloader"});
    } else if (settings.plan_only) {
      ++outcome.chapters_to_fetch;
      outcome.album.pages_planned += planned.chapter.pages;
    } else {
      // Pages a run in another format received are kept, not fetched again.
      storage::move_unfinished_chapter(title, index, {planned.chapter.id, settings.quality},
                                       storage::receiving_folder(settings, title, planned.folder));
      input.chapters.push_back(planned);
      outcome.album.pages_planned += planned.chapter.pages;
    }
  }
  outcome.album.chapters_already_complete = outcome.chapters_already_complete;
  if (!settings.plan_only) {
    storage::save_series_file(manga, title, static_cast<int>(plan.chapters.size()));
  }
  std::set<std::string> groups;
  for (const auto& planned : plan.chapters) {
    for (const auto& g : planned.chapter.groups) {
      if (!g.name.empty()) groups.insert(g.name);
    }
  }
  outcome.credits.push_back("MangaDex (https://mangadex.org)");
  if (!groups.empty()) {
    outcome.credits.push_back("scanlation: " + join({groups.begin(), groups.end()}));
  }
  const auto kept_reason = [&](const std::string& id) {
    return upstream.contains(id) ? "another release chosen upstream, kept"
                                 : "withdrawn upstream, kept";
  };
  std::set<std::string> planned_ids;
  for (const auto& planned : plan.chapters) planned_ids.insert(planned.chapter.id);
  // Chapters in view that the plan no longer holds stay as they are; the summary says so.
  for (const auto& [id, where] : index.by_id) {
    if (planned_ids.contains(id) || !where.complete ||
        (where.place != storage::chapter_place::folder &&
         where.place != storage::chapter_place::archive)) {
      continue;
    }
    chapter_info info;
    if (where.place == storage::chapter_place::folder) {
      const auto m = storage::read_manifest(title / where.name);
      const auto& languages = settings.languages;
      if (!m ||
          std::find(languages.begin(), languages.end(), m->chapter.language) == languages.end()) {
        continue;  // of a language no longer asked for: not the service's doing
      }
      info = storage::info_of({m->chapter, where.name});
    } else {
      info.id = id;
      info.folder = where.name;
      info.title = where.name;
    }
    outcome.kept.push_back({info, kept_reason(id)});
  }
  // Outlives the book maker, which holds its chapters by address. Only books need a list of
  // their own (the plan's and the kept ones).
  std::vector<storage::named_chapter> book_chapters;
  if (builds_books(settings)) {
    auto kept = books::kept_beyond_plan(settings, title, index, planned_ids);
    for (const auto& k : kept) {
      outcome.kept.push_back({storage::info_of(k), kept_reason(k.chapter.id)});
    }
    book_chapters = books::in_reading_order(plan.chapters, std::move(kept));
  }
  record.books =
      ledger_books(settings, manga, builds_books(settings) ? book_chapters : plan.chapters);
  if (settings.plan_only) {
    outcome.plan_only = true;
    hooks.album_resolved(outcome.album);
    return;
  }
  download::write_ledger(record, outcome, settings, download::ledger_stage::started, std::nullopt);
  hooks.album_resolved(outcome.album);
  const auto cover = start_cover(engine, settings, manga, title, outcome);
  std::optional<books::book_maker> books;
  if (builds_books(settings)) {
    books.emplace(settings, manga, title, book_chapters);
    books->read_in_view(in_view);
    for (const auto& c : book_chapters) {
      if (!planned_ids.contains(c.chapter.id)) books->chapter_complete(c.chapter.id);
    }
    // Known before any book is begun, so a book complete from the start is seen whole and not
    // made again when its record says it is made.
    for (const auto& id : complete_before) books->chapter_complete(id);
    // Books show the cover, so they are begun once it is saved or known missing.
    if (cover) {
      cover->arrived = [&books, &fetch = *cover, &outcome] {
        books->settle_cover(cover_file(fetch, outcome));
      };
    } else {
      books->settle_cover(std::nullopt);
    }
  }
  input.chapter_committed = [&books, &record](const plan::planned_chapter& planned) {
    record.saved.insert(planned.chapter.id);
    if (books) books->chapter_complete(planned.chapter.id);
  };

  download::pipeline_outcome fetched;
  const auto take_counts = [&] {
    outcome.chapters_saved = fetched.chapters_saved;
    outcome.pages_saved = fetched.pages_saved;
    outcome.bytes_saved = fetched.bytes_saved;
    outcome.failed = std::move(fetched.failed);
    for (auto& warning : fetched.warnings) outcome.warnings.push_back(std::move(warning));
  };
  try {
    download::run_pipeline(engine, client, input, fetched);
  } catch (...) {
    take_counts();  // a stopped run still says what it saved and what failed before
    try {
      storage::settle_renames();
    } catch (const error& also) {
      // The failure that stopped the run is the one to report; this one is said beside it.
      outcome.warnings.push_back(std::string{"chapters saved may not survive a power cut: "} +
                                 also.what());
    }
    throw;
  }
  take_counts();
  // The chapters committed are durable, marks included, before anything says they are saved.
  storage::settle_renames();
  if (cover) {
    engine.run([&] { return cover->done; });
    if (!books) {
      if (auto file = cover_file(*cover, outcome)) storage::save_cover(title, *file);
    }
  }
  for (auto& warning : engine.take_warnings()) outcome.warnings.push_back(std::move(warning));
  if (account) {
    for (auto& warning : account->take_warnings()) outcome.warnings.push_back(std::move(warning));
  }
  if (left_out > 0) {
    chapter_info beyond;
    beyond.title = "chapters past the service's listing window";
    outcome.failed.push_back(
        {beyond, 0,
         "the service lists at most 10,000 chapters per language; the rest were not seen", false});
  }
  books::current_files current;
  if (books) {
    current = books->finish(outcome);
  } else if (books::books_recorded(title)) {
    // Each chapter is its own file: its folder, or its archive.
    for (const auto& planned : plan.chapters) current.names.insert(planned.folder + ".cbz");
    for (const auto& [id, where] : storage::scan_album(title).by_id) {
      if (where.complete && where.place != storage::chapter_place::staging &&
          where.place != storage::chapter_place::kept) {
        current.chapters.insert(id);
      }
    }
  }
  books::remove_replaced_books(title, current);
  record.books_finished = true;
  record.readable = current.chapters;
  for (auto& b : record.books) {
    if (const auto cut = current.parts.find(b.file); cut != current.parts.end())
      b.parts = cut->second;
  }
  if (!books) {
    // One archive (or folder) a chapter: it is readable when the chapter is whole.
    std::set<std::string> failed_ids;
    for (const auto& f : outcome.failed) failed_ids.insert(f.chapter.id);
    for (const auto& ids : {record.saved, record.already_complete}) {
      for (const auto& id : ids) {
        if (!failed_ids.contains(id)) record.readable.insert(id);
      }
    }
  }
  if (settings.format != storage_format::folder) {
    std::error_code ignored;  // only removed when empty: unfinished chapters wait there
    std::filesystem::remove(title / storage::staging_folder, ignored);
  }
}

}  // namespace

void request_stop() noexcept { http::request_stop(SIGINT); }

void request_stop(int signal_number) noexcept { http::request_stop(signal_number); }

result download_album(std::string_view album_id, const std::optional<option>& chosen,
                      downloader* hooks, const callback& done, bool check_exception) {
  const auto started = std::chrono::steady_clock::now();
  // A stop asked for this run ends with it, however it ends.
  struct stop_for_this_run {
    stop_for_this_run() = default;
    stop_for_this_run(const stop_for_this_run&) = delete;
    stop_for_this_run& operator=(const stop_for_this_run&) = delete;
    ~stop_for_this_run() { http::clear_stop(); }
  } const stop_scope;
  const option settings = chosen.value_or(default_option());
  if (auto problem = option_problem(settings)) {
    throw error(error_category::option, "the option given to download_album: " + *problem);
  }
  std::unique_ptr<downloader> default_hooks;
  if (hooks == nullptr) {
    default_hooks = make_default_downloader(settings);
    hooks = default_hooks.get();
  }
  result outcome;
  download::run_record record;
  // The downloader and the callback hear how it ended, whatever ended it.
  const auto tell = [&] {
    outcome.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    hooks->finished(outcome);
    if (done) done(outcome, *hooks);
  };
  // Once the title folder is ours, every end of the run leaves its ledger there.
  const auto write_ledger = [&](int status) {
    if (record.title.empty()) return;
    download::write_ledger(
        record, outcome, settings,
        settings.plan_only ? download::ledger_stage::plan : download::ledger_stage::finished,
        status);
    outcome.ledger = record.title / download::ledger_name;
  };
  try {
    try {
      fetch_album(album_id, settings, *hooks, outcome, record);
    } catch (const std::filesystem::filesystem_error& failure) {
      throw storage::storage_failure(
          "use", failure.path1().empty() ? outcome.album.folder : failure.path1(),
          failure.code().value());
    } catch (const std::bad_alloc&) {
      throw error(error_category::other,
                  "out of memory; close other programs and run again, what was saved is kept");
    }
  } catch (const error& failure) {
    outcome.stopped = failure.what();
    try {
      // A stop a signal asked for ends as that signal ends a process: 143 for SIGTERM.
      constexpr int ended_by_signal = 128;
      write_ledger(failure.category() == error_category::interrupted
                       ? ended_by_signal + http::stop_signal()
                       : exit_status(failure.category()));
    } catch (const std::exception& also) {
      // The failure that stopped the run is the one to report; this one is said beside it.
      outcome.warnings.push_back(std::string{"the ledger could not be written: "} + also.what());
    }
    tell();
    throw;
  }
  // A rerun mends what failed; the books the format cannot hold are the answer only when nothing
  // else is left to mend.
  std::optional<error> incomplete;
  if (!outcome.complete()) {
    incomplete = outcome.failed.empty()
                     ? error(error_category::unmakeable_book, books_not_made_message(outcome))
                     : error(error_category::incomplete, incomplete_message(outcome));
  }
  try {
    write_ledger(incomplete ? exit_status(incomplete->category()) : 0);
  } catch (const error& failure) {
    outcome.stopped = failure.what();
    tell();
    throw;
  }
  tell();
  if (incomplete && check_exception) throw *incomplete;
  return outcome;
}

}  // namespace comicfetch
