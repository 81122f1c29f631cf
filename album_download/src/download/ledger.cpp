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

// The ledger's chapters in reading order, then the kept ones: each with its state, and its entry
// made only when asked for, so the states can be counted (the totals come first in the document)
// without making every entry twice.
class chapter_entries {
 public:
  chapter_entries(const run_record& record, const result& outcome, ledger_stage stage)
      : record_(record), outcome_(outcome), stage_(stage) {
    for (const auto& f : outcome.failed) {
      if (!f.chapter.id.empty()) failed_.emplace(f.chapter.id, &f);
    }
    for (const auto& s : outcome.skipped) left_out_.emplace(s.chapter.id, &s);
  }

  // Calls visit(state, entry) for each, where entry() makes its object (without the state).
  template <typename visitor>
  void each(const visitor& visit) const {
    if (record_.plan) {
      const auto& plan = *record_.plan;
      for (const auto& [skipped, index] : plan.reading_order) {
        if (skipped) {
          each_skipped(plan.skipped[index], visit);
        } else {
          each_planned(plan, plan.chapters[index], visit);
        }
      }
    }
    for (const auto& k : outcome_.kept) {
      visit("kept", [&] {
        json entry = chapter_base(k.chapter);
        entry["release"] = nullptr;
        entry["reason"] = k.reason;
        return entry;
      });
    }
  }

 private:
  template <typename visitor>
  static void each_skipped(const plan::skipped_chapter& s, const visitor& visit) {
    visit(s.cause == plan::skip_cause::filtered ? "filtered" : "skipped", [&] {
      json entry = chapter_base(s.chapter, {});
      entry["release"] = nullptr;
      entry["cause"] = to_string(s.cause);
      entry["reason"] = s.reason;
      return entry;
    });
  }

  template <typename visitor>
  void each_planned(const plan::album_plan& plan, const plan::planned_chapter& planned,
                    const visitor& visit) const {
    const auto& c = planned.chapter;
    const auto with_release = [&] {
      json entry = chapter_base(c, planned.folder);
      const auto rule = plan.chosen_by.at(c.id);
      entry["release"] = {{"groups", groups_of(c)},
                          {"language", c.language},
                          {"rule", to_string(rule)},
                          {"why", rule_words(rule)}};
      return entry;
    };
    if (const auto f = failed_.find(c.id); f != failed_.end()) {
      visit("failed", [&] {
        json entry = with_release();
        entry["reason"] = f->second->reason;
        entry["pages_missing"] = f->second->pages_missing;
        entry["rerun_mends"] = f->second->rerun_mends;
        return entry;
      });
    } else if (record_.already_complete.contains(c.id)) {
      visit("already_complete", with_release);
    } else if (record_.saved.contains(c.id)) {
      visit("saved", with_release);
    } else if (const auto s = left_out_.find(c.id); s != left_out_.end()) {
      visit("skipped", [&] {
        json entry = with_release();
        entry["cause"] = "left_out";
        entry["reason"] = s->second->reason;
        return entry;
      });
    } else if (stage_ != ledger_stage::finished) {
      visit("to_fetch", with_release);
    } else {
      visit("not_reached", [&] {
        json entry = with_release();
        entry["reason"] = "the run stopped before this chapter was saved";
        entry["rerun_mends"] = true;
        return entry;
      });
    }
  }

  const run_record& record_;
  const result& outcome_;
  ledger_stage stage_;
  std::map<std::string, const failed_chapter*> failed_;
  std::map<std::string, const skipped_chapter*> left_out_;  // by the downloader
};

json book_entry(const ledger_book& b, const run_record& record,
                const std::map<std::string, const book_not_made*>& not_made, ledger_stage stage) {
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
  return entry;
}

// The ledger's indentation, as it has always been written: a change would change every byte.
constexpr int indent_step = 2;
// Text held before it is handed to the file: a ledger of a thousand chapters (about 1 MB) goes in
// some sixteen writes, and 64 KB is little beside the rest of the run's memory.
constexpr std::size_t piece_size = 64 * 1024;

// A value's text as nlohmann's dump of the whole document would have it `depth` levels in. The
// only line breaks in a dumped value are its own layout's (a string's are escaped), so each one
// takes that much more indentation.
void append_at_depth(std::string& out, const json& value, std::size_t depth) {
  const std::string text = value.dump(indent_step, ' ', false, json::error_handler_t::replace);
  const std::string deeper(depth * indent_step, ' ');
  std::size_t from = 0;
  for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n', from)) {
    out.append(text, from, at + 1 - from);
    out += deeper;
    from = at + 1;
  }
  out.append(text, from);
}

}  // namespace

