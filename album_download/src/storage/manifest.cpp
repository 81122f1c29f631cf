/*
 * Turns a chapter's manifest into JSON text, reads it back, and decides whether a folder still
 * holds the pages it lists. Reading has two stages: the text is parsed and checked field by field,
 * then the listed sizes are compared with the files on disk. Text that does not parse or lacks a
 * required field gives nullopt, the same answer as a folder with a missing page.
 */
#include "storage/manifest.hpp"

#include <nlohmann/json.hpp>

#include "storage/files.hpp"

namespace comicfetch::storage {
namespace {
constexpr std::size_t max_manifest_size = 16 * 1024 * 1024;
}

std::string manifest_json(const manifest& m) {
  nlohmann::json groups = nlohmann::json::array();
  for (const auto& g : m.chapter.groups) groups.push_back({{"id", g.id}, {"name", g.name}});
  nlohmann::json pages = nlohmann::json::array();
  for (const auto& p : m.pages)
    pages.push_back({{"file", p.file}, {"size", p.size}, {"sha256", p.sha256}});
  // An absent number, volume or title is written as null, not left out: read_manifest looks these
  // keys up with at(), so a missing one would reject the whole manifest.
  nlohmann::json document = {
      {"format", 1},
      {"manga", m.manga_id},
      {"chapter",
       {{"id", m.chapter.id},
        {"number", m.chapter.number ? nlohmann::json(*m.chapter.number) : nlohmann::json()},
        {"volume", m.chapter.volume ? nlohmann::json(*m.chapter.volume) : nlohmann::json()},
        {"title", m.chapter.title ? nlohmann::json(*m.chapter.title) : nlohmann::json()},
        {"language", m.chapter.language},
        {"groups", groups}}},
      {"quality", m.quality},
      {"pages", pages}};
  // Only a chapter committed without a sync says so; older manifests were always synced.
  if (!m.pages_synced) {
    document["pages_synced"] = false;
    document["comic_info_sha256"] = m.comic_info_sha256;
  }
  // Replace, not throw, on invalid UTF-8 from the service.
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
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
