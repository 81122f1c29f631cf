// Tells the image network how each page fetch from one of its nodes went. Reports are a courtesy:
// fire and forget, quickly given up, never waited for, and owned so none outlives the download.
#pragma once

#include <string>

#include "http/engine.hpp"

namespace comicfetch::download {

class node_reporter {
 public:
  // `report_url` empty: no reports.
  node_reporter(http::owner& transfers, std::string report_url)
      : transfers_(transfers), url_(std::move(report_url)) {}

  // A page fetched from `base_url` (its node) at `page_url`, and whether it was good.
  void report(const std::string& base_url, const std::string& page_url,
              const http::response& answer, bool success);

 private:
  http::owner& transfers_;
  std::string url_;
};

}  // namespace comicfetch::download
