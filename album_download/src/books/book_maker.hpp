// Books made from the complete chapters kept on disk: one EPUB, PDF or archive per chapter, per
// volume or for the whole album, each (re)made once every chapter in it is complete.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "books/book_strands.hpp"
#include "books/device_profile.hpp"
#include "books/page_processing.hpp"
#include "books/pdf.hpp"
#include "comicfetch/comicfetch.hpp"
#include "http/stop_request.hpp"
#include "service/model.hpp"
#include "storage/chapter_places.hpp"
#include "storage/cover.hpp"

namespace comicfetch::books {

// One file of the album and the chapters it holds, in reading order.
struct book_plan {
  std::string name;                   // file name, extension included
  std::string key;                    // stable within the title: "vol-3", "album", "<chapter id>"
  std::optional<std::string> volume;  // the volume it is, for volume books
  std::vector<const storage::named_chapter*> chapters;
};

// How the plan's chapters fall into files for settings.bundle: volumes in reading order, chapters
// without a volume each on their own.
std::vector<book_plan> books_of(const option& settings, const service::manga& manga,
                                const std::vector<storage::named_chapter>& chapters);

// Chapters the plan no longer holds (withdrawn upstream, or another release of them chosen) that a
// book recorded in the title folder holds, still complete in the kept chapters folder in the chosen
// quality and a chosen language: they stay in their books, since a rerun never takes from the
// reader what a run before gave. In no particular order.
std::vector<storage::named_chapter> kept_beyond_plan(const option& settings,
                                                     const std::filesystem::path& title,
                                                     const storage::album_index& index,
                                                     const std::set<std::string>& planned_ids);

// The planned chapters with those kept beside them, in reading order (by chapter number, oneshots
// last), so each takes its place in its volume. A kept chapter whose number a planned chapter has
// is left out: a book holds one release of each number (the kept one stays on disk).
std::vector<storage::named_chapter> in_reading_order(std::vector<storage::named_chapter> planned,
                                                     std::vector<storage::named_chapter> kept);

// What a failure while making one book means for the run.
enum class book_failure_kind {
  disk,     // the disk failed (full, no permission): every book and the run stop at once
  refused,  // the book cannot be made in this format; no rerun changes that
  trouble,  // this book was not made this time; a rerun may make it
  stopped,  // given up unfinished as the run stops: the run says why, not the book
};
struct book_failure {
  book_failure_kind kind = book_failure_kind::trouble;
  std::exception_ptr failure;  // disk: an error(storage) to stop the run with
  std::string reason;
};
// Sorts a failure: error(storage) and any raw file system error are the disk's (the latter made
// an error(storage) naming its file and what to do), error(unmakeable_book) refuses the book,
// error(interrupted) is a book given up as the run stops, and anything else is the book's own
// trouble.
book_failure judge_book_failure(std::exception_ptr failure) noexcept;

// What the current settings make: the files books made before give way to.
struct current_files {
  std::set<std::string> names;     // every file these settings make, made or still waiting
  std::set<std::string> chapters;  // ids of the chapters readable in a complete, synced file
  // A book cut into parts under max_book_mb: its planned name -> the parts' names, in order.
  std::map<std::string, std::vector<std::string>> parts;
};

// Makes the books while the download goes on: each book whose chapters are all complete in the
// kept chapters folder, and whose file is missing or holds another set of chapters (recorded
// beside the kept chapters), is made on a book thread as soon as its last chapter is complete, so
// making books overlaps the transfers; no page is fetched. Books of different files are made side
// by side on a few threads (one on a small machine), each book's work in the order it was handed
// over. A PDF is written further each time the chapters leading it in reading order are complete,
// so little is left to write when its last one comes. Books wait for the cover to be settled,
// since every book shows it.
class book_maker {
 public:
  book_maker(const option& settings, const service::manga& manga, std::filesystem::path title,
             const std::vector<storage::named_chapter>& chapters);
  // Skips the books still waiting and lets those being made finish.
  ~book_maker();
  book_maker(const book_maker&) = delete;
  book_maker& operator=(const book_maker&) = delete;

