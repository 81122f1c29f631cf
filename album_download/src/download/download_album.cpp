#include "comicfetch/comicfetch.hpp"

namespace comicfetch {

std::unique_ptr<downloader> make_default_downloader(progress_mode) {
  return std::make_unique<downloader>();
}

result download_album(std::string_view, const std::optional<option>&, downloader*, const callback&,
                      bool) {
  throw error(error_category::other, "downloading is not built yet in this version of comicfetch");
}

}  // namespace comicfetch
