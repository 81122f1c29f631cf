// Which part of a title a person wants: chapter and volume ranges ("1-10, 12.5, 20-"), and
// whether oneshots come along. Numbers follow the chapter-number rules: 5.1, 5.2 and 5.10 are
// three chapters, in that order.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "service/model.hpp"
#include "storage/names.hpp"

namespace comicfetch::plan {

// One part of a list: "3", "1-10", "20-" (open end) or "-5" (open start), bounds included.
struct number_range {
  std::optional<storage::chapter_number> low;   // nullopt: from the first
  std::optional<storage::chapter_number> high;  // nullopt: to the last
};

struct range_list {
  std::vector<number_range> ranges;
  bool none = false;    // "none": things without a number (volumes: chapters without a volume)
  std::string written;  // as the option file has it, for messages and the ledger
  bool contains(const storage::chapter_number& number) const;
};

// A list that cannot be read; what() names the bad part and why, without the key.
class range_error : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Parts are separated by commas, blanks around them ignored; `none` is accepted only when
// allow_none. Throws range_error on an empty part, a bound that is not a chapter number, a start
// past its end, or a list with no part at all.
range_list parse_ranges(std::string_view text, bool allow_none);

// What to fetch of a title; a release outside it is left out before any release is chosen.
struct chapter_filter {
  std::optional<range_list> chapters;  // numbered chapters; nullopt: all
  std::optional<range_list> volumes;   // nullopt: all
  bool oneshots = true;                // chapters without a number
};

// The filter from the option file's values ("" for a range means no range). Throws range_error
// whose message starts with the key.
chapter_filter filter_of(const std::string& chapters, const std::string& volumes, bool oneshots);

// Why the filter leaves this release out ("outside download.chapters = \"1-10\""), or nullopt
// when it is in.
std::optional<std::string> filtered_out(const service::chapter& release,
                                        const chapter_filter& filter);

}  // namespace comicfetch::plan