  // The cover is saved (a new one goes in view, the one before kept), or there is none to save
  // this run. Call at most once; finish settles it (no new cover) when no answer came. Books are
  // made again when the cover they show is not the one in view.
  void settle_cover(std::optional<storage::new_cover> file);
  // These chapters are complete in their folders in view, not in the kept chapters folder: their
  // books are made from there, and each folder moves into the kept chapters folder once the book
  // that holds it is published (at finish), so no chapter leaves the reader's view before. Call
  // before any chapter_complete.
  void read_in_view(std::set<std::string> chapter_ids) { in_view_ = std::move(chapter_ids); }
  // The chapter is complete in the kept chapters folder (found so, or just committed). Throws
  // error(storage) once the disk has failed under a book, so the download stops at once.
  void chapter_complete(const std::string& chapter_id);
  // Waits for the books being made. A book that cannot be made in this format (a page no decoder
  // reads) is named in `outcome.books_not_made` with the page and why; one whose chapters were all
  // in yet it was not made fails its chapters in `outcome.failed` (a rerun makes it); a book
  // waiting for chapters is named in the warnings. Returns every book's name, and the chapters of
  // those complete now. Throws error(storage) when the disk failed.
  current_files finish(result& outcome);

 private:
  // What became of one book.
  struct made {
    bool complete = false;               // made now, or already made from these chapters
    std::optional<std::string> refused;  // cannot be made in this format, and why
    std::optional<std::string> trouble;  // not made this time, and why (a rerun may make it)
    std::size_t animated_pages = 0;      // went in as their first frame
    std::string first_animated;
    std::size_t unreadable_pages = 0;  // went in as the service sent them, header unreadable
    std::string first_unreadable;
    std::optional<std::string> cover_left_out;
    // Cut into parts under max_book_mb: their names, in order (empty when the book is one file).
    std::vector<std::string> part_names;
    std::vector<std::string> notes;  // for the summary's warnings
  };
  // A PDF being written chapter by chapter, as its chapters come in reading order.
  struct open_pdf {
    std::unique_ptr<books::pdf_writer> writer;
    std::size_t written = 0;  // chapters in it
    std::vector<std::string> made_from;
    // Chapters told to the writer and not yet added, in order, each with its record entry; a
    // deque, as the writer's look further adds to it while it adds the first.
    std::deque<std::pair<books::book_chapter, std::string>> foreseen;
    std::size_t told = 0;      // chapters of the plan told to the writer: written and foreseen
    bool not_as_told = false;  // an offered chapter was not complete after all
    bool given_up = false;     // a chapter it needed was not as told, or a page cannot go in
    bool made = false;         // written whole: the offers still waiting have nothing to add
  };
  // Names no book after a person's own file, and claims every book's name in the record.
  void claim_names();
  void offer(std::size_t book);
  void make(std::size_t book) noexcept;
  // On the book's thread: adds to the book's PDF every chapter offered, those offered while it
  // writes included, and ends it once the last is in.
  void write_offered_pdf(std::size_t book) noexcept;
  // On the book's thread: tells the PDF's writer every chapter offered and not yet told, in
  // reading order; false once one of them is not complete after all.
  bool foresee_offered(std::size_t book);
  void recorded(std::size_t book, const std::vector<std::string>& made_from);
  // [device]: whether pages are fitted to a screen or books cut into parts, so books are made
  // whole once their chapters are in (a PDF too) from the fitted pages.
  bool shaping() const { return device_.has_value() || byte_limit_.has_value(); }
  // "<chapter id>@<quality>" and what shaped its pages: a book made under other [device]
  // settings is made again.
  std::string made_entry(const std::string& chapter_id, const std::string& quality) const;
  // On the book's thread: whether the book is on disk made from exactly these chapters, whole or
  // in parts (whose names it then notes).
  bool made_before(std::size_t book, const std::vector<std::string>& made_from);
  // On the book's thread: the chapter fitted to the screen ahead of its book, while later
  // chapters download. A failure here is left for the book to meet again and report.
  void fit_ahead(std::size_t book, std::size_t index) noexcept;
  // On the book's thread: `b` with its pages fitted, then written whole or cut into parts.
  void make_shaped(std::size_t book, books::book b, const std::vector<std::string>& made_from);
  // Writes `b` in the chosen format to `target`; false when the format cannot hold a page (the
  // book's `refused` then says why).
  bool write_book(std::size_t book, const books::book& b, const std::filesystem::path& target);
  void record_file(const std::string& name, const std::vector<std::string>& made_from);
  // Free names for a book's parts, claimed in the record: not a person's file, nor another book's.
  std::vector<std::string> claim_part_names(std::size_t book, std::size_t parts);
  // Where a chapter's pages are read from: its folder in view, or its kept folder.
  std::filesystem::path source_of(const storage::named_chapter& c) const;
  // Moves the folders in view of the books published into the kept chapters folder, and removes
  // their chapters' own archives.
  void keep_published_chapters();
  // What a finished PDF writer says beside the book: animated pages, a cover left out.
  void noted(std::size_t book, const books::pdf_writer& writer);
  // On the book's thread: a failure of the disk stops every book and (at the loop's next look)
  // the run; any other belongs to this book alone.
  void failed(std::size_t book, std::exception_ptr failure) noexcept;
  // On the loop: rethrows the disk's failure, once one is known.
  void stop_if_disk_failed();

