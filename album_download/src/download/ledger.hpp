// The title folder's ledger: what a run decided and did, per chapter and per book, as one JSON
// document a script can read ("is my copy complete, and if not, why?"). Written once the plan is
// made (so a run that dies leaves one saying it did not finish) and replaced at the end of the run.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "comicfetch/comicfetch.hpp"
#include "plan/plan.hpp"

namespace comicfetch::download {

// The ledger's file name in the title folder: hidden, like the folder's other bookkeeping, so a
// reader or comic server sees the folder as before.
inline constexpr const char* ledger_name = ".comicfetch-ledger.json";
// Raised only when a field changes meaning; new fields keep it.
inline constexpr int ledger_format = 1;

// One file of books (or per-chapter archives) and the chapters it holds.
struct ledger_book {
  std::string file;
  std::vector<std::string> chapters;  // chapter ids, reading order
  std::vector<std::string> parts;     // the files it was cut into under max_book_mb, in order
};

// What a run decided and did, filled in as it goes; the ledger is a view of it and of the
// result, as the summary is a view of the result.
struct run_record {
  std::filesystem::path title;           // empty until the title folder is claimed
  std::optional<plan::album_plan> plan;  // once made
  std::set<std::string> already_complete;
  std::set<std::string> saved;  // committed by this run
  std::vector<ledger_book> books;
  bool books_finished = false;     // the book maker has finished: `readable` is known
  std::set<std::string> readable;  // chapter ids in a complete book
};

enum class ledger_stage {
  plan,      // plan_only: nothing is fetched
  started,   // the plan is made and the download begins
  finished,  // the run has ended, whatever ended it
};

// The document, as written. `exit_status` is the program's status for a finished run.
std::string ledger_text(const run_record& record, const result& outcome, const option& settings,
                        ledger_stage stage, std::optional<int> exit_status);

// Replaces the ledger in the title folder atomically and durably. Throws error(storage).
void write_ledger(const run_record& record, const result& outcome, const option& settings,
                  ledger_stage stage, std::optional<int> exit_status);

}  // namespace comicfetch::download
