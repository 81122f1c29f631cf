#include "plan/plan.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "storage/chapter_identity.hpp"
#include "storage/names.hpp"
#include "text/quote.hpp"

namespace comicfetch::plan {
namespace {

constexpr std::size_t max_folder_bytes = 245;

bool downloadable(const service::chapter& c) {
  return c.pages > 0 && !c.external_url && !c.unavailable;
}

std::string why_not(const service::chapter& c) {
  if (c.external_url) return "only on another site: " + quote_for_message(*c.external_url, 120);
  if (c.unavailable) return "marked unavailable by the service";
  return "has no pages";
}

// Where a chapter stands in reading order: numbered chapters by number, then other labels, then
// oneshots by title. Releases with equal keys are the same chapter.
struct order_key {
  int rank = 0;  // 0 numbered, 1 other label, 2 oneshot
  storage::chapter_number number;
  std::string label;
  std::strong_ordering operator<=>(const order_key& other) const {
    if (const auto by_rank = rank <=> other.rank; by_rank != 0) return by_rank;
    if (const auto by_number = storage::reading_order(number, other.number); by_number != 0) {
      return by_number;
    }
    return label <=> other.label;
  }
  bool operator==(const order_key& other) const { return (*this <=> other) == 0; }
};

std::string trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return std::string{text.substr(first, text.find_last_not_of(space) - first + 1)};
}

std::string folded(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (!std::isspace(c)) out += static_cast<char>(std::tolower(c));
  }
  return out;
}

order_key key_of(const service::chapter& c) {
  // An empty number is no number: the folder name treats it as a oneshot too.
  if (!c.number || folded(*c.number).empty()) return {2, {}, folded(c.title.value_or(c.id))};
  if (auto number = storage::parse_chapter_number(*c.number)) return {0, std::move(*number), {}};
  return {1, {}, folded(*c.number)};
}

// A rule's entry names a group by its id or by its name, either in any case.
bool names_group(const std::string& entry, const service::group& g) {
  const std::string wanted = storage::name_key(trimmed(entry));
  return wanted == storage::name_key(g.id) ||
         (!g.name.empty() && wanted == storage::name_key(g.name));
}

bool names_uploader(const std::string& entry, const service::chapter& c) {
  return !c.uploader.empty() && storage::name_key(trimmed(entry)) == storage::name_key(c.uploader);
}

bool excluded(const service::chapter& c, const release_rules& rules) {
  for (const auto& entry : rules.exclude_groups) {
    for (const auto& g : c.groups) {
      if (names_group(entry, g)) return true;
    }
  }
  return std::any_of(rules.exclude_uploaders.begin(), rules.exclude_uploaders.end(),
                     [&](const std::string& entry) { return names_uploader(entry, c); });
}

// Where a release's best group stands in rules.groups; past the end when none is there.
std::size_t preferred_rank(const service::chapter& c, const release_rules& rules) {
  for (std::size_t i = 0; i < rules.groups.size(); ++i) {
    for (const auto& g : c.groups) {
      if (names_group(rules.groups[i], g)) return i;
    }
  }
  return rules.groups.size();
}

// Entries of the rules that no release of the feed answers to: likely misspelt.
std::vector<std::string> unmatched_entries(const std::vector<service::chapter>& feed,
                                           const release_rules& rules) {
  std::vector<std::string> unmatched;
  const auto any_group = [&](const std::string& entry) {
    return std::any_of(feed.begin(), feed.end(), [&](const service::chapter& c) {
      return std::any_of(c.groups.begin(), c.groups.end(),
                         [&](const service::group& g) { return names_group(entry, g); });
    });
  };
  for (const auto& [key, list] : {std::pair{"download.groups", &rules.groups},
                                  std::pair{"download.exclude_groups", &rules.exclude_groups}}) {
    for (const auto& entry : *list) {
      if (!any_group(entry)) {
        unmatched.push_back(std::string{key} + ": " + quote_for_message(entry, 80) +
                            " matches no group of this title's releases");
      }
    }
  }
  for (const auto& entry : rules.exclude_uploaders) {
    if (std::none_of(feed.begin(), feed.end(),
                     [&](const service::chapter& c) { return names_uploader(entry, c); })) {
      unmatched.push_back("download.exclude_uploaders: " + quote_for_message(entry, 80) +
                          " matches no uploader of this title's releases");
    }
  }
  return unmatched;
}

// "Group A, Group B", or "no group": what tells releases of one chapter apart in their names.
std::string groups_label(const service::chapter& c) {
  std::string label;
  for (const auto& g : c.groups)
    label += (label.empty() ? "" : ", ") + (g.name.empty() ? g.id.substr(0, 8) : g.name);
  return label.empty() ? "no group" : label;
}

