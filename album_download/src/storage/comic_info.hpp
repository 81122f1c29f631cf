// ComicInfo.xml for one chapter, following the ComicInfo v2.0 schema (element order matters).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/model.hpp"

namespace comicfetch::storage {

struct page_entry {
  std::string file;  // name on disk, e.g. "001.png"
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

struct comic_info_input {
  const service::manga& manga;
  const service::chapter& chapter;
  const std::vector<page_entry>& pages;
  int count = 0;    // total chapters of the series when known, else 0
  std::string web;  // link to the chapter on the site
};

// The scanlation groups go in ScanInformation and in the Notes credit: the v2.0 schema has no
// translator element. Values that are unknown, empty or do not fit the schema's type are left out.
std::string comic_info_xml(const comic_info_input& input);

// XML text escaping (& < > " ' and characters XML 1.0 cannot carry, which are dropped).
std::string xml_escape(std::string_view text);

}  // namespace comicfetch::storage
