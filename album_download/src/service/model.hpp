// What the service tells us, reduced to what the download needs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "comicfetch/comicfetch.hpp"

namespace comicfetch::service {

struct group {
  std::string id;
  std::string name;
};

struct manga {
  std::string id;
  std::string title;  // best title for the preferred languages
  std::map<std::string, std::string> titles;
  std::string description;  // in the preferred language, else English, else any
  std::string original_language;
  std::string status;
  std::optional<int> year;
  std::string content_rating;
  std::vector<std::string> available_languages;
  std::vector<std::string> tags;
  std::vector<std::string> authors;
  std::vector<std::string> artists;
  std::string cover_file;  // cover_art fileName, "" when none
  // The user's [download] direction, carried with the title so every reader of it (books,
  // ComicInfo.xml) takes the same answer from reading_direction_of (service/direction.hpp).
  reading_direction direction = reading_direction::automatic;
};

struct chapter {
  std::string id;
  std::optional<std::string> volume;
  std::optional<std::string> number;  // nullopt for a oneshot
  std::optional<std::string> title;
  std::string language;
  int pages = 0;
  std::optional<std::string> external_url;
  bool unavailable = false;
  std::string publish_at;
  std::string created_at;
  std::vector<group> groups;
  std::string uploader;  // the uploading user's id, "" when the service does not say
};

struct feed_page {
  std::vector<chapter> chapters;
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  std::int64_t total = 0;
};

struct at_home {
  std::string base_url;
  std::string hash;
  std::vector<std::string> data;
  std::vector<std::string> data_saver;
};

}  // namespace comicfetch::service