bool shares_group(const service::chapter& c, const std::set<std::string>& groups) {
  return std::any_of(c.groups.begin(), c.groups.end(),
                     [&](const service::group& g) { return groups.contains(g.id); });
}

// Names on disk stay with their chapters; every name in use is out of reach of the new ones, so a
// new chapter can never take a folder or archive that holds another.
void name_chapters(std::vector<planned_chapter>& chapters, const on_disk& existing,
                   bool with_groups) {
  std::set<std::string> used = existing.taken;
  for (auto& planned : chapters) {
    if (const auto found = existing.names.find(planned.chapter.id); found != existing.names.end()) {
      planned.folder = found->second;
      used.insert(storage::name_key(planned.folder));
    }
  }
  for (auto& planned : chapters) {
    if (!planned.folder.empty()) continue;
    // Room for the suffixes a chapter's name may get on disk (".cbz.part").
    std::string wanted = storage::chapter_folder_name(planned.chapter);
    if (with_groups) wanted += " [" + groups_label(planned.chapter) + "]";
    const std::string plain = storage::portable_name(wanted, "chapter", max_folder_bytes);
    std::string folder = plain;
    if (used.contains(storage::name_key(folder))) {
      const std::string id = planned.chapter.id.substr(0, 8);
      // Cut first, so the telling suffix survives the length limit.
      folder = storage::portable_name(plain, "chapter", max_folder_bytes - 11) + " [" + id + "]";
      // A title from the service may already read like that name: count on until one is free.
      for (int n = 2; used.contains(storage::name_key(folder)); ++n) {
        const std::string suffix = " [" + id + "] (" + std::to_string(n) + ")";
        folder =
            storage::portable_name(plain, "chapter", max_folder_bytes - suffix.size()) + suffix;
      }
    }
    used.insert(storage::name_key(folder));
    planned.folder = std::move(folder);
  }
}

// How two releases of one chapter compare, by the first rule that tells them apart: whether the
// first goes before the second, and the rule. nullopt when no rule does.
struct release_order {
  const on_disk& existing;
  const release_rules& rules;
  const std::map<std::pair<std::string, std::string>, int>& group_size;
  const std::set<std::string>& previous_groups;

  int largest_group(const service::chapter& c) const {
    int best = 0;
    for (const auto& g : c.groups) {
      if (const auto found = group_size.find({c.language, g.id}); found != group_size.end()) {
        best = std::max(best, found->second);
      }
    }
    return best;
  }

  std::optional<std::pair<bool, release_rule>> first_difference(const service::chapter& a,
                                                                const service::chapter& b) const {
    // What is already whole on disk is never fetched again as another release.
    const bool a_kept = existing.complete.contains(a.id);
    const bool b_kept = existing.complete.contains(b.id);
    if (a_kept != b_kept) return std::pair{a_kept, release_rule::complete_on_disk};
    const std::size_t a_rank = preferred_rank(a, rules), b_rank = preferred_rank(b, rules);
    if (a_rank != b_rank) return std::pair{a_rank < b_rank, release_rule::preferred_group};
    const bool a_same = shares_group(a, previous_groups);
    const bool b_same = shares_group(b, previous_groups);
    if (a_same != b_same) return std::pair{a_same, release_rule::previous_group};
    const int a_size = largest_group(a), b_size = largest_group(b);
    if (a_size != b_size) return std::pair{a_size > b_size, release_rule::most_chapters};
    const std::string& a_when = a.publish_at.empty() ? a.created_at : a.publish_at;
    const std::string& b_when = b.publish_at.empty() ? b.created_at : b.publish_at;
    if (a_when != b_when) return std::pair{a_when < b_when, release_rule::earliest};
    if (a.id != b.id) return std::pair{a.id < b.id, release_rule::lowest_id};
    return std::nullopt;
  }

  bool operator()(const service::chapter* a, const service::chapter* b) const {
    const auto difference = first_difference(*a, *b);
    return difference && difference->first;
  }
};

}  // namespace

std::string_view to_string(skip_cause cause) {
  switch (cause) {
    case skip_cause::external:
      return "external";
    case skip_cause::unavailable:
      return "unavailable";
    case skip_cause::no_pages:
      return "no_pages";
    case skip_cause::excluded:
      return "excluded";
    case skip_cause::filtered:
      return "filtered";
  }
  return "unknown";
}

std::string_view to_string(release_rule rule) {
  switch (rule) {
    case release_rule::only_release:
      return "only_release";
    case release_rule::language:
      return "language";
    case release_rule::complete_on_disk:
      return "complete_on_disk";
    case release_rule::preferred_group:
      return "preferred_group";
    case release_rule::previous_group:
      return "previous_group";
    case release_rule::most_chapters:
      return "most_chapters";
    case release_rule::earliest:
      return "earliest";
    case release_rule::lowest_id:
      return "lowest_id";
    case release_rule::all_releases:
      return "all_releases";
  }
  return "unknown";
}

