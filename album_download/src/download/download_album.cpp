// download_album: from what a person pasted to a complete, checked album on disk.
#include <nlohmann/json.hpp>

#include <regex>
#include <set>

#include "album_id.hpp"
#include "comicfetch/comicfetch.hpp"
#include "download/page_check.hpp"
#include "download/pipeline.hpp"
#include "plan/plan.hpp"
#include "service/client.hpp"
#include "storage/cbz.hpp"
#include "storage/files.hpp"
#include "storage/manifest.hpp"
#include "storage/names.hpp"

namespace comicfetch {
namespace {

constexpr const char* album_marker = ".comicfetch-album.json";
constexpr std::size_t most_failures_named = 5;

std::string joined(const std::vector<std::string>& items, const char* separator = ", ") {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : separator) + item;
  return text;
}

// The title's folder under dir. A folder of the same name that holds another manga is left alone.
std::filesystem::path title_folder(const option& settings, const service::manga& manga) {
  const std::string name = storage::portable_name(manga.title, "manga " + manga.id.substr(0, 8));
  std::filesystem::path folder = settings.dir / name;
  const std::string marker = storage::read_small_file(folder / album_marker, 64 * 1024);
  if (!marker.empty()) {
    const auto document = nlohmann::json::parse(marker, nullptr, false);
    const bool same = document.is_object() && document.value("manga", std::string{}) == manga.id;
    if (!same) {
      folder = settings.dir / (storage::portable_name(manga.title, "manga", 240) + " [" +
                               manga.id.substr(0, 8) + "]");
    }
  }
  storage::make_folder(folder);
  if (storage::read_small_file(folder / album_marker, 64 * 1024).empty()) {
    const nlohmann::json document = {{"manga", manga.id}, {"title", manga.title}};
    storage::write_file_atomically(
        folder / album_marker,
        document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  }
  return folder;
}

// Complete on disk already, in either format. In cbz mode a complete chapter folder (from a run in
// folder mode, or a run stopped just before packing) becomes its archive without a download, and
// the folder goes: switching formats neither downloads nor keeps anything twice.
bool already_complete(const option& settings, const std::filesystem::path& title,
                      const plan::planned_chapter& planned) {
  const auto archive = title / (planned.folder + ".cbz");
  if (storage::is_complete_cbz(archive)) return true;
  const auto folder = title / planned.folder;
  if (settings.format == storage_format::folder) {
    return storage::read_complete_manifest(folder).has_value();
  }
  for (const auto& source : {folder, title / download::staging_folder / planned.folder}) {
    if (const auto found = storage::read_complete_manifest(source)) {
      storage::pack_cbz(source, found->pages, archive);
      std::error_code ignored;
      std::filesystem::remove_all(source, ignored);
      return true;
    }
  }
  return false;
}

// Archives a stopped run was writing are incomplete by definition.
void remove_stale_archives(const std::filesystem::path& title) {
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator(title, failed)) {
    if (entry.path().filename().string().find(".cbz.part") != std::string::npos) {
      std::filesystem::remove(entry.path(), failed);
    }
  }
}

// The cover image, once: cover.<ext> beside the chapters.
void save_cover(http::engine& engine, const option& settings, const service::manga& manga,
                const std::filesystem::path& title, result& outcome) {
  static const std::regex plain_name{"[A-Za-z0-9][A-Za-z0-9._-]{0,200}"};
  if (manga.cover_file.empty()) return;
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator(title, failed)) {
    if (entry.path().stem() == "cover") return;
  }
  if (!std::regex_match(manga.cover_file, plain_name) ||
      manga.cover_file.find("..") != std::string::npos) {
    outcome.warnings.push_back("the cover's file name " + quote_for_message(manga.cover_file, 60) +
                               " is not a plain name; no cover saved");
    return;
  }
  http::memory_sink body{download::max_page_size};
  http::request request;
  request.kind = http::transfer_kind::page;
  request.url = settings.uploads_url + "/covers/" + manga.id + "/" + manga.cover_file;
  request.max_body = download::max_page_size;
  request.sink = &body;
  const http::response answer = engine.perform(std::move(request));
  const std::string& bytes = body.body();
  std::string problem;
  if (!answer.transport_ok() || answer.status != 200) {
    problem = service::describe_failure(answer);
  } else if (auto bad =
                 download::check_image(std::string_view{bytes}.substr(0, 16),
                                       std::string_view{bytes}.substr(
                                           bytes.size() - std::min<std::size_t>(16, bytes.size())),
                                       bytes.size())) {
    problem = *bad;
  }
  if (!problem.empty()) {
    outcome.warnings.push_back("cover image not saved (" + problem + "); a rerun tries again");
    return;
  }
  const auto extension = download::extension_of(download::detect_image(bytes.substr(0, 16)));
  storage::write_file_atomically(title / ("cover." + std::string{extension}), bytes);
}

// series.json in the layout comic servers read for a series (version 1.0.2 of that format).
void save_series_file(const service::manga& manga, const std::filesystem::path& title,
                      int chapters) {
  const bool ended = manga.status == "completed" || manga.status == "cancelled";
  const nlohmann::json document = {
      {"version", "1.0.2"},
      {"metadata",
       {{"type", "comicSeries"},
        {"publisher", ""},
        {"imprint", nullptr},
        {"name", manga.title},
        {"comicid", nullptr},
        {"year", manga.year ? nlohmann::json(*manga.year) : nlohmann::json()},
        {"description_text", manga.description},
        {"description_formatted", nullptr},
        {"volume", nullptr},
        {"booktype", "Print"},
        {"age_rating", nullptr},
        {"collects", nullptr},
        {"ComicImage", nullptr},
        {"total_issues", chapters},
        {"publication_run", ""},
        {"status", ended ? "Ended" : "Continuing"}}}};
  const std::string text =
      document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (storage::read_small_file(title / "series.json", 1 << 20) != text) {
    storage::write_file_atomically(title / "series.json", text);
  }
}

