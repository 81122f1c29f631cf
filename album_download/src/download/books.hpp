// Books made from the complete chapters kept on disk: one EPUB, PDF or archive per chapter, per
// volume or for the whole album, each (re)made once every chapter in it is complete.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "comicfetch/comicfetch.hpp"
#include "plan/plan.hpp"
#include "service/model.hpp"

namespace comicfetch::download {

// One file of the album and the chapters it holds, in reading order.
struct book_plan {
  std::string name;                   // file name, extension included
  std::string key;                    // stable within the title: "vol-3", "album", "<chapter id>"
  std::optional<std::string> volume;  // the volume it is, for volume books
  std::vector<const plan::planned_chapter*> chapters;
};

// How the plan's chapters fall into files for settings.bundle: volumes in reading order, chapters
// without a volume each on their own.
std::vector<book_plan> books_of(const option& settings, const service::manga& manga,
                                const plan::album_plan& plan);

// What the current settings make: the files books made before give way to.
struct current_files {
  std::set<std::string> names;     // every file these settings make, made or still waiting
  std::set<std::string> chapters;  // ids of the chapters readable in a complete, synced file
};

// Makes each book whose chapters are all complete in the kept chapters folder and whose file is
// missing or holds another set of chapters (recorded beside the kept chapters); no page is fetched.
// A book that cannot be made in this format (a PDF of GIF pages) fails its chapters in
// `outcome.failed` with the reason; a book waiting for chapters is named in the warnings.
// Returns every book's name, and the chapters of those complete now. Throws error(storage) when
// the disk fails.
current_files make_books(const option& settings, const service::manga& manga,
                         const std::filesystem::path& title, const plan::album_plan& plan,
                         result& outcome);

// Removes, durably, the book files the record says earlier runs made that the current settings no
// longer make (another format or bundle), each once every chapter it held is readable in a file
// the current settings made: a book whose replacement is missing stays until it exists. The record
// follows each removal; no file it does not name is touched, nor a chapter's own archive. When
// nothing is left to record, the record and an emptied kept chapters folder go too. Throws
// error(storage).
void remove_replaced_books(const std::filesystem::path& title, const current_files& current);

// Whether earlier runs recorded any book file in the title folder.
bool books_recorded(const std::filesystem::path& title);

}  // namespace comicfetch::download
