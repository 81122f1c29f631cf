// The title folder's ledger: what a run decided and did, per chapter and per book, as one JSON
// document a script can read ("is my copy complete, and if not, why?"). Written once the plan is
// made (so a run that dies leaves one saying it did not finish) and replaced at the end of the run.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

// Receives the ledger's members in order. The lists that grow with the title (chapters, books)
// come one element at a time, so that a writer never needs the whole document in memory.
class ledger_sink {
 public:
  virtual ~ledger_sink() = default;
  virtual void member(std::string_view key, const nlohmann::ordered_json& value) = 0;
  virtual void open_list(std::string_view key) = 0;
  virtual void element(const nlohmann::ordered_json& value) = 0;
  virtual void close_list() = 0;
};

// Hands the document to `sink`. `exit_status` is the program's status for a finished run.
void emit_ledger(const run_record& record, const result& outcome, const option& settings,
                 ledger_stage stage, std::optional<int> exit_status, ledger_sink& sink);

// The text of the members it is handed, byte for byte what the whole document dumped at once
// with two-space indentation would be (invalid UTF-8 replaced by U+FFFD, a line break at the
// end), handed to `out` in pieces as it grows, so its memory does not grow with the title.
class ledger_text_writer final : public ledger_sink {
 public:
  explicit ledger_text_writer(std::function<void(std::string_view)> out);
  void member(std::string_view key, const nlohmann::ordered_json& value) override;
  void open_list(std::string_view key) override;
  void element(const nlohmann::ordered_json& value) override;
  void close_list() override;
  // Closes the document and hands over the rest of it.
  void finish();

 private:
  void open_member(std::string_view key);
  void hand_over_when_full();

  std::function<void(std::string_view)> out_;
  std::string pending_;
  bool first_member_ = true;
  bool first_element_ = true;
};

// Replaces the ledger in the title folder atomically and durably. Throws error(storage).
void write_ledger(const run_record& record, const result& outcome, const option& settings,
                  ledger_stage stage, std::optional<int> exit_status);

}  // namespace comicfetch::download
