#include "storage/manifest.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include <nlohmann/json.hpp>

#include "storage/files.hpp"

namespace comicfetch::storage {
namespace {
constexpr std::size_t max_manifest_size = 16 * 1024 * 1024;
}

namespace {

// Appends `text` as a JSON string: as it is where nothing in it needs escaping (ids, file names,
// digests, most titles), otherwise through the library, which escapes it and replaces invalid
// UTF-8 from the service rather than throwing.
void append_string(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\';
  });
  if (!plain) {
    out += nlohmann::json(std::string{text})
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_string(out, *text);
  } else {
    out += "null";
  }
}

// The library's indentation, two spaces a level.
constexpr std::size_t indent_step = 2;

// Appends a list `depth` levels in, as the library lays it out: "[]" when empty, else each item
// on lines of its own, its text appended by `item(i)` after the item's indentation.
template <typename writer>
void append_list(std::string& out, std::size_t count, std::size_t depth, const writer& item) {
  if (count == 0) {
    out += "[]";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < count; ++i) {
    out += i == 0 ? "\n" : ",\n";
    out.append((depth + 1) * indent_step, ' ');
    item(i);
  }
  out += '\n';
  out.append(depth * indent_step, ' ');
  out += ']';
}

// About this many bytes of text a page (its file, size and digest, indented).
constexpr std::size_t bytes_per_page = 160;
constexpr std::size_t bytes_besides_pages = 1024;

}  // namespace

// Written by hand in the layout of the library's dump with an indent of 2 (keys in order, as its
// objects keep them), so that a chapter's manifest costs one string instead of a tree of a few
// hundred allocations; read_manifest reads it with the library.
std::string manifest_json(const manifest& m) {
  std::string out;
  out.reserve(bytes_besides_pages + m.pages.size() * bytes_per_page);
  out += "{\n  \"chapter\": {\n    \"groups\": ";
  append_list(out, m.chapter.groups.size(), 2, [&](std::size_t i) {
    const auto& g = m.chapter.groups[i];
    out += "{\n        \"id\": ";
    append_string(out, g.id);
    out += ",\n        \"name\": ";
    append_string(out, g.name);
    out += "\n      }";
  });
  out += ",\n    \"id\": ";
  append_string(out, m.chapter.id);
  out += ",\n    \"language\": ";
  append_string(out, m.chapter.language);
  out += ",\n    \"number\": ";
  append_optional(out, m.chapter.number);
  out += ",\n    \"title\": ";
  append_optional(out, m.chapter.title);
  out += ",\n    \"volume\": ";
  append_optional(out, m.chapter.volume);
  out += "\n  },\n";
  // Only a chapter committed without a sync says so; older manifests were always synced.
  if (!m.pages_synced) {
    out += "  \"comic_info_sha256\": ";
    append_string(out, m.comic_info_sha256);
    out += ",\n";
  }
  out += "  \"format\": 1,\n  \"manga\": ";
  append_string(out, m.manga_id);
  out += ",\n  \"pages\": ";
  append_list(out, m.pages.size(), 1, [&](std::size_t i) {
    const auto& p = m.pages[i];
    out += "{\n      \"file\": ";
    append_string(out, p.file);
    out += ",\n      \"sha256\": ";
    append_string(out, p.sha256);
    out += ",\n      \"size\": ";
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, p.size);
    out.append(digits, written.ptr);
    out += "\n    }";
  });
  out += ",\n";
  if (!m.pages_synced) out += "  \"pages_synced\": false,\n";
  out += "  \"quality\": ";
  append_string(out, m.quality);
  out += "\n}\n";
  return out;
}

std::optional<manifest> read_manifest(const std::filesystem::path& folder) {
  const std::string text = read_small_file(folder / manifest_name, max_manifest_size);
  if (text.empty()) return std::nullopt;
  // With exceptions turned off, a syntax error comes back as a discarded value, tested on the next
  // line.
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  // A missing key or a wrong type throws from at() or get(); the handler below turns either into
  // nullopt, so a half-filled manifest is never returned.
  try {
    manifest m;
    m.manga_id = document.at("manga").get<std::string>();
    m.quality = document.at("quality").get<std::string>();
    const auto& chapter = document.at("chapter");
    m.chapter.id = chapter.at("id").get<std::string>();
    m.chapter.language = chapter.at("language").get<std::string>();
    if (chapter.at("number").is_string())
      m.chapter.number = chapter.at("number").get<std::string>();
    if (chapter.at("volume").is_string())
      m.chapter.volume = chapter.at("volume").get<std::string>();
    if (chapter.at("title").is_string()) m.chapter.title = chapter.at("title").get<std::string>();
    for (const auto& g : chapter.at("groups")) {
      m.chapter.groups.push_back({g.at("id").get<std::string>(), g.at("name").get<std::string>()});
    }
    for (const auto& p : document.at("pages")) {
      page_entry entry{p.at("file").get<std::string>(), p.at("size").get<std::uint64_t>(),
                       p.at("sha256").get<std::string>()};
      // A manifest names files in its own folder only.
      if (entry.file.empty() || entry.file.find('/') != std::string::npos || entry.file[0] == '.') {
        // One bad name, such as "../001.png", rejects the whole manifest, since
        // read_complete_manifest joins these names to the folder.
        return std::nullopt;
      }
      m.pages.push_back(std::move(entry));
    }
    // With no pages, the loop in read_complete_manifest would check nothing and count the chapter
    // complete.
    if (m.pages.empty()) return std::nullopt;
    // When the key is absent, the default of true stands.
    if (const auto synced = document.find("pages_synced");
        synced != document.end() && synced->is_boolean()) {
      m.pages_synced = synced->get<bool>();
    }
    if (!m.pages_synced) m.comic_info_sha256 = document.value("comic_info_sha256", std::string{});
    // The count is not stored in the JSON; it is derived from the list.
    m.chapter.pages = static_cast<int>(m.pages.size());
    return m;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<manifest> read_complete_manifest(const std::filesystem::path& folder) {
  auto m = read_manifest(folder);
  if (!m) return m;
  for (const auto& page : m->pages) {
    // The error_code form makes a missing page a plain nullopt instead of an exception.
    std::error_code failed;
    const auto size = std::filesystem::file_size(folder / page.file, failed);
    // Only sizes are compared: a page listed with 1000 bytes fails at 999, but changed bytes of
    // equal length pass, so digests are left to the caller.
    if (failed || size != page.size) return std::nullopt;
  }
  return m;
}

}  // namespace comicfetch::storage
