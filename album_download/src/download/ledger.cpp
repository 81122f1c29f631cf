#include "download/ledger.hpp"

#include <algorithm>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "option.hpp"
#include "storage/chapter_places.hpp"
#include "storage/files.hpp"

namespace comicfetch::download {
namespace {

using json = nlohmann::ordered_json;

json text_or_null(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// The words for a rule, for people reading the ledger without the README at hand.
std::string rule_words(plan::release_rule rule) {
  switch (rule) {
    case plan::release_rule::only_release:
      return "the only downloadable release in the wanted languages";
    case plan::release_rule::language:
      return "the only one in the most preferred language that has a downloadable release";
    case plan::release_rule::complete_on_disk:
      return "already complete on disk";
    case plan::release_rule::preferred_group:
      return "by the most preferred group of download.groups";
    case plan::release_rule::previous_group:
      return "by a group that made the chapter before";
    case plan::release_rule::most_chapters:
      return "by the group with the most chapters in this language";
    case plan::release_rule::earliest:
      return "published first";
    case plan::release_rule::lowest_id:
      return "equal on every rule: the lowest id";
    case plan::release_rule::all_releases:
      return "another release kept (download.all_releases)";
  }
  return "";
}

json groups_of(const service::chapter& c) {
  json groups = json::array();
  for (const auto& g : c.groups) groups.push_back({{"id", g.id}, {"name", text_or_null(g.name)}});
  return groups;
}

json chapter_base(const chapter_info& c) {
  return {{"id", c.id},
          {"number", text_or_null(c.number)},
          {"volume", text_or_null(c.volume)},
          {"title", text_or_null(c.title)},
          {"language", c.language},
          {"pages", c.pages},
          {"folder", text_or_null(c.folder)}};
}

json chapter_base(const service::chapter& c, const std::string& folder) {
  return chapter_base(storage::info_of({c, folder}));
}

std::string now_utc() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string_view format_name(storage_format format) {
  switch (format) {
    case storage_format::folder:
      return "folder";
    case storage_format::cbz:
      return "cbz";
    case storage_format::epub:
      return "epub";
    case storage_format::pdf:
      return "pdf";
    case storage_format::kepub:
      return "kepub";
  }
  return "";
}

std::string_view bundle_name(bundle_size bundle) {
  switch (bundle) {
    case bundle_size::chapter:
      return "chapter";
    case bundle_size::volume:
      return "volume";
    case bundle_size::album:
      return "album";
  }
  return "";
}

}  // namespace

std::string ledger_text(const run_record& record, const result& outcome, const option& settings,
                        ledger_stage stage, std::optional<int> exit_status) {
  std::map<std::string, const failed_chapter*> failed;
  std::vector<const failed_chapter*> other_failures;  // not a chapter of the plan
  for (const auto& f : outcome.failed) {
    if (f.chapter.id.empty()) {
      other_failures.push_back(&f);
    } else {
      failed.emplace(f.chapter.id, &f);
    }
  }
  std::map<std::string, const skipped_chapter*> left_out;  // by the downloader
  for (const auto& s : outcome.skipped) left_out.emplace(s.chapter.id, &s);

  std::map<std::string, int> counts;
  json chapters = json::array();
  const auto add = [&](json entry, const std::string& state) {
    ++counts[state];
    entry["state"] = state;
    chapters.push_back(std::move(entry));
  };
  if (record.plan) {
    const auto& plan = *record.plan;
    for (const auto& [skipped, index] : plan.reading_order) {
      if (skipped) {
        const auto& s = plan.skipped[index];
        json entry = chapter_base(s.chapter, {});
        entry["release"] = nullptr;
        entry["cause"] = to_string(s.cause);
        entry["reason"] = s.reason;
        add(std::move(entry), s.cause == plan::skip_cause::filtered ? "filtered" : "skipped");
        continue;
      }
      const auto& planned = plan.chapters[index];
      const auto& c = planned.chapter;
      json entry = chapter_base(c, planned.folder);
      const auto rule = plan.chosen_by.at(c.id);
      entry["release"] = {{"groups", groups_of(c)},
                          {"language", c.language},
                          {"rule", to_string(rule)},
                          {"why", rule_words(rule)}};
      if (const auto f = failed.find(c.id); f != failed.end()) {
        entry["reason"] = f->second->reason;
        entry["pages_missing"] = f->second->pages_missing;
        entry["rerun_mends"] = f->second->rerun_mends;
        add(std::move(entry), "failed");
      } else if (record.already_complete.contains(c.id)) {
        add(std::move(entry), "already_complete");
      } else if (record.saved.contains(c.id)) {
        add(std::move(entry), "saved");
      } else if (const auto s = left_out.find(c.id); s != left_out.end()) {
        entry["cause"] = "left_out";
        entry["reason"] = s->second->reason;
        add(std::move(entry), "skipped");
      } else if (stage != ledger_stage::finished) {
        add(std::move(entry), "to_fetch");
      } else {
        entry["reason"] = "the run stopped before this chapter was saved";
        entry["rerun_mends"] = true;
        add(std::move(entry), "not_reached");
      }
    }
  }
  for (const auto& k : outcome.kept) {
    json entry = chapter_base(k.chapter);
    entry["release"] = nullptr;
    entry["reason"] = k.reason;
    add(std::move(entry), "kept");
  }

  json books = json::array();
  std::map<std::string, const book_not_made*> not_made;
  for (const auto& b : outcome.books_not_made) not_made.emplace(b.name, &b);
  for (const auto& b : record.books) {
    json entry = {{"file", b.file}, {"chapters", b.chapters}};
    if (!b.parts.empty()) entry["parts"] = b.parts;
    if (stage == ledger_stage::plan) {
      entry["state"] = "planned";
    } else if (const auto n = not_made.find(b.file); n != not_made.end()) {
      entry["state"] = "not_made";
      entry["reason"] = n->second->reason;
      entry["rerun_mends"] = false;
    } else if (record.books_finished &&
               std::all_of(b.chapters.begin(), b.chapters.end(),
                           [&](const std::string& id) { return record.readable.contains(id); })) {
      entry["state"] = "made";
    } else {
      entry["state"] = stage == ledger_stage::finished ? "incomplete" : "to_make";
    }
    books.push_back(std::move(entry));
  }

  json others = json::array();
  for (const auto* f : other_failures) {
    others.push_back(
        {{"what", f->chapter.title}, {"reason", f->reason}, {"rerun_mends", f->rerun_mends}});
  }

  json totals = {{"chapters_planned", outcome.album.chapters_planned},
                 {"pages_planned", outcome.album.pages_planned},
                 {"pages_saved", outcome.pages_saved},
                 {"bytes_saved", outcome.bytes_saved}};
  for (const char* state : {"saved", "already_complete", "to_fetch", "not_reached", "failed",
                            "skipped", "filtered", "kept"}) {
    totals[state] = counts[state];
  }
  totals["books"] = record.books.size();

  const json document = {{"ledger", ledger_format},
                         {"kind", stage == ledger_stage::plan ? "plan" : "run"},
                         {"finished", stage != ledger_stage::started},
                         {"exit_status", exit_status ? json(*exit_status) : json(nullptr)},
                         {"stopped", text_or_null(outcome.stopped)},
                         {"written_at", now_utc()},
                         {"program", "comicfetch " + std::string{version}},
                         {"album",
                          {{"id", outcome.album.id},
                           {"title", outcome.album.title},
                           {"folder", outcome.album.folder.string()}}},
                         {"settings",
                          {{"languages", settings.languages},
                           {"quality", settings.quality},
                           {"format", format_name(settings.format)},
                           {"bundle", bundle_name(settings.bundle)},
                           {"chapters", text_or_null(settings.chapters)},
                           {"volumes", text_or_null(settings.volumes)},
                           {"oneshots", settings.oneshots},
                           {"all_releases", settings.all_releases}}},
                         {"totals", std::move(totals)},
                         {"chapters", std::move(chapters)},
                         {"books", std::move(books)},
                         {"other_failures", std::move(others)},
                         {"warnings", outcome.warnings}};
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

void write_ledger(const run_record& record, const result& outcome, const option& settings,
                  ledger_stage stage, std::optional<int> exit_status) {
  storage::write_file_atomically(record.title / ledger_name,
                                 ledger_text(record, outcome, settings, stage, exit_status));
}

}  // namespace comicfetch::download
