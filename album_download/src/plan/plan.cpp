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

bool shares_group(const service::chapter& c, const std::set<std::string>& groups) {
  return std::any_of(c.groups.begin(), c.groups.end(),
                     [&](const service::group& g) { return groups.contains(g.id); });
}

// Names on disk stay with their chapters; every name in use is out of reach of the new ones, so a
// new chapter can never take a folder or archive that holds another.
void name_chapters(std::vector<planned_chapter>& chapters, const on_disk& existing) {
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
    const std::string plain = storage::portable_name(storage::chapter_folder_name(planned.chapter),
                                                     "chapter", max_folder_bytes);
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

}  // namespace

album_plan make_plan(const std::vector<service::chapter>& feed,
                     const std::vector<std::string>& languages, const on_disk& existing) {
  auto preference = [&](const std::string& language) {
    const auto found = std::find(languages.begin(), languages.end(), language);
    return static_cast<std::size_t>(found - languages.begin());
  };
  std::map<order_key, std::vector<const service::chapter*>> by_number;
  // How many downloadable chapters each group made, per language.
  std::map<std::pair<std::string, std::string>, int> group_size;
  for (const auto& c : feed) {
    if (preference(c.language) == languages.size()) continue;  // not a wanted language
    by_number[key_of(c)].push_back(&c);
    if (downloadable(c)) {
      for (const auto& g : c.groups) ++group_size[{c.language, g.id}];
    }
  }

  album_plan plan;
  std::set<std::string> previous_groups;
  for (auto& [key, releases] : by_number) {
    std::stable_sort(releases.begin(), releases.end(), [&](const auto* a, const auto* b) {
      return preference(a->language) < preference(b->language);
    });
    std::optional<std::string> language;
    for (const auto* r : releases) {
      if (downloadable(*r)) {
        language = r->language;
        break;
      }
    }
    if (!language) {
      plan.skipped.push_back({*releases.front(), why_not(*releases.front())});
      continue;
    }
    std::vector<const service::chapter*> candidates;
    for (const auto* r : releases) {
      if (r->language == *language && downloadable(*r)) candidates.push_back(r);
    }
    auto largest_group = [&](const service::chapter* c) {
      int best = 0;
      for (const auto& g : c->groups) best = std::max(best, group_size[{c->language, g.id}]);
      return best;
    };
    const auto* chosen =
        *std::min_element(candidates.begin(), candidates.end(), [&](const auto* a, const auto* b) {
          // What is already whole on disk is never fetched again as another release.
          const bool a_kept = existing.complete.contains(a->id);
          const bool b_kept = existing.complete.contains(b->id);
          if (a_kept != b_kept) return a_kept;
          const bool a_same = shares_group(*a, previous_groups);
          const bool b_same = shares_group(*b, previous_groups);
          if (a_same != b_same) return a_same;
          const int a_size = largest_group(a), b_size = largest_group(b);
          if (a_size != b_size) return a_size > b_size;
          const std::string& a_when = a->publish_at.empty() ? a->created_at : a->publish_at;
          const std::string& b_when = b->publish_at.empty() ? b->created_at : b->publish_at;
          if (a_when != b_when) return a_when < b_when;
          return a->id < b->id;
        });
    previous_groups.clear();
    for (const auto& g : chosen->groups) previous_groups.insert(g.id);

    plan.chapters.push_back({*chosen, {}});
  }
  name_chapters(plan.chapters, existing);
  return plan;
}

}  // namespace comicfetch::plan