std::string incomplete_message(const result& outcome) {
  std::string text = "the album " + quote_for_message(outcome.album.title, 80) +
                     " is incomplete: " + std::to_string(outcome.failed.size()) + " of " +
                     std::to_string(outcome.album.chapters_planned) +
                     " chapters could not be saved (";
  for (std::size_t i = 0; i < outcome.failed.size() && i < most_failures_named; ++i) {
    const auto& f = outcome.failed[i];
    text += (i ? "; " : "") +
            (f.chapter.number.empty() ? std::string{"oneshot"} : "chapter " + f.chapter.number) +
            ": " + std::to_string(f.pages_missing) + " pages missing, " + f.reason;
  }
  if (outcome.failed.size() > most_failures_named) {
    text += "; and " + std::to_string(outcome.failed.size() - most_failures_named) + " more";
  }
  return text + "); what was saved is kept in " + outcome.album.folder.string() +
         ", run again to fetch the rest";
}

}  // namespace

result download_album(std::string_view album_id, const std::optional<option>& chosen,
                      downloader* hooks, const callback& done, bool check_exception) {
  const auto started = std::chrono::steady_clock::now();
  const option settings = chosen.value_or(default_option());
  std::unique_ptr<downloader> default_hooks;
  if (hooks == nullptr) {
    default_hooks = make_default_downloader(settings);
    hooks = default_hooks.get();
  }

  const album_ref ref = parse_album_id(album_id);
  http::engine engine{settings};
  engine.on_wait(
      [hooks](std::chrono::seconds left, const std::string& why) { hooks->waiting(left, why); });
  service::client client{engine, settings};
  const std::string manga_id = ref.legacy_id ? client.map_legacy_id(*ref.legacy_id) : ref.uuid;
  const service::manga manga = client.fetch_manga(manga_id);
  int left_out = 0;
  const auto feed = client.fetch_feed(manga_id, settings.languages, left_out);
  const plan::album_plan plan = plan::make_plan(feed, settings.languages);

  if (plan.chapters.empty()) {
    std::vector<std::string> available;
    for (const auto& language : manga.available_languages) available.push_back(language);
    std::string text = quote_for_message(manga.title, 80) + " has nothing to download in " +
                       joined(settings.languages);
    if (!plan.skipped.empty()) {
      text += " (" + std::to_string(plan.skipped.size()) +
              " chapters there are only on other sites or unavailable)";
    }
    text += available.empty() ? "; the service lists no translations of it"
                              : "; it is translated into " + joined(available) +
                                    " (set download.languages in the option file)";
    throw error(error_category::identifier, text);
  }

  result outcome;
  outcome.album.id = manga.id;
  outcome.album.title = manga.title;
  outcome.album.authors = manga.authors;
  outcome.album.artists = manga.artists;
  outcome.album.folder = title_folder(settings, manga);
  outcome.album.chapters_planned = static_cast<int>(plan.chapters.size());

  download::pipeline_input input{settings, manga, outcome.album.folder, {}, 0, *hooks};
  input.series_count = manga.status == "completed" ? static_cast<int>(plan.chapters.size()) : 0;
  if (settings.format == storage_format::cbz) remove_stale_archives(outcome.album.folder);
  for (const auto& planned : plan.chapters) {
    // A chapter whose manifest and pages are all there costs no request.
    if (already_complete(settings, outcome.album.folder, planned)) {
      ++outcome.chapters_already_complete;
    } else {
      input.chapters.push_back(planned);
      outcome.album.pages_planned += planned.chapter.pages;
    }
  }
  outcome.album.chapters_already_complete = outcome.chapters_already_complete;
  for (const auto& s : plan.skipped) {
    outcome.skipped.push_back({download::info_of({s.chapter, {}}), s.reason});
  }
  save_series_file(manga, outcome.album.folder, static_cast<int>(plan.chapters.size()));
  hooks->album_resolved(outcome.album);
  save_cover(engine, settings, manga, outcome.album.folder, outcome);

  download::pipeline_outcome fetched = download::run_pipeline(engine, client, input);
  outcome.chapters_saved = fetched.chapters_saved;
  outcome.pages_saved = fetched.pages_saved;
  outcome.bytes_saved = fetched.bytes_saved;
  outcome.failed = std::move(fetched.failed);
  for (auto& warning : engine.take_warnings()) outcome.warnings.push_back(std::move(warning));
  if (left_out > 0) {
    chapter_info beyond;
    beyond.title = "chapters past the service's listing window";
    outcome.failed.push_back(
        {beyond, 0,
         "the service lists at most 10,000 chapters per language; the rest were not seen"});
  }

  std::set<std::string> groups;
  for (const auto& planned : plan.chapters) {
    for (const auto& g : planned.chapter.groups) {
      if (!g.name.empty()) groups.insert(g.name);
    }
  }
  if (settings.format == storage_format::cbz) {
    std::error_code ignored;  // only removed when empty: unfinished chapters wait there
    std::filesystem::remove(outcome.album.folder / download::staging_folder, ignored);
  }
  outcome.credits.push_back("MangaDex (https://mangadex.org)");
  if (!groups.empty()) {
    outcome.credits.push_back("scanlation: " + joined({groups.begin(), groups.end()}));
  }
  outcome.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);

  hooks->finished(outcome);
  if (done) done(outcome, *hooks);
  if (!outcome.complete() && check_exception) {
    throw error(error_category::incomplete, incomplete_message(outcome));
  }
  return outcome;
}

}  // namespace comicfetch