  const option& settings_;
  const service::manga& manga_;
  std::filesystem::path title_;
  std::vector<book_plan> books_;
  std::map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> places_;  // book, index
  // Per book, on the loop: which chapters are known complete, how many lead in reading order, how
  // many are missing, and what was handed to the book thread.
  std::vector<std::vector<bool>> known_complete_;
  std::vector<std::size_t> leading_complete_;
  std::vector<std::size_t> chapters_missing_;
  std::vector<std::size_t> offered_;
  // offered_ for the book thread: a PDF's writing takes every chapter offered by the time it runs,
  // and those offered while it writes, so the writer prepares their pages across chapter ends as
  // they come in rather than one offer at a time.
  std::deque<std::atomic<std::size_t>> offered_to_pdf_;
  bool cover_settled_ = false;
  // [device]: chapters complete before the cover was settled, to be fitted once it is.
  std::vector<std::pair<std::size_t, std::size_t>> fits_waiting_;
  // "cover <its name upstream>" ("-": none) in the record of each book made: the cover in view,
  // and the one a book recorded without it shows.
  std::string cover_entry_;
  std::string cover_entry_before_;
  // Whether a book recorded as made from `recorded` is the book `now` would make.
  bool same_making(const std::vector<std::string>& recorded,
                   const std::vector<std::string>& now) const;
  std::set<std::string> in_view_;
  // Every book file's record, on disk as it is here once record_file returns: books finishing on
  // two threads at once each add theirs under the lock, and the file written holds both.
  std::mutex record_lock_;
  std::map<std::string, std::vector<std::string>> record_;
  std::uint64_t record_changes_ = 0;          // entries set in record_, counted
  std::uint64_t record_changes_written_ = 0;  // of those, how many the file on disk holds
  bool record_writing_ = false;               // a thread writes the file now
  std::condition_variable record_written_;
  // Per book, touched by that book's work alone (one task at a time) until finish has stopped the
  // threads.
  std::vector<made> made_;
  std::vector<open_pdf> open_;
  std::mutex failure_lock_;  // failure_ is set on a book's thread and read on the loop
  std::exception_ptr failure_;
  std::atomic<bool> leaving_{false};
  // No further book is begun: the disk failed, the maker goes, or a person asked the run to stop.
  bool leaving() const noexcept { return leaving_ || http::stop_requested(); }
  // What the book being written asks between its pages: a large one, made after the download or
  // from kept chapters, would otherwise hold the run's end (Ctrl-C, or a full disk) for minutes.
  storage::stop_check stop_check() const {
    return [this] { return leaving(); };
  }
  // [device]: the screen pages are fitted to (nullopt: as served) and the largest book.
  std::optional<device_target> device_;
  std::optional<std::uint64_t> byte_limit_;
  // Per book, on its thread: its chapters fitted ahead of it, by id.
  std::vector<std::map<std::string, fitted_chapter>> fitted_;
  // The cover fitted once, by the first book to need it; the others wait for it.
  std::mutex cover_fit_lock_;
  std::optional<std::optional<std::filesystem::path>> fitted_cover_;
  // Every book shows the cover: a new one is saved before any book's work begins.
  std::mutex cover_lock_;
  std::condition_variable cover_ready_;
  bool cover_saved_ = true;  // until settle_cover hands a new one over
  void wait_for_cover();
  // One strand a book, and one more for saving the cover.
  std::size_t cover_strand() const { return books_.size(); }
  std::unique_ptr<book_strands> threads_;
};

// Removes, durably, the book files the record says earlier runs made that the current settings no
// longer make (another format or bundle), each once every chapter it held is readable in a file
// the current settings made: a book whose replacement is missing stays until it exists. The record
// follows each removal; no file it does not name is touched, nor a chapter's own archive. When
// nothing is left to record, the record and an emptied kept chapters folder go too. Throws
// error(storage).
void remove_replaced_books(const std::filesystem::path& title, const current_files& current);

// Whether earlier runs recorded any book file in the title folder.
bool books_recorded(const std::filesystem::path& title);

}  // namespace comicfetch::books
