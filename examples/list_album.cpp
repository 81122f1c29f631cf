// Downloads one album with the comicfetch library: one line on standard output for each chapter
// it fetches, then what the run did. Usage: list_album IDENTIFIER [FOLDER]
#include <comicfetch/comicfetch.hpp>

#include <exception>
#include <iostream>
#include <string>

namespace {

// Prints as the download goes instead of drawing the default progress bar.
class chapter_lines : public comicfetch::downloader {
 public:
  void album_resolved(const comicfetch::album_info& album) override {
    std::cout << album.title << ": " << album.chapters_planned << " chapters, "
              << album.chapters_already_complete << " already on disk\n";
  }
  void chapter_done(const comicfetch::chapter_info& chapter, bool complete) override {
    std::cout << (complete ? "saved      " : "incomplete ") << chapter.folder << " ("
              << chapter.pages << " pages)\n";
  }
};

// Chapters that were never given a folder (skipped ones) are named by number and title instead.
std::string name_of(const comicfetch::chapter_info& chapter) {
  if (!chapter.folder.empty()) return chapter.folder;
  std::string name = chapter.number.empty() ? "oneshot" : "chapter " + chapter.number;
  if (!chapter.title.empty()) name += " " + chapter.title;
  return name;
}

void print_summary(const comicfetch::result& result) {
  std::cout << "folder:   " << result.album.folder.string() << '\n'
            << "saved:    " << result.chapters_saved << " chapters, " << result.pages_saved
            << " pages, " << result.bytes_saved << " bytes in " << result.elapsed.count() << " ms\n"
            << "complete: " << result.chapters_already_complete << " chapters already\n";
  for (const auto& skipped : result.skipped) {
    std::cout << "skipped:  " << name_of(skipped.chapter) << " - " << skipped.reason << '\n';
  }
  for (const auto& failed : result.failed) {
    std::cout << "failed:   " << name_of(failed.chapter) << " - " << failed.reason << '\n';
  }
  for (const auto& warning : result.warnings) std::cout << "warning:  " << warning << '\n';
  if (!result.stopped.empty()) std::cout << "stopped:  " << result.stopped << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: list_album IDENTIFIER [FOLDER]\n"
                 "  IDENTIFIER  a title link, a manga UUID or an old numeric id\n"
                 "  FOLDER      where the title folder goes (default: the option file's dir)\n";
    return comicfetch::exit_status(comicfetch::error_category::no_identifier);
  }
  try {
    comicfetch::initialise();
    comicfetch::option option = comicfetch::default_option();
    if (argc == 3) option.dir = argv[2];

    chapter_lines lines;
    // Not thrown for missing pages: the summary lists them, and the exit status says so.
    const comicfetch::result result =
        comicfetch::download_album(argv[1], option, &lines, {}, /*check_exception=*/false);
    print_summary(result);
    return result.complete() ? 0 : comicfetch::exit_status(comicfetch::error_category::incomplete);
  } catch (const comicfetch::error& failure) {
    std::cerr << "list_album: " << failure.what() << '\n';
    return comicfetch::exit_status(failure.category());
  } catch (const std::exception& failure) {
    std::cerr << "list_album: " << failure.what() << '\n';
    return 1;
  }
}
