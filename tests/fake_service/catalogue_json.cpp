// The catalogue as the API's JSON: manga, chapter and related entities, and the manga, feed,
// at-home and legacy-mapping answers with the real service's validation.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <ctime>

#include "server_impl.hpp"

namespace fake_service {

namespace {

// Checks the form alone: 36 characters, hyphens at positions 8, 13, 18 and 23, and a hex digit in
// each other place. The version and variant digits are not looked at. The length test comes first,
// so the loop can index without further checks.
bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!is_hex(s[i])) {
      return false;
    }
  }
  return true;
}

// Accepts two lower-case letters, or two, a hyphen and two more: "en" and "pt-br" pass, while
// "EN", "pt-BR" and "zh-Hant" are refused.
bool is_language(std::string_view s) {
  auto lowers = [](std::string_view p) {
    return std::all_of(p.begin(), p.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  };
  if (s.size() == 2) return lowers(s);
  // The size test must stay first: it is what makes reading s[2] and taking substr(3) valid.
  return s.size() == 5 && s[2] == '-' && lowers(s.substr(0, 2)) && lowers(s.substr(3));
}

// Tests the shape, not the calendar, so 2024-13-45T99:99:99 passes. A trailing "Z" or "+00:00"
// makes the string longer than 19 and is refused. The fixed, zero-padded width is what lets
// feed_reply compare these values as plain text.
bool is_datetime(std::string_view s) {  // YYYY-MM-DDTHH:MM:SS
  static const char* shape = "dddd-dd-ddTdd:dd:dd";
  if (s.size() != 19) return false;
  for (std::size_t i = 0; i < 19; ++i) {
    if (shape[i] == 'd') {
      // std::isdigit is undefined for negative values, which a plain char can hold for non-ASCII
      // input, hence the cast.
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    } else if (s[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

// The whole string has to be a number that fits. "-5" gives -5, so callers check the range
// themselves. Empty text, "12a", "+5" and a value too large for long long all give nullopt.
std::optional<long long> parse_int(std::string_view s) {
  long long v = 0;
  if (s.empty()) return std::nullopt;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // pointer is compared as well; without that "12a" would be read as 12.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// UTC time to the second in the same 19-character form that is_datetime accepts, so the result can
// be compared as text with first19 of a chapter's timestamp.
std::string now_iso() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // gmtime_r fills the local tm; std::gmtime would hand out storage shared between calls.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// Drops whatever follows the seconds, such as an offset: "2024-05-01T10:00:00+00:00" becomes
// "2024-05-01T10:00:00". A shorter string comes back whole. The offset is discarded, not applied,
// so comparisons hold between times written in the same zone.
std::string first19(const std::string& s) { return s.substr(0, 19); }

// Reads the number at the start of the text and ignores what follows, so "10.5" gives 10.5 and
// "12a" gives 12. Null, empty and text with no leading number, such as "abc", give nullopt.
std::optional<double> number_of(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s->c_str(), &end);
  if (end == s->c_str()) return std::nullopt;
  return v;
}

// Negative: a before b. Null or non-numeric values sort after numbers in ascending order.
int compare_numeric(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  const auto x = number_of(a), y = number_of(b);
  // Comparing as numbers puts "2" before "10", which a text comparison would reverse. "10" and
  // "10.0" count as equal, which leaves the decision to the next sort key.
  if (x && y) return *x < *y ? -1 : (*x > *y ? 1 : 0);
  if (x) return -1;
  if (y) return 1;
  const std::string sa = a.value_or(""), sb = b.value_or("");
  // Neither side is a number here. A value that is present, even an empty one, goes before null;
  // two present values are then compared as text.
  if (a.has_value() != b.has_value()) return a.has_value() ? -1 : 1;
  return sa.compare(sb) < 0 ? -1 : (sa == sb ? 0 : 1);
}

// An API answer, written as the real service writes it when `options.real_shapes` asks for it.
reply api_reply(const settings& options, const json& body) {
  reply r = json_reply(200, body);
  if (!options.real_shapes) return r;
  // '/' appears in JSON text only inside strings, so escaping every one changes no value.
  std::string text;
  // The extra sixteenth is room for the added backslashes. It is an estimate: a body with more
  // slashes still works, as the string grows by itself.
  text.reserve(r.body->size() + r.body->size() / 16);
  for (const char c : *r.body) {
    // "a/b" is sent as "a\/b", which a JSON parser reads back as "a/b". A client that searches the
    // raw text instead of parsing it will see the difference.
    if (c == '/') text += '\\';
    text += c;
  }
  // The body is held as a shared string that is const, so it is replaced by a new one rather than
  // edited in place. The loop above has finished reading the old one by now.
  r.body = std::make_shared<const std::string>(std::move(text));
  return r;
}

}  // namespace

// ------------------------------------------------------------------------- JSON builders
json server::impl::manga_attributes(const manga& m) const {
  json a;
  // A default json value is null, so the object is created first; a manga without titles then
  // gives {} and not null.
  a["title"] = json::object();
  for (const auto& [k, v] : m.title) a["title"][k] = v;
  a["altTitles"] = json::array();
  // Each alternative title is an object of its own with one key, so the same language can appear
  // several times; a single object would keep one title per language.
  for (const auto& [k, v] : m.alt_titles) a["altTitles"].push_back(json{{k, v}});
  // An empty description is sent as [] and a filled one as an object keyed by language, so a
  // client has to cope with both types.
  if (m.description.empty()) {
    a["description"] = json::array();
  } else {
    a["description"] = json::object();
    for (const auto& [k, v] : m.description) a["description"][k] = v;
  }
  a["isLocked"] = false;
  // The legacy id is written as a string, 42 as "42". Both branches are spelled as json because
  // the conditional operator needs a common type.
  a["links"] = m.legacy_id ? json{{"mu", std::to_string(*m.legacy_id)}} : json(nullptr);
  a["originalLanguage"] = m.original_language;
  a["lastVolume"] = "";
  a["lastChapter"] = "";
  a["publicationDemographic"] = m.demographic ? json(*m.demographic) : json(nullptr);
  a["status"] = m.status;
  a["year"] = m.year ? json(*m.year) : json(nullptr);
  a["contentRating"] = m.content_rating;
  a["tags"] = json::array();
  for (const auto& tg : m.tags) {
    // nlohmann::json turns a braced list into an object when each element is a pair starting with
    // a string. The doubled braces around "en" matter: {"en", name} alone would become a
    // two-element array.
    a["tags"].push_back({{"id", tg.id},
                         {"type", "tag"},
                         {"attributes",
                          {{"name", {{"en", tg.name}}},
                           {"description", json::object()},
                           {"group", tg.group},
                           {"version", 1}}},
                         {"relationships", json::array()}});
  }
  a["state"] = "published";
  a["chapterNumbersResetOnNewVolume"] = false;
  a["createdAt"] = m.created_at;
  a["updatedAt"] = m.updated_at;
  a["version"] = m.version;
  json langs = json::array();
  if (m.available_languages) {
    // An explicit list is sent as it stands, in its own order and with its null entries kept,
    // whatever languages the chapters have.
    for (const auto& l : *m.available_languages) langs.push_back(l ? json(*l) : json(nullptr));
  } else {
    // Without an explicit list the languages come from the chapters. The set removes duplicates
    // and sorts: chapters in fr, en and en give ["en", "fr"].
    std::set<std::string> seen;
    for (const auto& c : m.chapters) seen.insert(c.language);
    for (const auto& l : seen) langs.push_back(l);
  }
  a["availableTranslatedLanguages"] = langs;
  // This is the last chapter in stored order, not the one with the latest date. The empty test has
  // to come first, as back() on an empty vector is undefined.
  a["latestUploadedChapter"] = m.chapters.empty() ? json(nullptr) : json(m.chapters.back().id);
  return a;
}

json server::impl::manga_entity(const manga& m, const std::set<std::string>& includes) const {
  json rel = json::array();
  // `type` serves both as the relationship's type and as the name looked up in `includes`. Without
  // a match the entry has just id and type. Someone who is both author and artist gets two entries
  // with the same id.
  auto people = [&](const std::vector<person>& list, const char* type) {
    for (const auto& p : list) {
      json r = {{"id", p.id}, {"type", type}};
      if (includes.count(type)) {
        r["attributes"] = {{"name", p.name},
                           {"imageUrl", nullptr},
                           {"biography", json::object()},
                           {"twitter", nullptr},
                           {"pixiv", nullptr},
                           {"website", nullptr},
                           {"createdAt", m.created_at},
                           {"updatedAt", m.updated_at},
                           {"version", 1}};
      }
      rel.push_back(r);
    }
  };
  people(m.authors, "author");
  people(m.artists, "artist");
  // Without a cover file the relationship is left out altogether, rather than sent with an empty
  // name.
  if (!m.cover_file.empty()) {
    json r = {{"id", m.cover_id}, {"type", "cover_art"}};
    if (includes.count("cover_art")) {
      r["attributes"] = {{"description", ""},
                         {"volume", "1"},
                         {"fileName", m.cover_file},
                         {"locale", m.original_language},
                         {"createdAt", m.created_at},
                         {"updatedAt", m.updated_at},
                         {"version", 1}};
    }
    rel.push_back(r);
  }
  // The creator is sent without attributes even when the query includes "creator".
  rel.push_back({{"id", make_uuid(data.seed(), "user:creator")}, {"type", "creator"}});
  return {
      {"id", m.id}, {"type", "manga"}, {"attributes", manga_attributes(m)}, {"relationships", rel}};
}

json server::impl::chapter_entity(const manga& m, const chapter& c,
                                  const std::set<std::string>& includes) const {
  json a;
  a["volume"] = c.volume ? json(*c.volume) : json(nullptr);
  a["chapter"] = c.number ? json(*c.number) : json(nullptr);
  a["title"] = c.title ? json(*c.title) : json(nullptr);
  a["translatedLanguage"] = c.language;
  a["externalUrl"] = c.external_url ? json(*c.external_url) : json(nullptr);
  // When the field is omitted the key is absent, which a client must be able to tell apart from
  // false.
  if (!c.omit_unavailable_field) a["isUnavailable"] = c.unavailable;
  a["publishAt"] = c.publish_at;
  a["readableAt"] = c.readable_at;
  a["createdAt"] = c.created_at;
  a["updatedAt"] = c.updated_at;
  a["pages"] = c.pages;
  a["version"] = c.version;
  json rel = json::array();
  for (const auto& g : c.groups) {
    json r = {{"id", g.id}, {"type", "scanlation_group"}};
    // bare_relationships wins over the query's includes for groups and for the uploader, but the
    // manga relationship below does not look at it.
    if (includes.count("scanlation_group") && !c.bare_relationships) {
      r["attributes"] = {{"name", g.name},
                         {"altNames", json::array()},
                         {"locked", false},
                         {"website", nullptr},
                         {"ircServer", nullptr},
                         {"ircChannel", nullptr},
                         {"discord", nullptr},
                         {"contactEmail", nullptr},
                         {"description", nullptr},
                         {"twitter", nullptr},
                         {"mangaUpdates", nullptr},
                         {"focusedLanguages", json::array({c.language})},
                         {"official", false},
                         {"verified", false},
                         {"inactive", false},
                         {"publishDelay", nullptr},
                         {"exLicensed", false},
                         {"createdAt", m.created_at},
                         {"updatedAt", m.updated_at},
                         {"version", 1}};
      // The full attribute set is built first and the one key then removed, so a group without the
      // field differs from the others in nothing else.
      if (g.omit_ex_licensed) r["attributes"].erase("exLicensed");
    }
    rel.push_back(r);
  }
  json mr = {{"id", m.id}, {"type", "manga"}};
  // The complete manga attributes are repeated in each chapter of a feed that includes "manga".
  if (includes.count("manga")) mr["attributes"] = manga_attributes(m);
  rel.push_back(mr);
  json ur = {
      {"id", c.uploader_id.empty() ? make_uuid(data.seed(), "user:uploader") : c.uploader_id},
      {"type", "user"}};
  if (includes.count("user") && !c.bare_relationships)
    ur["attributes"] = {
        {"username", "uploader"}, {"roles", json::array({"ROLE_MEMBER"})}, {"version", 1}};
  rel.push_back(ur);
  return {{"id", c.id}, {"type", "chapter"}, {"attributes", a}, {"relationships", rel}};
}

// ------------------------------------------------------------------------- routes
reply server::impl::manga_reply(const target& t, const query_list& q) {
  // The form of the id is checked before the query and the lookup, so a malformed id is a bad
  // request while a well-formed unknown one gets 404.
  if (!is_uuid(t.id)) return bad_request("Error validating /id: String does not match UUID format");
  std::set<std::string> includes;
  // All six values pass validation, but manga_entity acts on author, artist and cover_art; the
  // other three leave the answer unchanged.
  static const std::set<std::string> allowed = {"author", "artist",  "cover_art",
                                                "manga",  "creator", "tag"};
  for (const auto& [k, v] : q) {
    if (k != "includes[]")
      return bad_request("Error validating query: unknown parameter \"" + k + "\"");
    if (!allowed.count(v))
      return bad_request("Error validating /includes/0: \"" + v + "\" is not a valid value");
    includes.insert(v);
  }
  const manga* m = data.find_manga(t.id);
  if (!m) return error_reply(404, "Not found", "Manga could not be found");
  return api_reply(
      options, {{"result", "ok"}, {"response", "entity"}, {"data", manga_entity(*m, includes)}});
}

reply server::impl::feed_reply(const target& t, const query_list& q, std::int64_t total_delta) {
  if (!is_uuid(t.id)) return bad_request("Error validating /id: String does not match UUID format");
  long long limit = 100, offset = 0;
  std::set<std::string> languages, ratings, includes, original_languages, excluded_original,
      excluded_groups, excluded_uploaders;
  bool ratings_sent = false;
  // A vector rather than a map, because the position of a key is its priority: the first one
  // decides and later ones break ties.
  std::vector<std::pair<std::string, bool>> order;  // key, ascending
  // Three states each: not sent, 0 and 1. Not sent means no filter, which is different from 0.
  std::optional<bool> empty_pages, future_publish, external_url;
  std::string created_since, updated_since, publish_since;
  static const std::set<std::string> rating_values = {"safe", "suggestive", "erotica",
                                                      "pornographic"};
  static const std::set<std::string> include_values = {"manga", "scanlation_group", "user"};
  static const std::set<std::string> order_keys = {"createdAt",  "updatedAt", "publishAt",
                                                   "readableAt", "volume",    "chapter"};
  auto flag = [](const std::string& v) -> std::optional<bool> {
    if (v == "0") return false;
    if (v == "1") return true;
    return std::nullopt;
  };
  // The whole query is validated before the catalogue is touched, and the first bad parameter ends
  // the request. List parameters add up when repeated; for single values such as limit, the last
  // one wins.
  for (const auto& [k, v] : q) {
    if (k == "limit") {
      const auto n = parse_int(v);
      if (!n) return bad_request("Error validating /limit: must be an integer");
      if (*n < 1 || *n > 500)
        return bad_request("Error validating /limit: Integer value must be between 1 and 500");
      limit = *n;
    } else if (k == "offset") {
      const auto n = parse_int(v);
      if (!n) return bad_request("Error validating /offset: must be an integer");
      if (*n < 0) return bad_request("Error validating /offset: Integer value must be at least 0");
      offset = *n;
    } else if (k == "translatedLanguage[]" || k == "originalLanguage[]" ||
               k == "excludedOriginalLanguage[]") {
      if (!is_language(v))
        return bad_request("Error validating /" + k + ": \"" + v + "\" is not a language code");
      (k == "translatedLanguage[]" ? languages
       : k == "originalLanguage[]" ? original_languages
                                   : excluded_original)
          .insert(v);
    } else if (k == "contentRating[]") {
      if (!rating_values.count(v))
        return bad_request("Error validating /contentRating/0: \"" + v + "\" is not a valid value");
      ratings.insert(v);
      ratings_sent = true;
    } else if (k == "includes[]") {
      if (!include_values.count(v))
        return bad_request("Error validating /includes/0: \"" + v + "\" is not a valid value");
      includes.insert(v);
    } else if (k == "excludedGroups[]" || k == "excludedUploaders[]") {
      if (!is_uuid(v))
        return bad_request("Error validating /" + k + ": String does not match UUID format");
      (k == "excludedGroups[]" ? excluded_groups : excluded_uploaders).insert(lower(v));
    } else if (k.rfind("order[", 0) == 0 && k.back() == ']') {
      // Cuts the key out of the brackets: "order[chapter]" has 14 characters, so 7 are taken from
      // position 6. The prefix and the closing bracket guarantee a length of at least 7, so the
      // subtraction cannot wrap; "order[]" gives an empty key, refused next.
      const std::string key = k.substr(6, k.size() - 7);
      if (!order_keys.count(key))
        return bad_request("Error validating query: unknown parameter \"" + k + "\"");
      if (v != "asc" && v != "desc")
        return bad_request("Error validating /order/" + key + ": must be asc or desc");
      // A repeated key loses its earlier place and goes to the end with its new direction: volume
      // asc, chapter asc, volume desc leaves chapter asc, then volume desc.
      order.erase(
          std::remove_if(order.begin(), order.end(), [&](const auto& o) { return o.first == key; }),
          order.end());
      order.emplace_back(key, v == "asc");
    } else if (k == "includeEmptyPages" || k == "includeFuturePublishAt" ||
               k == "includeExternalUrl" || k == "includeFutureUpdates") {
      // includeFutureUpdates is validated like the others but has no effect on the result.
      const auto b = flag(v);
      if (!b) return bad_request("Error validating /" + k + ": must be 0 or 1");
      if (k == "includeEmptyPages")
        empty_pages = b;
      else if (k == "includeFuturePublishAt")
        future_publish = b;
      else if (k == "includeExternalUrl")
        external_url = b;
    } else if (k == "createdAtSince" || k == "updatedAtSince" || k == "publishAtSince") {
      if (!is_datetime(v))
        return bad_request("Error validating /" + k + ": must match YYYY-MM-DDTHH:MM:SS");
      (k == "createdAtSince"   ? created_since
       : k == "updatedAtSince" ? updated_since
                               : publish_since) = v;
    } else {
      return bad_request("Error validating query: unknown parameter \"" + k + "\"");
    }
  }
  // Uses the limit as asked for, before the cap below lowers it. Reaching the window exactly is
  // allowed: with a window of 1000, offset 900 and limit 100 pass, offset 901 does not.
  if (offset + limit > options.feed_window) {
    return bad_request("Collection size limit exceeded: offset + limit must not be above " +
                       std::to_string(options.feed_window));
  }
  // With no rating in the query, a pornographic manga yields an empty feed, not an error; the
  // client has to ask for that rating.
  if (!ratings_sent) ratings = {"safe", "suggestive", "erotica"};
  // Lowered without an error, and the answer reports the lowered value: with a cap of 100, a
  // request for 500 gets "limit": 100. A client that moves its offset by what it asked for would
  // skip chapters.
  limit = std::min<long long>(limit, options.feed_limit_cap);

  json items = json::array();
  std::int64_t total = 0;
  // An unknown manga is not a 404 here: the answer is a normal collection with no items.
  if (const manga* m = data.find_manga(t.id)) {
    // Read once, so that all chapters are judged against the same moment.
    const std::string now = now_iso();
    // Chapters with a future date are hidden by default, but sending any of these three flags
    // lifts that, even with value 0: includeEmptyPages=0 alone lets future chapters through.
    const bool default_published = !empty_pages && !future_publish && !external_url;
    std::vector<const chapter*> matches;
    const bool manga_ok =
        ratings.count(m->content_rating) &&
        (original_languages.empty() || original_languages.count(m->original_language)) &&
        !excluded_original.count(m->original_language);
    if (manga_ok) {
      for (const auto& c : m->chapters) {
        const bool future = first19(c.publish_at) > now;
        if (!languages.empty() && !languages.count(c.language)) continue;
        if (default_published && future) continue;
        // The flags select rather than add: includeEmptyPages=1 keeps just the chapters without
        // pages, 0 just those with pages. The next two work the same way.
        if (empty_pages && (c.pages == 0) != *empty_pages) continue;
        if (future_publish && future != *future_publish) continue;
        if (external_url && c.external_url.has_value() != *external_url) continue;
        if (!excluded_uploaders.empty() && excluded_uploaders.count(lower(c.uploader_id))) continue;
        // One excluded group is enough to drop a chapter, even if other groups worked on it too.
        if (!excluded_groups.empty() &&
            std::any_of(c.groups.begin(), c.groups.end(),
                        [&](const group& g) { return excluded_groups.count(lower(g.id)) > 0; })) {
          continue;
        }
        // The bounds are inclusive: a chapter stamped exactly at the given second is kept.
        if (!created_since.empty() && first19(c.created_at) < created_since) continue;
        if (!updated_since.empty() && first19(c.updated_at) < updated_since) continue;
        if (!publish_since.empty() && first19(c.publish_at) < publish_since) continue;
        matches.push_back(&c);
      }
    }
    // Stability keeps catalogue order among equal chapters, and for all of them when no order was
    // sent, so successive pages of an unchanged catalogue neither repeat nor skip a chapter.
    std::stable_sort(matches.begin(), matches.end(), [&](const chapter* a, const chapter* b) {
      for (const auto& [key, asc] : order) {
        int r = 0;
        if (key == "volume")
          r = compare_numeric(a->volume, b->volume);
        else if (key == "chapter")
          r = compare_numeric(a->number, b->number);
        else if (key == "createdAt")
          r = a->created_at.compare(b->created_at);
        else if (key == "updatedAt")
          r = a->updated_at.compare(b->updated_at);
        else if (key == "publishAt")
          r = a->publish_at.compare(b->publish_at);
        else if (key == "readableAt")
          r = a->readable_at.compare(b->readable_at);
        // Descending order reverses the whole comparison, nulls included, so chapters without a
        // number come first there. Both tests are strict, as the sort requires.
        if (r != 0) return asc ? r < 0 : r > 0;
      }
      return false;
    });
    // Counts the matches before the page is cut, so a client can tell how many more to fetch.
    total = static_cast<std::int64_t>(matches.size());
    // With 5 matches, offset 3 and limit 10, items 3 and 4 are sent. An offset past the end gives
    // an empty list, still with result ok.
    for (long long i = offset; i < offset + limit && i < total; ++i) {
      items.push_back(chapter_entity(*m, *matches[static_cast<std::size_t>(i)], includes));
    }
  }
  // total_delta changes the reported total but not the items, so the two can disagree on purpose
  // of the caller. The maximum keeps it from going negative: 3 matches with a delta of -5 report
  // 0.
  return api_reply(options, {{"result", "ok"},
                             {"response", "collection"},
                             {"data", items},
                             {"limit", limit},
                             {"offset", offset},
                             {"total", std::max<std::int64_t>(0, total + total_delta)}});
}

reply server::impl::at_home_reply(const target& t, const query_list& q) {
  if (!is_uuid(t.id)) return bad_request("Error validating /id: String does not match UUID format");
  bool port_443 = false;
  for (const auto& [k, v] : q) {
    if (k != "forcePort443")
      return bad_request("Error validating query: unknown parameter \"" + k + "\"");
    if (v != "true" && v != "false" && v != "0" && v != "1") {
      return bad_request("Error validating /forcePort443: must be a boolean");
    }
    port_443 = v == "true" || v == "1";
  }
  if (!t.chapter) return error_reply(404, "Not found", "Chapter could not be found");
  const chapter& c = *t.chapter->chap;
  // Same answer as for an unknown chapter, so a client cannot tell the two apart here.
  if (c.unavailable) return error_reply(404, "Not found", "Chapter could not be found");
  // An external URL makes a chapter external even if it has a page count. The option then picks
  // between a 404 and an ok answer with two empty page lists.
  const bool external = c.pages <= 0 || c.external_url.has_value();
  if (external && options.external_at_home_404) {
    return error_reply(404, "Not found", "Chapter has no pages on MangaDex");
  }
  json d = json::array(), ds = json::array();
  if (!external) {
    for (const auto& p : data.pages(*t.chapter, quality::data)) d.push_back(p.name);
    for (const auto& p : data.pages(*t.chapter, quality::data_saver)) ds.push_back(p.name);
  }
  // Issued after all the refusals above, so a rejected request does not use up a token.
  const std::string token = issue_token(false);
  reply r = api_reply(options, {{"result", "ok"},
                                {"baseUrl", base_url_for(token, port_443)},
                                {"chapter", {{"hash", c.hash}, {"data", d}, {"dataSaver", ds}}}});
  if (options.rate_limit) {
    // Held across the pruning and all the reads, so the limit, remaining count and window end in
    // the headers describe one and the same state.
    std::lock_guard lock(limit_mutex);
    const auto now = steady::now();
    at_home.prune(now);
    add_rate_limit_headers(r.headers, at_home.limit, at_home.remaining(), at_home.window_end(now));
  }
  return r;
}

reply server::impl::legacy_reply(const std::string& body) {
  // The false turns exceptions off: malformed text gives a discarded value, tested next, instead
  // of a throw.
  const json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return bad_request("Body is not a JSON object");
  static const std::set<std::string> types = {"group", "manga", "chapter", "tag"};
  // The order of the tests matters: operator[] on a const object requires the key to exist, and
  // get<std::string> throws on another type.
  if (!j.contains("type") || !j["type"].is_string() || !types.count(j["type"].get<std::string>())) {
    return bad_request("Error validating /type: must be one of group, manga, chapter, tag");
  }
  if (!j.contains("ids") || !j["ids"].is_array() || j["ids"].empty()) {
    return bad_request("Error validating /ids: must be a non-empty array of integers");
  }
  const std::string type = j["type"];
  json items = json::array();
  for (const auto& v : j["ids"]) {
    // One bad id refuses the whole batch: 0, -1, 1.5 and "3" all fail.
    if (!v.is_number_integer() || v.get<long long>() < 1) {
      return bad_request("Error validating /ids: must be a non-empty array of integers");
    }
    // Placed after the check, so ids of the other types are still validated; they then give an
    // empty collection.
    if (type != "manga") continue;
    const manga* m = data.find_manga_by_legacy(v.get<std::int64_t>());
    // Unknown ids are left out without an error, so results do not line up with the request by
    // position; a client has to match on legacyId.
    if (!m) continue;
    items.push_back(
        {{"id", make_uuid(data.seed(), "mapping:" + std::to_string(v.get<long long>()))},
         {"type", "mapping_id"},
         {"attributes", {{"type", type}, {"legacyId", v.get<std::int64_t>()}, {"newId", m->id}}},
         {"relationships", json::array()}});
  }
  // The number of mappings found, not of ids asked for, and sent as both limit and total.
  const auto n = items.size();
  // Calls json_reply directly, so slashes stay unescaped here even with real_shapes on.
  return json_reply(200, {{"result", "ok"},
                          {"response", "collection"},
                          {"data", items},
                          {"limit", n},
                          {"offset", 0},
                          {"total", n}});
}

}  // namespace fake_service