void emit_ledger(const run_record& record, const result& outcome, const option& settings,
                 ledger_stage stage, std::optional<int> exit_status, ledger_sink& sink) {
  const chapter_entries chapters{record, outcome, stage};
  std::map<std::string, int> counts;
  chapters.each([&](std::string_view state, const auto&) { ++counts[std::string{state}]; });

  json totals = {{"chapters_planned", outcome.album.chapters_planned},
                 {"pages_planned", outcome.album.pages_planned},
                 {"pages_saved", outcome.pages_saved},
                 {"bytes_saved", outcome.bytes_saved}};
  for (const char* state : {"saved", "already_complete", "to_fetch", "not_reached", "failed",
                            "skipped", "filtered", "kept"}) {
    totals[state] = counts[state];
  }
  totals["books"] = record.books.size();

  sink.member("ledger", ledger_format);
  sink.member("kind", stage == ledger_stage::plan ? "plan" : "run");
  sink.member("finished", stage != ledger_stage::started);
  sink.member("exit_status", exit_status ? json(*exit_status) : json(nullptr));
  sink.member("stopped", text_or_null(outcome.stopped));
  sink.member("written_at", now_utc());
  sink.member("program", "comicfetch " + std::string{version});
  sink.member("album", {{"id", outcome.album.id},
                        {"title", outcome.album.title},
                        {"folder", outcome.album.folder.string()}});
  sink.member("settings", {{"languages", settings.languages},
                           {"quality", settings.quality},
                           {"format", format_name(settings.format)},
                           {"bundle", bundle_name(settings.bundle)},
                           {"chapters", text_or_null(settings.chapters)},
                           {"volumes", text_or_null(settings.volumes)},
                           {"oneshots", settings.oneshots},
                           {"all_releases", settings.all_releases}});
  sink.member("totals", totals);

  sink.open_list("chapters");
  chapters.each([&](std::string_view state, const auto& make) {
    json entry = make();
    entry["state"] = state;
    sink.element(entry);
  });
  sink.close_list();

  std::map<std::string, const book_not_made*> not_made;
  for (const auto& b : outcome.books_not_made) not_made.emplace(b.name, &b);
  sink.open_list("books");
  for (const auto& b : record.books) sink.element(book_entry(b, record, not_made, stage));
  sink.close_list();

  sink.open_list("other_failures");
  for (const auto& f : outcome.failed) {
    if (!f.chapter.id.empty()) continue;  // a chapter's failure is in its entry
    sink.element({{"what", f.chapter.title}, {"reason", f.reason}, {"rerun_mends", f.rerun_mends}});
  }
  sink.close_list();

  sink.open_list("warnings");
  for (const auto& w : outcome.warnings) sink.element(w);
  sink.close_list();
}

ledger_text_writer::ledger_text_writer(std::function<void(std::string_view)> out)
    : out_(std::move(out)) {
  pending_.reserve(piece_size);
}

void ledger_text_writer::open_member(std::string_view key) {
  pending_ += first_member_ ? "{\n" : ",\n";
  first_member_ = false;
  pending_.append(indent_step, ' ');
  append_at_depth(pending_, json(std::string{key}), 0);
  pending_ += ": ";
}

void ledger_text_writer::member(std::string_view key, const json& value) {
  open_member(key);
  append_at_depth(pending_, value, 1);
  hand_over_when_full();
}

void ledger_text_writer::open_list(std::string_view key) {
  open_member(key);
  first_element_ = true;
}

void ledger_text_writer::element(const json& value) {
  pending_ += first_element_ ? "[\n" : ",\n";
  first_element_ = false;
  pending_.append(2 * indent_step, ' ');
  append_at_depth(pending_, value, 2);
  hand_over_when_full();
}

void ledger_text_writer::close_list() {
  if (first_element_) {
    pending_ += "[]";
  } else {
    pending_ += '\n';
    pending_.append(indent_step, ' ');
    pending_ += ']';
  }
  hand_over_when_full();
}

void ledger_text_writer::finish() {
  pending_ += first_member_ ? "{}\n" : "\n}\n";
  out_(pending_);
  pending_.clear();
}

void ledger_text_writer::hand_over_when_full() {
  if (pending_.size() < piece_size) return;
  out_(pending_);
  pending_.clear();
}

void write_ledger(const run_record& record, const result& outcome, const option& settings,
                  ledger_stage stage, std::optional<int> exit_status) {
  storage::write_file_atomically(record.title / ledger_name,
                                 [&](const storage::file_writer& write) {
                                   ledger_text_writer text{write};
                                   emit_ledger(record, outcome, settings, stage, exit_status, text);
                                   text.finish();
                                 });
}

}  // namespace comicfetch::download
