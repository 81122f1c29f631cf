// Books made from the complete chapters kept on disk: one EPUB, PDF or archive per chapter, per
// volume or for the whole album, each (re)made once every chapter in it is complete.
#pragma once

#include <filesystem>
#include <optional>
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

// Makes each book whose chapters are all complete in the kept chapters folder and whose file is
// missing or holds another set of chapters (recorded beside the kept chapters); no page is fetched.
// A book that cannot be made in this format (a PDF of GIF pages) fails its chapters in
// `outcome.failed` with the reason; a book waiting for chapters is named in the warnings.
// Throws error(storage) when the disk fails.
void make_books(const option& settings, const service::manga& manga,
                const std::filesystem::path& title, const plan::album_plan& plan, result& outcome);

}  // namespace comicfetch::download
