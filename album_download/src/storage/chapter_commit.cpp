#include "storage/chapter_commit.hpp"

#include "storage/cbz.hpp"
#include "storage/files.hpp"

namespace comicfetch::storage {

void commit_chapter(const chapter_commit& chapter) {
  const auto& pages = chapter.contents.pages;
  const chapter_identity identity{chapter.contents.chapter.id, chapter.contents.quality};
  // The archive, once synced, holds everything: its sources need no sync of their own.
  write_file_atomically(chapter.folder / comic_info_name, chapter.comic_info,
                        durability::not_needed);
  if (!chapter.archive.empty()) {
    pack_cbz(chapter.folder, pages, chapter.archive, identity);
    std::error_code ignored;  // a staging folder left behind is only clutter; a rerun skips it
    std::filesystem::remove_all(chapter.folder, ignored);
    return;
  }
  for (const auto& page : pages) sync_file(chapter.folder / page.file);
  sync_file(chapter.folder / comic_info_name);
  sync_folder(chapter.folder);
  // Written last: its presence is what marks the chapter complete.
  write_file_atomically(chapter.folder / manifest_name, manifest_json(chapter.contents));
  for (const auto& entry : list_folder(chapter.folder)) {
    if (entry.path().extension() == ".part") {
      std::error_code ignored;  // a page a stopped transfer left; only clutter now
      std::filesystem::remove(entry.path(), ignored);
    }
  }
}

}  // namespace comicfetch::storage
