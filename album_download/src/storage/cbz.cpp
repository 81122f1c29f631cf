#include "storage/cbz.hpp"

#include <zip.h>

#include <cerrno>
#include <memory>

#include "storage/files.hpp"
#include "storage/manifest.hpp"
#include "storage/names.hpp"
#include "storage/sha256.hpp"
#include "storage/zip_archive.hpp"

namespace comicfetch::storage {
namespace {

// An entry opened for reading; closed when dropped.
struct entry_closer {
  void operator()(zip_file_t* file) const noexcept { zip_fclose(file); }
};

// The start of an entry: as much as a ComicInfo.xml ever needs.
std::string read_entry(zip_t* za, zip_uint64_t index) {
  constexpr std::size_t most_bytes = 1 << 20;
  std::unique_ptr<zip_file_t, entry_closer> file{zip_fopen_index(za, index, 0)};
  if (!file) return {};
  std::string text(most_bytes, '\0');
  const zip_int64_t got = zip_fread(file.get(), text.data(), text.size());
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

// Pages are already compressed images: storing them keeps the archive fast to read.
void add_stored(zip_t* za, const std::filesystem::path& file, const std::string& name,
                const std::filesystem::path& target) {
  add_file(za, file, name, false, target);
}

zip_archive create_part(const std::filesystem::path& part, const stop_check* stopping = nullptr) {
  std::error_code ignored;
  std::filesystem::remove(part, ignored);
  return create_archive(part, stopping);
}

void finish(zip_archive za, const std::string& comment, const std::filesystem::path& part,
            const std::filesystem::path& target) {
  if (zip_set_archive_comment(za.get(), comment.data(),
                              static_cast<zip_uint16_t>(comment.size())) != 0) {
    zip_failure("label", part, za.get());
  }
  // zip_close writes the archive; on failure the handle stays ours to discard.
  if (zip_close(za.get()) != 0) zip_failure("write", part, za.get());
  static_cast<void>(za.release());
  sync_file(part);
  rename_durably(part, target);
}

// Digits of the chapter and page numbers inside a many-chapter archive: a listing sorts them.
constexpr int bundle_chapter_digits = 4;
constexpr int bundle_page_digits = 4;

std::string padded(std::size_t number, int digits) {
  std::string text = std::to_string(number);
  if (text.size() < static_cast<std::size_t>(digits)) {
    text.insert(0, static_cast<std::size_t>(digits) - text.size(), '0');
  }
  return text;
}

}  // namespace

void pack_cbz_book(const std::vector<cbz_chapter>& chapters, const std::string& comic_info,
                   const std::string& comment, const std::filesystem::path& target,
                   const stop_check& stopping) {
  const std::filesystem::path part = part_name(target);
  zip_archive za = create_part(part, &stopping);
  for (std::size_t c = 0; c < chapters.size(); ++c) {
    for (std::size_t p = 0; p < chapters[c].pages.size(); ++p) {
      const auto& page = chapters[c].pages[p];
      const std::string name = padded(c + 1, bundle_chapter_digits) + "-" +
                               padded(p + 1, bundle_page_digits) +
                               std::filesystem::path{page.file}.extension().string();
      add_stored(za.get(), chapters[c].folder / page.file, name, target);
    }
  }
  zip_source_t* info = zip_source_buffer(za.get(), comic_info.data(), comic_info.size(), 0);
  if (info == nullptr || zip_file_add(za.get(), comic_info_name, info, ZIP_FL_ENC_UTF_8) < 0) {
    if (info != nullptr) zip_source_free(info);
    zip_failure("add ComicInfo.xml to", target, za.get());
  }
  finish(std::move(za), comment, part, target);
}

std::vector<page_entry> unpack_cbz_pages(const std::filesystem::path& archive_path,
                                         const std::filesystem::path& folder) {
  zip_archive za = open_archive(archive_path);
  if (!za) throw storage_failure("read", archive_path, EIO);
  std::vector<page_entry> pages;
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    if (zip_stat_index(za.get(), index, 0, &stat) != 0) zip_failure("read", archive_path, za.get());
    const std::string name = stat.name;
    // Only the names pack_cbz gives pages ("001.png"): anything else is not one of ours to copy.
    if (name == comic_info_name || name != portable_name(name, "page") || name.starts_with('.')) {
      continue;
    }
    std::unique_ptr<zip_file_t, entry_closer> file{zip_fopen_index(za.get(), index, 0)};
    std::string bytes(static_cast<std::size_t>(stat.size), '\0');
    if (!file ||
        zip_fread(file.get(), bytes.data(), bytes.size()) != static_cast<zip_int64_t>(stat.size)) {
      zip_failure("read " + name + " from", archive_path, za.get());
    }
    write_file_atomically(folder / name, bytes, durability::not_needed);
    pages.push_back({name, bytes.size(), sha256_hex(bytes)});
  }
  return pages;
}

void pack_cbz(const std::filesystem::path& folder, const std::vector<page_entry>& pages,
              const std::filesystem::path& target, const chapter_identity& identity) {
  const std::filesystem::path part = part_name(target);
  zip_archive za = create_part(part);
  for (const auto& page : pages) add_stored(za.get(), folder / page.file, page.file, target);
  add_stored(za.get(), folder / comic_info_name, comic_info_name, target);
  finish(std::move(za), identity_json(identity), part, target);
}

std::optional<chapter_identity> complete_cbz_identity(const std::filesystem::path& path) {
  std::error_code failed;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, failed))) {
    return std::nullopt;
  }
  zip_archive za = open_archive(path);
  if (!za) return std::nullopt;
  const zip_int64_t info = zip_name_locate(za.get(), comic_info_name, 0);
  if (zip_get_num_entries(za.get(), 0) < 2 || info < 0) return std::nullopt;
  int length = 0;
  if (const char* comment = zip_get_archive_comment(za.get(), &length, ZIP_FL_ENC_RAW)) {
    if (auto identity = parse_identity({comment, static_cast<std::size_t>(length)})) {
      return identity;
    }
  }
  // Archives of older runs carry no comment; their ComicInfo.xml links the chapter.
  const std::string text = read_entry(za.get(), static_cast<zip_uint64_t>(info));
  const std::string link = "https://mangadex.org/chapter/";
  const auto at = text.find("<Web>" + link);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + 5 + link.size();
  const auto end = text.find('<', start);
  if (end == std::string::npos || end == start) return std::nullopt;
  return chapter_identity{text.substr(start, end - start), {}};
}

}  // namespace comicfetch::storage
