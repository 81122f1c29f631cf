#include "service/json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>

#include "text/quote.hpp"
#include "text/shapes.hpp"
#include "text/utf8.hpp"

namespace comicfetch::service {
namespace {

using nlohmann::json;

// How much of a bad value an error message repeats.
constexpr std::size_t most_shown_bytes = 100;

// Parser events in one answer: a 500-chapter feed page makes about 100,000, a hostile answer of
// tiny values within the body cap 30 million, and a tree of those would take gigabytes.
constexpr std::size_t most_parse_events = 1'000'000;

json parse_body(std::string_view body, const json::parser_callback_t& keep = nullptr) {
  std::size_t events = 0;
  const json::parser_callback_t bounded = [&](int depth, json::parse_event_t event, json& parsed) {
    if (++events > most_parse_events) {
      throw shape_error("the answer holds more values than any real one; it is not used");
    }
    return !keep || keep(depth, event, parsed);
  };
  json parsed = json::parse(body, bounded, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) throw shape_error("the answer is not JSON");
  if (!parsed.is_object()) throw shape_error("the answer is not a JSON object");
  return parsed;
}

void expect_ok(const json& root) {
  const auto result = root.find("result");
  if (result == root.end() || !result->is_string() || *result != "ok") {
    throw shape_error("the answer's result is not \"ok\"");
  }
}

const json& member(const json& object, const char* key, const char* where) {
  if (!object.is_object()) throw shape_error(std::string{where} + " is not an object");
  const auto found = object.find(key);
  if (found == object.end()) throw shape_error(std::string{where} + " has no \"" + key + "\"");
  return *found;
}

std::string text(const json& object, const char* key, const char* where) {
  const json& value = member(object, key, where);
  if (!value.is_string()) throw shape_error(std::string{where} + "." + key + " is not a string");
  return value.get<std::string>();
}

std::optional<std::string> optional_text(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::int64_t whole(const json& object, const char* key, const char* where) {
  const json& value = member(object, key, where);
  if (!value.is_number_integer()) {
    throw shape_error(std::string{where} + "." + key + " is not a whole number");
  }
  return value.get<std::int64_t>();
}

// Names as people typed them on the site, without the white space they left around them.
std::string trimmed(std::string text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// A map of language -> text; the service sends [] for an empty one.
std::map<std::string, std::string> localized(const json& value) {
  std::map<std::string, std::string> result;
  if (!value.is_object()) return result;
  for (const auto& [language, words] : value.items()) {
    if (words.is_string()) result[language] = trimmed(words.get<std::string>());
  }
  return result;
}

// UTF-8 read as Latin-1 and encoded again ("Ã©" for "é"): a lead byte's character (U+00C2 to
// U+00F4) followed by a continuation byte's (U+0080 to U+00BF), which real words hardly hold.
bool looks_double_encoded(std::string_view text) {
  for (std::size_t at = 0; at + 3 < text.size(); ++at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const bool lead = (byte(0) == 0xC3 && byte(1) >= 0x82 && byte(1) <= 0xB4);
    const bool continuation = byte(2) == 0xC2 && byte(3) >= 0x80 && byte(3) <= 0xBF;
    if (lead && continuation) return true;
  }
  return false;
}

std::string pick(const std::map<std::string, std::string>& texts,
                 const std::vector<std::string>& languages) {
  for (const auto& language : languages) {
    if (auto found = texts.find(language); found != texts.end() && !found->second.empty()) {
      return found->second;
    }
  }
  for (const char* fallback : {"en", "ja-ro", "ja"}) {
    if (auto found = texts.find(fallback); found != texts.end() && !found->second.empty()) {
      return found->second;
    }
  }
  for (const auto& [language, words] : texts) {
    if (!words.empty()) return words;
  }
  return {};
}

std::vector<group> groups_of(const json& item) {
  std::vector<group> result;
  const auto relationships = item.find("relationships");
  if (relationships == item.end() || !relationships->is_array()) return result;
  for (const auto& relation : *relationships) {
    if (optional_text(relation, "type") != "scanlation_group") continue;
    group g;
    g.id = optional_text(relation, "id").value_or("");
    if (const auto attributes = relation.find("attributes");
        attributes != relation.end() && attributes->is_object()) {
      g.name = trimmed(optional_text(*attributes, "name").value_or(""));
    }
    if (!g.id.empty()) result.push_back(std::move(g));
  }
  return result;
}

std::string uploader_of(const json& item) {
  const auto relationships = item.find("relationships");
  if (relationships == item.end() || !relationships->is_array()) return {};
  for (const auto& relation : *relationships) {
    if (optional_text(relation, "type") == "user")
      return optional_text(relation, "id").value_or("");
  }
  return {};
}

chapter chapter_of(const json& item) {
  chapter c;
  c.id = text(item, "id", "a chapter");
  if (!is_uuid(c.id)) throw shape_error("a chapter id is not a UUID");
  const json& attributes = member(item, "attributes", "a chapter");
  if (!attributes.is_object()) throw shape_error("a chapter's attributes are not an object");
  c.volume = optional_text(attributes, "volume");
  c.number = optional_text(attributes, "chapter");
  // Titles come padded with white space; one of white space alone is no title, so that a
  // oneshot without one is told apart from the others by its id, as with a null title.
  if (auto title = optional_text(attributes, "title")) {
    if (std::string words = trimmed(std::move(*title)); !words.empty()) c.title = std::move(words);
  }
  c.language = optional_text(attributes, "translatedLanguage").value_or("");
  if (const auto pages = attributes.find("pages");
      pages != attributes.end() && pages->is_number_integer()) {
    c.pages = static_cast<int>(std::clamp<std::int64_t>(pages->get<std::int64_t>(), 0, 100000));
  }
  c.external_url = optional_text(attributes, "externalUrl");
  if (const auto unavailable = attributes.find("isUnavailable");
      unavailable != attributes.end() && unavailable->is_boolean()) {
    c.unavailable = unavailable->get<bool>();
  }
  c.publish_at = optional_text(attributes, "publishAt").value_or("");
  c.created_at = optional_text(attributes, "createdAt").value_or("");
  c.groups = groups_of(item);
  c.uploader = uploader_of(item);
  return c;
}

std::vector<std::string> file_list(const json& chapter, const char* key) {
  std::vector<std::string> result;
  const json& list = member(chapter, key, "the at-home chapter");
  if (!list.is_array())
    throw shape_error(std::string{"the at-home chapter."} + key + " is not a list");
  for (const auto& file : list) {
    if (!file.is_string()) throw shape_error(std::string{"a page in "} + key + " is not a string");
    result.push_back(file.get<std::string>());
  }
  return result;
}

}  // namespace

manga parse_manga(std::string_view body, const std::vector<std::string>& languages) {
  const json root = parse_body(body);
  expect_ok(root);
  const json& data = member(root, "data", "the answer");
  manga m;
  m.id = text(data, "id", "the manga");
  if (!is_uuid(m.id)) throw shape_error("the manga id is not a UUID");
  const json& attributes = member(data, "attributes", "the manga");
  if (!attributes.is_object()) throw shape_error("the manga's attributes are not an object");
  m.titles = localized(member(attributes, "title", "the manga's attributes"));
  std::map<std::string, std::string> alt_by_language;
  if (const auto alt = attributes.find("altTitles"); alt != attributes.end() && alt->is_array()) {
    for (const auto& one : *alt) {
      for (const auto& [language, words] : localized(one)) {
        if (words.empty()) continue;
        // Of several in one language, the first that was not mangled on its way in.
        const auto [kept, added] = alt_by_language.emplace(language, words);
        if (!added && looks_double_encoded(kept->second) && !looks_double_encoded(words)) {
          kept->second = words;
        }
      }
    }
  }
  // The main title when it is in a wanted language, else an alternative title in one.
  m.title.clear();
  for (const auto& language : languages) {
    if (auto found = m.titles.find(language); found != m.titles.end() && !found->second.empty()) {
      m.title = found->second;
      break;
    }
    if (auto found = alt_by_language.find(language); found != alt_by_language.end()) {
      m.title = found->second;
      break;
    }
  }
  if (m.title.empty()) m.title = pick(m.titles, languages);
  if (const auto description = attributes.find("description"); description != attributes.end()) {
    m.description = pick(localized(*description), languages);
  }
  m.original_language = optional_text(attributes, "originalLanguage").value_or("");
  m.status = optional_text(attributes, "status").value_or("");
  if (const auto year = attributes.find("year");
      year != attributes.end() && year->is_number_integer()) {
    m.year = static_cast<int>(std::clamp<std::int64_t>(year->get<std::int64_t>(), 0, 9999));
  }
  m.content_rating = optional_text(attributes, "contentRating").value_or("");
  if (const auto available = attributes.find("availableTranslatedLanguages");
      available != attributes.end() && available->is_array()) {
    for (const auto& language : *available) {
      if (language.is_string()) m.available_languages.push_back(language.get<std::string>());
    }
  }
  if (const auto tags = attributes.find("tags"); tags != attributes.end() && tags->is_array()) {
    for (const auto& tag : *tags) {
      if (!tag.is_object()) continue;
      const auto tag_attributes = tag.find("attributes");
      if (tag_attributes == tag.end() || !tag_attributes->is_object()) continue;
      const auto name = tag_attributes->find("name");
      if (name == tag_attributes->end()) continue;
      if (std::string words = pick(localized(*name), {"en"}); !words.empty()) {
        m.tags.push_back(std::move(words));
      }
    }
  }
  if (const auto relationships = data.find("relationships");
      relationships != data.end() && relationships->is_array()) {
    for (const auto& relation : *relationships) {
      const auto type = optional_text(relation, "type");
      const auto attributes_of = relation.find("attributes");
      if (!type || attributes_of == relation.end() || !attributes_of->is_object()) continue;
      if (*type == "author" || *type == "artist") {
        if (auto name = trimmed(optional_text(*attributes_of, "name").value_or(""));
            !name.empty()) {
          auto& people = *type == "author" ? m.authors : m.artists;
          if (std::find(people.begin(), people.end(), name) == people.end()) {
            people.push_back(std::move(name));
          }
        }
      } else if (*type == "cover_art") {
        m.cover_file = optional_text(*attributes_of, "fileName").value_or("");
      }
    }
  }
  return m;
}

// Keys in a feed answer sit at these depths: the answer 1, a chapter 3, its attributes 4, one of
// its relationships 5, that relation's attributes 6.
constexpr int relation_attributes_depth = 6;

feed_page parse_feed(std::string_view body) {
  // A group's attributes are most of a feed page (descriptions, links, alternative names) and only
  // its name is read: the rest is dropped as it is parsed, so 500 chapters never become a tree
  // holding all of it.
  const json root = parse_body(body, [](int depth, json::parse_event_t event, const json& key) {
    return event != json::parse_event_t::key || depth != relation_attributes_depth || key == "name";
  });
  expect_ok(root);
  feed_page page;
  const json& data = member(root, "data", "the feed");
  if (!data.is_array()) throw shape_error("the feed's data is not a list");
  page.limit = whole(root, "limit", "the feed");
  page.offset = whole(root, "offset", "the feed");
  page.total = whole(root, "total", "the feed");
  if (page.limit < 0 || page.offset < 0 || page.total < 0) {
    throw shape_error("the feed's limit, offset or total is negative");
  }
  page.chapters.reserve(data.size());
  for (const auto& item : data) page.chapters.push_back(chapter_of(item));
  return page;
}

at_home parse_at_home(std::string_view body) {
  const json root = parse_body(body);
  expect_ok(root);
  at_home result;
  result.base_url = text(root, "baseUrl", "the at-home answer");
  const json& chapter = member(root, "chapter", "the at-home answer");
  result.hash = text(chapter, "hash", "the at-home chapter");
  result.data = file_list(chapter, "data");
  result.data_saver = file_list(chapter, "dataSaver");
  // These go into addresses and file names as they are: nothing else may pass.
  if (!is_web_address(result.base_url)) {
    // Whatever sits before an '@' may be a password: it is not repeated in the message.
    std::string shown = result.base_url;
    if (const auto at = shown.find('@'); at != std::string::npos) {
      const auto scheme_end = shown.find("://");
      const auto from = scheme_end == std::string::npos ? 0 : scheme_end + 3;
      if (from <= at) shown.replace(from, at - from, "...");
    }
    throw shape_error("its baseUrl " + quote_for_message(shown, most_shown_bytes) +
                      " is not a plain http or https address");
  }
  if (!is_plain_name(result.hash)) throw shape_error("its chapter hash is not a name");
  for (const auto* files : {&result.data, &result.data_saver}) {
    for (const auto& file : *files) {
      if (!is_plain_name(file)) {
        throw shape_error("a page name " + quote_for_message(file, most_shown_bytes) +
                          " is not a plain file name");
      }
    }
  }
  return result;
}

std::vector<std::pair<std::int64_t, std::string>> parse_legacy_mapping(std::string_view body) {
  const json root = parse_body(body);
  expect_ok(root);
  const json& data = member(root, "data", "the mapping");
  if (!data.is_array()) throw shape_error("the mapping's data is not a list");
  std::vector<std::pair<std::int64_t, std::string>> result;
  for (const auto& item : data) {
    const json& attributes = member(item, "attributes", "a mapping");
    const std::int64_t legacy = whole(attributes, "legacyId", "a mapping");
    std::string uuid = text(attributes, "newId", "a mapping");
    if (!is_uuid(uuid)) throw shape_error("a mapping's newId is not a UUID");
    result.emplace_back(legacy, std::move(uuid));
  }
  return result;
}

void share_group_names(std::vector<chapter>& chapters) {
  std::map<std::string, std::string> names;
  for (const auto& c : chapters) {
    for (const auto& g : c.groups) {
      if (!g.name.empty()) names.emplace(g.id, g.name);
    }
  }
  for (auto& c : chapters) {
    for (auto& g : c.groups) {
      if (const auto found = names.find(g.id); g.name.empty() && found != names.end()) {
        g.name = found->second;
      }
    }
  }
}

std::string error_envelope_text(std::string_view body) {
  const json root = json::parse(body, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return {};
  const auto errors = root.find("errors");
  if (errors == root.end() || !errors->is_array()) return {};
  std::string result;
  for (const auto& one : *errors) {
    const auto title = optional_text(one, "title").value_or("");
    const auto detail = optional_text(one, "detail").value_or("");
    std::string line = title;
    if (!detail.empty() && detail != title) line += (line.empty() ? "" : ": ") + detail;
    if (line.empty()) continue;
    result += (result.empty() ? "" : "; ") + line;
  }
  return result;
}

namespace {

// Tokens are base64url pieces joined by dots; anything else would break the header or the file
// they are kept in.
bool token_shaped(const std::string& token) {
  constexpr std::size_t longest_token = 16 * 1024;  // far above any JSON web token of the service
  if (token.empty() || token.size() > longest_token) return false;
  return std::all_of(token.begin(), token.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '+' ||
           c == '/' || c == '=';
  });
}

bool is_bearer(const std::string& type) {
  return type.size() == 6 && std::equal(type.begin(), type.end(), "bearer",
                                        [](char a, char b) { return ascii_lower(a) == b; });
}

std::int64_t seconds_field(const json& root, const char* key) {
  const auto found = root.find(key);
  if (found == root.end() || !found->is_number_integer()) return 0;
  return std::clamp<std::int64_t>(found->get<std::int64_t>(), 0, 10LL * 365 * 24 * 3600);
}

}  // namespace

token_answer parse_token_answer(std::string_view body) {
  const json root = parse_body(body);
  if (!root.is_object()) throw shape_error("the token endpoint's answer is not a JSON object");
  token_answer answer;
  const auto access = root.find("access_token");
  if (access == root.end() || !access->is_string() || !token_shaped(access->get<std::string>())) {
    throw shape_error("the token endpoint's answer holds no access token");
  }
  answer.access_token = access->get<std::string>();
  if (const auto type = root.find("token_type");
      type != root.end() && (!type->is_string() || !is_bearer(type->get<std::string>()))) {
    throw shape_error("the token endpoint's answer holds a token of another type than Bearer");
  }
  answer.expires_in = seconds_field(root, "expires_in");
  if (answer.expires_in <= 0) throw shape_error("the token endpoint's answer says no lifetime");
  if (const auto refresh = root.find("refresh_token");
      refresh != root.end() && refresh->is_string() && token_shaped(refresh->get<std::string>())) {
    answer.refresh_token = refresh->get<std::string>();
    answer.refresh_expires_in = seconds_field(root, "refresh_expires_in");
  }
  return answer;
}

std::string token_error_code(std::string_view body) {
  const json root = json::parse(body, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return {};
  return optional_text(root, "error").value_or("");
}

std::string token_error_text(std::string_view body) {
  const json root = json::parse(body, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return {};
  const std::string code = optional_text(root, "error").value_or("");
  const std::string description = optional_text(root, "error_description").value_or("");
  if (code.empty()) return description;
  return description.empty() ? code : code + ": " + description;
}

}  // namespace comicfetch::service