release_choices gather_releases(const std::vector<service::chapter>& feed,
                                const std::vector<std::string>& languages,
                                const release_rules& rules, const chapter_filter& filter) {
  auto preference = [&](const std::string& language) {
    const auto found = std::find(languages.begin(), languages.end(), language);
    return static_cast<std::size_t>(found - languages.begin());
  };
  release_choices out;
  out.rules = rules;
  out.unmatched = unmatched_entries(feed, rules);
  std::map<order_key, std::vector<const service::chapter*>> by_number;
  for (const auto& c : feed) {
    if (preference(c.language) == languages.size()) continue;  // not a wanted language
    by_number[key_of(c)].push_back(&c);
  }
  const auto skip = [&](const service::chapter& c, std::string reason, skip_cause cause) {
    out.reading_order.push_back({true, out.skipped.size()});
    out.skipped.push_back({c, std::move(reason), cause});
  };
  for (auto& [key, every_release] : by_number) {
    // The ranges come first: what is left out by them neither counts nor is chosen.
    std::vector<const service::chapter*> in_range;
    std::optional<std::string> filtered;
    for (const auto* r : every_release) {
      if (auto why = filtered_out(*r, filter)) {
        if (!filtered) filtered = std::move(why);
      } else {
        in_range.push_back(r);
      }
    }
    if (in_range.empty()) {
      skip(*every_release.front(), *filtered, skip_cause::filtered);
      continue;
    }
    std::vector<const service::chapter*> releases;
    for (const auto* r : in_range) {
      if (excluded(*r, rules)) continue;
      releases.push_back(r);
      // How many downloadable chapters each group made, per language.
      if (downloadable(*r)) {
        for (const auto& g : r->groups) ++out.group_size[{r->language, g.id}];
      }
    }
    if (releases.empty()) {
      skip(*in_range.front(), "every release is by an excluded group or uploader",
           skip_cause::excluded);
      continue;
    }
    std::stable_sort(releases.begin(), releases.end(), [&](const auto* a, const auto* b) {
      return preference(a->language) < preference(b->language);
    });
    const auto first = std::find_if(releases.begin(), releases.end(),
                                    [](const auto* r) { return downloadable(*r); });
    if (first == releases.end()) {
      const auto& front = *releases.front();
      skip(front, why_not(front),
           front.external_url  ? skip_cause::external
           : front.unavailable ? skip_cause::unavailable
                               : skip_cause::no_pages);
      continue;
    }
    const std::string language = (*first)->language;
    chapter_releases chapter;
    for (const auto* r : releases) {
      if (!downloadable(*r)) continue;
      if (r->language == language) {
        chapter.candidates.push_back(*r);
      } else {
        chapter.other_languages = true;
      }
    }
    out.reading_order.push_back({false, out.chapters.size()});
    out.chapters.push_back(std::move(chapter));
  }
  return out;
}

album_plan choose_releases(const release_choices& choices, const on_disk& existing) {
  album_plan plan;
  plan.unmatched = choices.unmatched;
  plan.skipped = choices.skipped;
  std::set<std::string> previous_groups;
  const release_order order{existing, choices.rules, choices.group_size, previous_groups};
  for (const auto& [skipped, index] : choices.reading_order) {
    if (skipped) {
      plan.reading_order.push_back({true, index});
      continue;
    }
    const auto& chapter = choices.chapters[index];
    std::vector<const service::chapter*> candidates;
    for (const auto& r : chapter.candidates) candidates.push_back(&r);
    std::stable_sort(candidates.begin(), candidates.end(), order);
    const auto* chosen = candidates.front();
    release_rule rule =
        chapter.other_languages ? release_rule::language : release_rule::only_release;
    if (candidates.size() > 1) {
      // The runner-up shares the longest run of rules with the chosen one: the rule that tells
      // them apart is the one that decided.
      if (const auto difference = order.first_difference(*chosen, *candidates[1])) {
        rule = difference->second;
      }
    }
    previous_groups.clear();
    for (const auto& g : chosen->groups) previous_groups.insert(g.id);

    for (const auto* r : candidates) {
      plan.reading_order.push_back({false, plan.chapters.size()});
      plan.chapters.push_back({*r, {}});
      plan.chosen_by[r->id] = r == chosen ? rule : release_rule::all_releases;
      if (!choices.rules.all_releases) break;
    }
  }
  name_chapters(plan.chapters, existing, choices.rules.all_releases);
  return plan;
}

album_plan make_plan(const std::vector<service::chapter>& feed,
                     const std::vector<std::string>& languages, const on_disk& existing,
                     const release_rules& rules, const chapter_filter& filter) {
  return choose_releases(gather_releases(feed, languages, rules, filter), existing);
}

}  // namespace comicfetch::plan
