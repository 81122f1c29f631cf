#include "books/book_maker.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "books/book.hpp"
#include "books/book_parts.hpp"
#include "books/cores.hpp"
#include "books/epub.hpp"
#include "books/pdf.hpp"
#include "storage/cbz.hpp"
#include "storage/chapter_identity.hpp"
#include "storage/chapter_places.hpp"
#include "storage/files.hpp"
#include "storage/manifest.hpp"
#include "storage/names.hpp"
#include "text/join.hpp"
#include "text/quote.hpp"

namespace comicfetch::books {
namespace {

// Beside the kept chapters: which chapters (id and quality) each book file was made from. A file
// whose record is missing or differs is made again; the record is written after the file, so a
// stop between the two only costs one more making.
constexpr const char* made_record_name = ".books.json";
// Far more than the record of the longest album; a larger file is not ours.
constexpr std::size_t max_record_bytes = 64 * 1024 * 1024;
// Room for ".part" after the longest extension within a 255-byte name.
constexpr std::size_t max_book_stem_bytes = 240;
// What a book's name keeps of the title however long the rest is: enough to tell series apart.
constexpr std::size_t min_title_bytes = 40;
constexpr std::string_view label_separator = " - ";
// What is left for what tells a title's books apart (" - Vol. 01", a chapter's name).
constexpr std::size_t max_label_bytes =
    max_book_stem_bytes - min_title_bytes - label_separator.size();
// Books of different files are made side by side, a book thread for every so many usable cores:
// the download keeps about two busy (0.72 s of CPU in 0.34 s for the typical catalogue), so a
// thread for every three leaves it its share, and a machine of one to five cores has just one.
constexpr unsigned cores_per_book_thread = 3;
// Four made the typical catalogue's 15 CBZ volumes in 0.14 s (one took about 0.32 s), and kept up
// with its download: its last book was done 8 ms after its last chapter. More would only hold more
// books' pages in memory at once.
constexpr unsigned most_book_threads = 4;
// Fitting pages to a screen holds, on each book thread, a page's pixels and the decoder's and
// allocator's buffers, about 4.4 MiB: the typical catalogue's device books peaked at 63.7 MiB on
// four threads, 59.4 on three, 55.0 on two (51 on one), where the device output keeps under 60.
constexpr unsigned most_fitting_threads = 2;
// Before the name of a chapter without a volume among volume books: '_' sorts after the digits and
// capitals of every volume's label.
constexpr std::string_view not_in_a_volume = "Vol. __ ";
// A book's name when the title leaves nothing portable.
constexpr std::string_view untitled_stem = "Untitled";
// Volume numbers are padded so a listing sorts volumes 1 to 99 in order.
constexpr std::size_t volume_digits = 2;
// Inside the kept chapters folder: pages fitted to the screen wait here for their book, and go
// once it is made (a dot keeps the chapter scan away; a stopped run's are removed by the next).
constexpr const char* fitted_folder_name = ".device";
// Between a record entry's chapter and what shaped its pages.
constexpr char made_with_mark = '#';

// No more threads than books, none beyond the cores' share; fewer when pages are fitted.
std::size_t book_threads_for(std::size_t books, bool fitting) {
  const unsigned most = fitting ? most_fitting_threads : most_book_threads;
  const unsigned share = std::clamp(usable_cores() / cores_per_book_thread, 1u, most);
  return std::clamp<std::size_t>(books, 1, share);
}

std::string extension_of(storage_format format) {
  switch (format) {
    case storage_format::epub:
      return ".epub";
    case storage_format::pdf:
      return ".pdf";
    case storage_format::kepub:
      return ".kepub.epub";  // the name Kobo's reader opens with its own reader
    case storage_format::cbz:
    case storage_format::folder:
      break;
  }
  return ".cbz";
}

// "03" for volume 3, "2.5" as written, any other label as it is.
std::string volume_label(const std::string& volume) {
  if (const auto number = storage::parse_chapter_number(volume)) {
    std::string whole = number->whole;
    if (whole.size() < volume_digits) whole.insert(0, volume_digits - whole.size(), '0');
    return number->fraction.empty() ? whole : whole + "." + number->fraction;
  }
  return volume;
}

// Volumes written two ways ("3", "03") are one volume.
std::string volume_key(const std::string& volume) {
  if (const auto number = storage::parse_chapter_number(volume)) {
    return "vol-" + number->whole + (number->fraction.empty() ? "" : "." + number->fraction);
  }
  return "vol-" + storage::name_key(volume);
}

std::optional<int> volume_index(const std::string& volume) {
  const auto number = storage::parse_chapter_number(volume);
  // Nine digits always fit an int.
  if (!number || !number->fraction.empty() || number->whole.size() > 9) return std::nullopt;
  return std::stoi(number->whole);
}

std::string record_entry(const std::string& chapter_id, const std::string& quality) {
  return chapter_id + "@" + quality;
}

std::map<std::string, std::vector<std::string>> read_record(const std::filesystem::path& file) {
  std::map<std::string, std::vector<std::string>> record;
  const auto document =
      nlohmann::json::parse(storage::read_small_file(file, max_record_bytes), nullptr, false);
  if (!document.is_object()) return record;
  for (const auto& [name, chapters] : document.items()) {
    if (!chapters.is_array()) continue;
    auto& list = record[name];
    for (const auto& c : chapters) {
      if (c.is_string()) list.push_back(c.get<std::string>());
    }
  }
  return record;
}

std::optional<std::filesystem::path> cover_of(const std::filesystem::path& title) {
  return storage::cover_in_view(title);
}

constexpr std::string_view cover_entry_start = "cover ";

std::string cover_entry(const std::string& name) {
  return std::string{cover_entry_start} + (name.empty() ? "-" : name);
}

books::book book_of(
    const service::manga& manga, const std::filesystem::path& title, const book_plan& planned,
    const std::vector<storage::manifest>& contents,
    const std::function<std::filesystem::path(const storage::named_chapter&)>& source_of) {
  books::book b;
  b.id = manga.id + "/" + planned.key;
  b.series = manga.title;
  if (planned.key == "album") {
    b.title = manga.title;
  } else if (planned.volume) {
    b.title = manga.title + ", Vol. " + *planned.volume;
    b.volume_index = volume_index(*planned.volume);
  } else {
    const service::chapter& only = planned.chapters.front()->chapter;
    b.title = manga.title + " - " + planned.chapters.front()->folder;
    b.chapter_number = only.number;
    if (only.volume && only.volume->find_first_not_of(" \t") != std::string::npos) {
      b.volume = only.volume;
    }
  }
  b.language = planned.chapters.front()->chapter.language;
  b.description = manga.description;
  b.source_url = "https://mangadex.org/title/" + manga.id;
  b.authors = manga.authors;
  b.artists = manga.artists;
  std::set<std::string> seen;
  for (const auto* c : planned.chapters) {
    for (const auto& g : c->chapter.groups) {
      if (!g.name.empty() && seen.insert(g.name).second) b.credits.push_back(g.name);
    }
  }
  b.layout = books::layout_of(manga);
  b.cover = cover_of(title);
  // Fewer contents than chapters: the book's first chapters (none: its description alone).
  for (std::size_t i = 0; i < contents.size(); ++i) {
    b.chapters.push_back(
        {planned.chapters[i]->folder, source_of(*planned.chapters[i]), contents[i].pages});
  }
  return b;
}

// ComicInfo.xml of an archive of several chapters: the volume (or album) as one issue.
std::string comic_info_of(const service::manga& manga, const books::book& b,
                          const book_plan& planned) {
  service::chapter whole;
  whole.title = b.title;
  whole.volume = planned.volume;
  whole.language = b.language;
  std::set<std::string> seen;
  for (const auto* c : planned.chapters) {
    for (const auto& g : c->chapter.groups) {
      if (seen.insert(g.id).second) whole.groups.push_back(g);
    }
  }
  std::vector<storage::page_entry> pages;
  for (const auto& c : b.chapters) pages.insert(pages.end(), c.pages.begin(), c.pages.end());
  return storage::comic_info_xml({manga, whole, pages, 0, b.source_url});
}

// "<title> - <label>" within a book's name: the title is cut, never the label, so the books of
// one title keep apart however long the title is.
std::string book_stem(const std::string& title, const std::string& label) {
  const std::string kept_label = storage::portable_name(label, "book", max_label_bytes);
  const std::size_t budget = max_book_stem_bytes - label_separator.size() - kept_label.size();
  return storage::portable_name(title, untitled_stem, budget) + std::string{label_separator} +
         kept_label;
}

// Gives each book a name no other book of the title has (as a file system that ignores case
// compares them): a cut or a character made portable can still make two labels one.
void make_names_unique(std::vector<book_plan>& books, const std::string& extension) {
  std::set<std::string> used;
  for (auto& b : books) {
    const std::string stem = b.name.substr(0, b.name.size() - extension.size());
    for (int n = 2; !used.insert(storage::name_key(b.name)).second; ++n) {
      const std::string suffix = " (" + std::to_string(n) + ")";
      b.name = storage::portable_name(stem, untitled_stem, max_book_stem_bytes - suffix.size()) +
               suffix + extension;
    }
  }
}

}  // namespace

std::vector<book_plan> books_of(const option& settings, const service::manga& manga,
                                const std::vector<storage::named_chapter>& chapters) {
  const std::string extension = extension_of(settings.format);
  std::vector<book_plan> books;
  if (settings.bundle == bundle_size::album) {
    book_plan album{storage::portable_name(manga.title, "album", max_book_stem_bytes) + extension,
                    "album",
                    std::nullopt,
                    {}};
    for (const auto& c : chapters) album.chapters.push_back(&c);
    if (!album.chapters.empty()) books.push_back(std::move(album));
    return books;
  }
  std::map<std::string, std::size_t> volume_at;  // volume key -> index in books
  for (const auto& c : chapters) {
    const std::string volume = c.chapter.volume.value_or("");
    const bool alone = settings.bundle == bundle_size::chapter ||
                       volume.find_first_not_of(" \t") == std::string::npos;
    if (alone) {
      // Named after the series, for a reader's flat folder; beside volumes, "Vol. __" sorts a
      // chapter not yet in one after every volume, as it reads.
      const std::string label = settings.bundle == bundle_size::chapter
                                    ? c.folder
                                    : std::string{not_in_a_volume} + c.folder;
      books.push_back(
          {book_stem(manga.title, label) + extension, c.chapter.id, std::nullopt, {&c}});
      continue;
    }
    const std::string key = volume_key(volume);
    if (const auto found = volume_at.find(key); found != volume_at.end()) {
      books[found->second].chapters.push_back(&c);
      continue;
    }
    volume_at.emplace(key, books.size());
    books.push_back(
        {book_stem(manga.title, "Vol. " + volume_label(volume)) + extension, key, volume, {&c}});
  }
  make_names_unique(books, extension);
  return books;
}

book_maker::book_maker(const option& settings, const service::manga& manga,
                       std::filesystem::path title,
                       const std::vector<storage::named_chapter>& chapters)
    : settings_{settings},
      manga_{manga},
      title_{std::move(title)},
      books_{books_of(settings, manga, chapters)},
      record_{read_record(title_ / storage::kept_chapters_folder / made_record_name)},
      made_(books_.size()),
      open_(books_.size()),
      device_{device_target_of(settings.device)},
      byte_limit_{book_byte_limit(settings.device)},
      fitted_(books_.size()),
      threads_{std::make_unique<book_strands>(
          books_.size() + 1, book_threads_for(books_.size(), device_.has_value()))} {
  // What a stopped run fitted is made again: pages fitted under other settings must not be used.
  std::error_code ignored;  // one that cannot be removed is written over, page by page
  std::filesystem::remove_all(title_ / storage::kept_chapters_folder / fitted_folder_name, ignored);
  claim_names();
  for (std::size_t i = 0; i < books_.size(); ++i) {
    const std::size_t count = books_[i].chapters.size();
    known_complete_.emplace_back(count, false);
    leading_complete_.push_back(0);
    chapters_missing_.push_back(count);
    offered_.push_back(0);
    offered_to_pdf_.emplace_back(0);
    for (std::size_t c = 0; c < count; ++c)
      places_[books_[i].chapters[c]->chapter.id].push_back({i, c});
  }
}

void book_maker::claim_names() {
  const std::string extension = extension_of(settings_.format);
  std::set<std::string> used;
  for (const auto& b : books_) used.insert(storage::name_key(b.name));
  const auto free = [&](const std::string& name) {
    std::error_code ignored;  // a name that cannot be looked at is taken
    return record_.contains(name) ||
           !std::filesystem::exists(std::filesystem::symlink_status(title_ / name, ignored));
  };
  for (auto& b : books_) {
    if (free(b.name)) continue;
    // A file of the person's own with the book's name: never overwritten, the book takes the
    // first name free of it and of the other books, as a chapter folder does.
    const std::string stem = b.name.substr(0, b.name.size() - extension.size());
    std::string name;
    for (int n = 2; name.empty() || used.contains(storage::name_key(name)) || !free(name); ++n) {
      const std::string suffix = " (" + std::to_string(n) + ")";
      name = storage::portable_name(stem, untitled_stem, max_book_stem_bytes - suffix.size()) +
             suffix + extension;
    }
    used.insert(storage::name_key(name));
    b.name = std::move(name);
  }
  // Recorded before any is made, so a run stopped between writing a book and recording what it
  // holds finds the name its own and not a person's file.
  bool claimed = false;
  for (const auto& b : books_) claimed = record_.try_emplace(b.name).second || claimed;
  if (!claimed) return;
  const auto kept = title_ / storage::kept_chapters_folder;
  storage::make_folder(kept);
  storage::write_file_atomically(kept / made_record_name, nlohmann::json(record_).dump() + "\n");
}

book_maker::~book_maker() {
  leaving_ = true;
  threads_->stop();
}

void book_maker::wait_for_cover() {
  std::unique_lock hold{cover_lock_};
  cover_ready_.wait(hold, [this] { return cover_saved_; });
}

bool book_maker::same_making(const std::vector<std::string>& recorded,
                             const std::vector<std::string>& now) const {
  if (recorded == now) return true;
  const bool cover_said = std::any_of(recorded.begin(), recorded.end(), [](const std::string& e) {
    return e.starts_with(cover_entry_start);
  });
  if (cover_said) return false;
  auto before = recorded;
  before.push_back(cover_entry_before_);
  return before == now;
}

void book_maker::settle_cover(std::optional<storage::new_cover> file) {
  const auto shown = storage::cover_shown(title_);
  cover_entry_ = cover_entry(file ? file->record.current : shown.current);
  cover_entry_before_ = cover_entry(shown.before);
  if (file) {
    {
      const std::lock_guard hold{cover_lock_};
      cover_saved_ = false;
    }
    // Handed over before any book's work, so a thread takes it first; the books' work that other
    // threads take meanwhile waits for it.
    threads_->submit(cover_strand(), [this, file = std::move(*file)] {
      if (!leaving()) {
        try {
          storage::save_cover(title_, file);
        } catch (...) {
          const std::lock_guard lock{failure_lock_};
          failure_ = std::current_exception();  // only the disk fails this write
          leaving_ = true;
        }
      }
      {
        const std::lock_guard hold{cover_lock_};
        cover_saved_ = true;
      }
      cover_ready_.notify_all();
    });
  }
  // Submitted after the cover's entries are written: the books' threads read them.
  for (const auto& [book, index] : fits_waiting_) {
    threads_->submit(book, [this, book = book, index = index] { fit_ahead(book, index); });
  }
  fits_waiting_.clear();
  cover_settled_ = true;
  for (std::size_t book = 0; book < books_.size(); ++book) offer(book);
}

void book_maker::stop_if_disk_failed() {
  if (!leaving_) return;
  const std::lock_guard lock{failure_lock_};
  if (failure_) std::rethrow_exception(failure_);
}

void book_maker::failed(std::size_t book, std::exception_ptr failure) noexcept {
  book_failure judged = judge_book_failure(std::move(failure));
  switch (judged.kind) {
    case book_failure_kind::disk: {
      const std::lock_guard lock{failure_lock_};
      // The first is what stopped the run: a book failing on another thread after it may only
      // have met its consequences.
      if (!failure_) failure_ = judged.failure;
      leaving_ = true;
      break;
    }
    case book_failure_kind::refused:
      made_[book].refused = std::move(judged.reason);
      break;
    case book_failure_kind::trouble:
      made_[book].trouble = std::move(judged.reason);
      break;
    case book_failure_kind::stopped:
      break;  // the run ends with why it stopped; a rerun makes the book
  }
}

void book_maker::noted(std::size_t book, const books::pdf_writer& writer) {
  made_[book].animated_pages += writer.animated_pages();
  if (made_[book].first_animated.empty()) made_[book].first_animated = writer.first_animated_page();
  if (writer.cover_left_out()) made_[book].cover_left_out = writer.cover_left_out();
}

void book_maker::chapter_complete(const std::string& chapter_id) {
  stop_if_disk_failed();
  const auto found = places_.find(chapter_id);
  if (found == places_.end()) return;
  for (const auto& [book, index] : found->second) {
    if (known_complete_[book][index]) continue;
    known_complete_[book][index] = true;
    --chapters_missing_[book];
    while (leading_complete_[book] < known_complete_[book].size() &&
           known_complete_[book][leading_complete_[book]]) {
      ++leading_complete_[book];
    }
    if (device_) {
      // Whether its book is made already depends on the cover: until that is known, it waits.
      if (cover_settled_) {
        threads_->submit(book, [this, book = book, index = index] { fit_ahead(book, index); });
      } else {
        fits_waiting_.emplace_back(book, index);
      }
    }
    offer(book);
  }
}

void book_maker::offer(std::size_t book) {
  if (!cover_settled_) return;  // settle_cover offers every book
  const std::size_t count = books_[book].chapters.size();
  if (settings_.format == storage_format::pdf && !shaping()) {
    const std::size_t ready = leading_complete_[book];
    if (ready <= offered_[book]) return;
    const bool whole_at_once = offered_[book] == 0 && ready == count;
    offered_[book] = ready;
    offered_to_pdf_[book].store(ready);
    // A book complete from the start may already be made: that is for make to tell.
    if (whole_at_once) {
      threads_->submit(book, [this, book] { make(book); });
    } else {
      threads_->submit(book, [this, book] { write_offered_pdf(book); });
    }
    return;
  }
  if (chapters_missing_[book] > 0 || offered_[book] == count) return;
  offered_[book] = count;
  threads_->submit(book, [this, book] { make(book); });
}

void book_maker::recorded(std::size_t book, const std::vector<std::string>& made_from) {
  // After each book, so a stop later on leaves no book made that the record does not name.
  record_file(books_[book].name, made_from);
  made_[book].complete = true;  // each writer syncs the book before it takes its name
}

void book_maker::record_file(const std::string& name, const std::vector<std::string>& made_from) {
  // Every record names the cover the book shows, so a new cover makes the book again.
  auto entries = made_from;
  if (entries.empty() || entries.back() != cover_entry_) entries.push_back(cover_entry_);
  std::unique_lock hold{record_lock_};
  record_[name] = std::move(entries);
  const std::uint64_t mine = ++record_changes_;
  // One write at a time, each of the whole record as it is when it begins: a book recorded while
  // another's write goes on is in the next write, which one thread makes for all those waiting
  // (two syncs each, so books finishing together do not queue for the disk one by one).
  while (record_changes_written_ < mine) {
    if (record_writing_) {
      record_written_.wait(hold);
      continue;
    }
    record_writing_ = true;
    const std::uint64_t changes = record_changes_;
    const std::string text = nlohmann::json(record_).dump() + "\n";
    hold.unlock();
    std::exception_ptr failure;
    try {
      storage::write_file_atomically(title_ / storage::kept_chapters_folder / made_record_name,
                                     text);
    } catch (...) {
      failure = std::current_exception();
    }
    hold.lock();
    record_writing_ = false;
    if (!failure) record_changes_written_ = changes;
    record_written_.notify_all();
    // A book waiting on this write tries its own, and meets the disk's failure itself.
    if (failure) std::rethrow_exception(failure);
  }
}

void book_maker::write_offered_pdf(std::size_t book) noexcept {
  open_pdf& open = open_[book];
  wait_for_cover();
  if (leaving() || open.given_up || open.made) return;
  try {
    const book_plan& planned = books_[book];
    if (!open.writer) {
      open.writer = std::make_unique<books::pdf_writer>(
          book_of(manga_, title_, planned, {}, [this](const auto& c) { return source_of(c); }),
          title_ / planned.name, stop_check());
      // A chapter that comes in while earlier ones are written is foreseen then: offered one at
      // a time, each chapter's pages would wait to be prepared until the writer reached it.
      open.writer->look_further_with([this, book] { foresee_offered(book); });
    }
    // Every chapter offered by now, not only those of this offer: the later offers then find them
    // written.
    while (foresee_offered(book) && !open.foreseen.empty()) {
      auto& [chapter, entry] = open.foreseen.front();
      if (auto refused = open.writer->add_chapter(chapter, open.written + 1)) {
        made_[book].refused = std::move(refused);
        open = {};
        open.given_up = true;
        return;
      }
      open.made_from.push_back(std::move(entry));
      open.foreseen.pop_front();
      ++open.written;
    }
    if (open.not_as_told) {
      open = {};  // told complete, yet not: the book waits, and finish names it
      open.given_up = true;
      return;
    }
    if (open.written < planned.chapters.size()) {
      // It waits for chapters to come: a disk that refused what it has is told now, so the
      // download stops with the next chapter, not one later.
      open.writer->settle();
      return;
    }
    open.writer->finish();
    noted(book, *open.writer);
    recorded(book, open.made_from);
    open = {};
    open.made = true;
  } catch (...) {
    open = {};  // dropped: nothing of it is left, and an older one stays
    open.given_up = true;
    failed(book, std::current_exception());
  }
}

bool book_maker::foresee_offered(std::size_t book) {
  open_pdf& open = open_[book];
  if (open.not_as_told) return false;
  const book_plan& planned = books_[book];
  for (const std::size_t offered = offered_to_pdf_[book].load(); open.told < offered; ++open.told) {
    const auto* c = planned.chapters[open.told];
    const auto m = storage::read_complete_manifest(source_of(*c));
    if (!m || m->chapter.id != c->chapter.id || m->quality != settings_.quality) {
      open.not_as_told = true;
      return false;
    }
    open.foreseen.emplace_back(books::book_chapter{c->folder, source_of(*c), m->pages},
                               record_entry(m->chapter.id, m->quality));
    open.writer->foresee(open.foreseen.back().first);
  }
  return true;
}

void book_maker::make(std::size_t index) noexcept {
  wait_for_cover();
  // Once the disk has failed, or the run is stopping, no further book is begun.
  if (leaving()) return;
  try {
    const book_plan& planned = books_[index];
    std::vector<storage::manifest> contents;
    std::vector<std::string> made_from;
    for (const auto* c : planned.chapters) {
      const auto m = storage::read_complete_manifest(source_of(*c));
      // Told complete, yet not: the book waits, and finish names it.
      if (!m || m->chapter.id != c->chapter.id || m->quality != settings_.quality) return;
      contents.push_back(*m);
      made_from.push_back(made_entry(m->chapter.id, m->quality));
    }
    made_from.push_back(cover_entry_);
    const auto target = title_ / planned.name;
    if (made_before(index, made_from)) {
      made_[index].complete = true;  // already made from exactly these chapters
      return;
    }
    books::book b =
        book_of(manga_, title_, planned, contents, [this](const auto& c) { return source_of(c); });
    if (shaping()) {
      make_shaped(index, std::move(b), made_from);
      return;
    }
    if (write_book(index, b, target)) recorded(index, made_from);
  } catch (...) {
    failed(index, std::current_exception());
  }
}

bool book_maker::write_book(std::size_t index, const books::book& b,
                            const std::filesystem::path& target) {
  const book_plan& planned = books_[index];
  if (settings_.format == storage_format::pdf) {
    // Chapter by chapter, as a PDF begun during the download is: each page's header is read
    // once, and a page no PDF holds drops the writer, leaving any older book in place.
    books::pdf_writer writer(b, target, stop_check());
    for (const auto& chapter : b.chapters) writer.foresee(chapter);
    for (std::size_t c = 0; c < b.chapters.size(); ++c) {
      if (auto refused = writer.add_chapter(b.chapters[c], c + 1)) {
        made_[index].refused = std::move(refused);
        return false;
      }
    }
    writer.finish();
    noted(index, writer);
  } else if (settings_.format == storage_format::epub ||
             settings_.format == storage_format::kepub) {
    const books::epub_notes notes = books::write_epub(
        b, target,
        settings_.format == storage_format::kepub ? epub_flavour::kepub : epub_flavour::standard,
        stop_check());
    // A book in parts adds up its parts' notes.
    if (made_[index].unreadable_pages == 0) made_[index].first_unreadable = notes.first_unreadable;
    made_[index].unreadable_pages += notes.unreadable_pages;
  } else {
    std::vector<storage::cbz_chapter> chapters;
    for (const auto& c : b.chapters) chapters.push_back({c.folder, c.pages});
    // The record says which chapters; the comment only marks the archive as a book, which no
    // scan mistakes for a chapter's.
    const nlohmann::json comment = {{"book", planned.key}};
    storage::pack_cbz_book(chapters, comic_info_of(manga_, b, planned), comment.dump(), target,
                           stop_check());
  }
  return true;
}

std::string book_maker::made_entry(const std::string& chapter_id,
                                   const std::string& quality) const {
  if (!shaping()) return record_entry(chapter_id, quality);
  std::string shaped = device_ ? device_fingerprint(*device_) : "as-served";
  if (byte_limit_) shaped += ":max" + std::to_string(*byte_limit_);
  return record_entry(chapter_id, quality) + made_with_mark + shaped;
}

bool book_maker::made_before(std::size_t index, const std::vector<std::string>& made_from) {
  const std::string& name = books_[index].name;
  const auto exists = [this](const std::string& file) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(title_ / file, ignored);
  };
  const std::lock_guard hold{record_lock_};
  if (const auto found = record_.find(name);
      found != record_.end() && same_making(found->second, made_from) && exists(name)) {
    return true;
  }
  if (!byte_limit_) return false;
  // In parts: the record names "<stem> (part k of n)" for some n, which hold the chapters in turn.
  for (std::size_t parts = 2; parts <= made_from.size(); ++parts) {
    std::vector<std::string> names;
    std::vector<std::string> held;
    for (std::size_t k = 1; k <= parts; ++k) {
      const std::string part = part_name(name, k, parts, max_book_stem_bytes);
      const auto found = record_.find(part);
      // Each part's record ends with the cover it shows.
      if (found == record_.end() || found->second.size() < 2 ||
          found->second.back() != cover_entry_ || !exists(part)) {
        break;
      }
      names.push_back(part);
      held.insert(held.end(), found->second.begin(), found->second.end() - 1);
    }
    held.push_back(cover_entry_);
    if (names.size() == parts && held == made_from) {
      made_[index].part_names = std::move(names);
      return true;
    }
  }
  return false;
}

void book_maker::fit_ahead(std::size_t book, std::size_t index) noexcept {
  wait_for_cover();
  if (leaving()) return;
  try {
    const auto* c = books_[book].chapters[index];
    if (fitted_[book].contains(c->chapter.id)) return;
    const auto m = storage::read_complete_manifest(source_of(*c));
    if (!m || m->chapter.id != c->chapter.id || m->quality != settings_.quality) return;
    // A book already made from these chapters needs none of them fitted.
    std::vector<std::string> made_from;
    for (const auto* other : books_[book].chapters) {
      made_from.push_back(made_entry(other->chapter.id, settings_.quality));
    }
    made_from.push_back(cover_entry_);
    if (made_before(book, made_from)) return;
    const auto folder = title_ / storage::kept_chapters_folder / fitted_folder_name / c->folder;
    fitted_[book].emplace(c->chapter.id, fit_chapter({c->folder, source_of(*c), m->pages},
                                                     layout_of(manga_), *device_, folder));
  } catch (...) {
    // Left for the book: it fits the chapter again when it is made, and says what failed.
  }
}

std::vector<std::string> book_maker::claim_part_names(std::size_t book, std::size_t parts) {
  // Claimed under the lock: two books cut into parts at once must not both take one free name.
  const std::lock_guard hold{record_lock_};
  const auto free = [this](const std::string& name) {
    if (record_.contains(name)) return true;
    for (const auto& b : books_) {
      if (storage::name_key(b.name) == storage::name_key(name)) return false;
    }
    std::error_code ignored;  // a name that cannot be looked at is taken
    return !std::filesystem::exists(std::filesystem::symlink_status(title_ / name, ignored));
  };
  const auto claim = [&](const std::string& wanted) {
    if (free(wanted)) return wanted;
    const std::filesystem::path path{wanted};
    for (int n = 2;; ++n) {
      const std::string suffix = " (" + std::to_string(n) + ")";
      const std::string name = storage::portable_name(path.stem().string(), untitled_stem,
                                                      max_book_stem_bytes - suffix.size()) +
                               suffix + path.extension().string();
      if (free(name)) return name;
    }
  };
  std::vector<std::string> names;
  for (std::size_t k = 0; k < parts; ++k) {
    names.push_back(claim(part_name(books_[book].name, k + 1, parts, max_book_stem_bytes)));
    record_.try_emplace(names.back());  // claimed before it is made, as every book's name
  }
  return names;
}

void book_maker::make_shaped(std::size_t index, books::book b,
                             const std::vector<std::string>& made_from) {
  const book_plan& planned = books_[index];
  made& outcome = made_[index];
  const auto fitted_root = title_ / storage::kept_chapters_folder / fitted_folder_name;
  if (device_) {
    if (b.cover) {
      const std::lock_guard hold{cover_fit_lock_};
      if (!fitted_cover_) fitted_cover_ = fit_cover(*b.cover, *device_, fitted_root / ".cover");
      // A cover no decoder here reads is shown as served.
      if (*fitted_cover_) b.cover = **fitted_cover_;
    }
    std::size_t kept_as_served = 0;
    std::string first_kept;
    for (std::size_t i = 0; i < b.chapters.size(); ++i) {
      const std::string& id = planned.chapters[i]->chapter.id;
      auto& fitted = fitted_[index];
      auto found = fitted.find(id);
      if (found == fitted.end()) {
        found = fitted
                    .emplace(id, fit_chapter(b.chapters[i], b.layout, *device_,
                                             fitted_root / planned.chapters[i]->folder))
                    .first;
      }
      b.chapters[i] = found->second.chapter;
      kept_as_served += found->second.kept_as_served;
      if (first_kept.empty()) first_kept = found->second.first_kept;
    }
    if (kept_as_served > 0) {
      outcome.notes.push_back(
          quote_for_message(planned.name, 80) + ": " + counted(kept_as_served, "page") +
          " no decoder here reads went in as served (the first: " + first_kept + ")");
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> parts = {{0, b.chapters.size()}};
  if (byte_limit_) parts = split_into_parts(chapter_bytes(b), fixed_bytes(b), *byte_limit_);
  const auto over_limit = [&](const std::string& name, std::size_t first, std::size_t last) {
    if (!byte_limit_) return;
    std::error_code unknown;
    const auto size = std::filesystem::file_size(title_ / name, unknown);
    if (unknown || size <= *byte_limit_) return;
    // To a tenth, cut rather than rounded, so it never reads as under the limit.
    const std::string megabytes =
        std::to_string(size / 1000000) + "." + std::to_string(size / 100000 % 10);
    outcome.notes.push_back(
        last - first == 1
            ? quote_for_message(name, 80) + " is " + megabytes + " MB, over max_book_mb: " +
                  chapter_title(b, first) + " alone is larger, so it is a part of its own"
            : quote_for_message(name, 80) + " came out at " + megabytes +
                  " MB, over max_book_mb: its pages take more room in the book than as files");
  };
  if (parts.size() == 1) {
    if (!write_book(index, b, title_ / planned.name)) return;
    recorded(index, made_from);
    over_limit(planned.name, 0, b.chapters.size());
  } else {
    std::vector<std::string> names = claim_part_names(index, parts.size());
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const auto [first, last] = parts[k];
      books::book part = b;
      part.id += "/part-" + std::to_string(k + 1);
      const std::string label =
          " (part " + std::to_string(k + 1) + " of " + std::to_string(parts.size()) + ")";
      part.title = shelf_title(b) + label;
      part.chapters.assign(b.chapters.begin() + static_cast<std::ptrdiff_t>(first),
                           b.chapters.begin() + static_cast<std::ptrdiff_t>(last));
      if (!write_book(index, part, title_ / names[k])) return;
      record_file(names[k], {made_from.begin() + static_cast<std::ptrdiff_t>(first),
                             made_from.begin() + static_cast<std::ptrdiff_t>(last)});
      over_limit(names[k], first, last);
    }
    outcome.part_names = std::move(names);
    outcome.complete = true;
  }
  // Its chapters' fitted pages are in the book now.
  for (const auto* c : planned.chapters) {
    fitted_[index].erase(c->chapter.id);
    std::error_code ignored;  // whatever is left goes with the folder at finish
    std::filesystem::remove_all(fitted_root / c->folder, ignored);
  }
}

std::filesystem::path book_maker::source_of(const storage::named_chapter& c) const {
  return in_view_.contains(c.chapter.id) ? title_ / c.folder
                                         : title_ / storage::kept_chapters_folder / c.folder;
}

void book_maker::keep_published_chapters() {
  const auto kept = title_ / storage::kept_chapters_folder;
  for (std::size_t i = 0; i < books_.size(); ++i) {
    if (!made_[i].complete) continue;  // not published: its chapters stay in view
    for (const auto* c : books_[i].chapters) {
      // A chapter's own archive, its pages unpacked into the kept chapters before, goes now.
      const auto archive = title_ / (c->folder + ".cbz");
      std::error_code missing;
      if (std::filesystem::is_regular_file(std::filesystem::symlink_status(archive, missing))) {
        if (const auto identity = storage::complete_cbz_identity(archive);
            identity && identity->chapter_id == c->chapter.id) {
          storage::remove_durably(archive);
        }
      }
      if (!in_view_.contains(c->chapter.id)) continue;
      storage::make_folder(kept);
      std::error_code ignored;  // an unfinished copy there loses to the complete one
      std::filesystem::remove_all(kept / c->folder, ignored);
      storage::rename_durably(title_ / c->folder, kept / c->folder);
    }
  }
}

current_files book_maker::finish(result& outcome) {
  // A cover whose answer never came is no reason to hold the books back.
  if (!cover_settled_) settle_cover(std::nullopt);
  threads_->stop();
  open_.clear();  // a PDF still waiting for a chapter goes, and an older one stays
  if (device_) {
    std::error_code ignored;  // one left behind is removed by the next run
    std::filesystem::remove_all(title_ / storage::kept_chapters_folder / fitted_folder_name,
                                ignored);
  }
  stop_if_disk_failed();
  // Books skipped for a stop are not failures of theirs: the run ends as interrupted.
  http::stop_point();
  keep_published_chapters();
  std::set<std::string> failed_ids;
  for (const auto& f : outcome.failed) failed_ids.insert(f.chapter.id);
  current_files current;
  std::size_t animated = 0, unreadable = 0;
  std::string first_animated, first_unreadable;
  std::optional<std::string> cover_left_out;
  for (std::size_t i = 0; i < books_.size(); ++i) {
    const book_plan& planned = books_[i];
    if (made_[i].part_names.empty()) {
      current.names.insert(planned.name);
    } else {
      current.names.insert(made_[i].part_names.begin(), made_[i].part_names.end());
      current.parts[planned.name] = made_[i].part_names;
    }
    outcome.warnings.insert(outcome.warnings.end(), made_[i].notes.begin(), made_[i].notes.end());
    if (made_[i].animated_pages > 0 && first_animated.empty()) {
      first_animated = made_[i].first_animated + " in " + quote_for_message(planned.name, 80);
    }
    animated += made_[i].animated_pages;
    if (made_[i].unreadable_pages > 0 && first_unreadable.empty()) {
      first_unreadable = made_[i].first_unreadable + " in " + quote_for_message(planned.name, 80);
    }
    unreadable += made_[i].unreadable_pages;
    if (!cover_left_out) cover_left_out = made_[i].cover_left_out;
    if (made_[i].complete) {
      for (const auto* c : planned.chapters) current.chapters.insert(c->chapter.id);
    } else if (made_[i].refused) {
      outcome.books_not_made.push_back({planned.name, *made_[i].refused});
    } else if (made_[i].trouble) {
      for (const auto* c : planned.chapters) {
        outcome.failed.push_back({storage::info_of(*c), 0,
                                  "the book " + quote_for_message(planned.name, 80) +
                                      " could not be made: " + *made_[i].trouble});
      }
    } else if (chapters_missing_[i] == 0) {
      // Every chapter was in, yet the book was not made (a kept chapter was no longer whole when
      // read): never a success.
      for (const auto* c : planned.chapters) {
        outcome.failed.push_back({storage::info_of(*c), 0,
                                  "the book " + quote_for_message(planned.name, 80) +
                                      " could not be made: a kept chapter was not whole when "
                                      "read; run again to fetch it"});
      }
    } else if (std::none_of(planned.chapters.begin(), planned.chapters.end(),
                            [&](const auto* c) { return failed_ids.contains(c->chapter.id); })) {
      // A failed chapter is already reported; a book of chapters left out is worth a line.
      outcome.warnings.push_back(
          quote_for_message(planned.name, 80) +
          " not made: " + std::to_string(chapters_missing_[i]) +
          (chapters_missing_[i] == 1 ? " of its chapters is" : " of its chapters are") +
          " not complete");
    }
  }
  // Said once for the run, not once a page.
  if (animated > 0) {
    outcome.warnings.push_back(counted(animated, "animated page") +
                               " went into the PDF as their first frame (the "
                               "first: " +
                               first_animated + "); the cbz and epub formats keep every frame");
  }
  if (cover_left_out) {
    outcome.warnings.push_back("the PDF books have no cover page: " + *cover_left_out);
  }
  if (unreadable > 0) {
    outcome.warnings.push_back(counted(unreadable, "page") +
                               " whose image header cannot be read went into the books as the "
                               "service sent them (the first: " +
                               first_unreadable + "); readers show a notice in their place");
  }
  return current;
}

book_failure judge_book_failure(std::exception_ptr failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const error& problem) {
    if (problem.category() == error_category::storage) {
      return {book_failure_kind::disk, failure, problem.what()};
    }
    if (problem.category() == error_category::unmakeable_book) {
      return {book_failure_kind::refused, nullptr, problem.what()};
    }
    if (problem.category() == error_category::interrupted) {
      return {book_failure_kind::stopped, nullptr, problem.what()};
    }
    return {book_failure_kind::trouble, nullptr, problem.what()};
  } catch (const std::filesystem::filesystem_error& problem) {
    // A file system call that failed as such (no space, no permission, an I/O error) is the
    // disk's failure whatever book it came from: it would fail the next book the same way.
    try {
      const error as_storage = storage::storage_failure(
          "work on",
          problem.path1().empty() ? std::filesystem::path{"the title folder"} : problem.path1(),
          problem.code().value());
      return {book_failure_kind::disk, std::make_exception_ptr(as_storage), as_storage.what()};
    } catch (...) {
      return {book_failure_kind::disk, failure, "a file system failure"};
    }
  } catch (const std::exception& problem) {
    return {book_failure_kind::trouble, nullptr, problem.what()};
  } catch (...) {
    return {book_failure_kind::trouble, nullptr, "an unknown failure"};
  }
}

std::vector<storage::named_chapter> kept_beyond_plan(const option& settings,
                                                     const std::filesystem::path& title,
                                                     const storage::album_index& index,
                                                     const std::set<std::string>& planned_ids) {
  const auto kept = title / storage::kept_chapters_folder;
  std::set<std::string> in_books;  // "<id>@<quality>" of every chapter a book was made from
  for (const auto& [name, made_from] : read_record(kept / made_record_name)) {
    // Whatever shaped the book's pages, the chapter is in it.
    for (const auto& entry : made_from)
      in_books.insert(entry.substr(0, entry.find(made_with_mark)));
  }
  std::vector<storage::named_chapter> found;
  for (const auto& [id, where] : index.by_id) {
    if (planned_ids.contains(id) || where.place != storage::chapter_place::kept ||
        !where.complete || !in_books.contains(record_entry(id, settings.quality))) {
      continue;
    }
    const auto m = storage::read_complete_manifest(kept / where.name);
    const auto& languages = settings.languages;
    if (!m || m->chapter.id != id || m->quality != settings.quality ||
        std::find(languages.begin(), languages.end(), m->chapter.language) == languages.end()) {
      continue;
    }
    found.push_back({m->chapter, where.name});
  }
  return found;
}

std::vector<storage::named_chapter> in_reading_order(std::vector<storage::named_chapter> planned,
                                                     std::vector<storage::named_chapter> kept) {
  const auto number_of = [](const storage::named_chapter& c) {
    return c.chapter.number ? storage::parse_chapter_number(*c.chapter.number) : std::nullopt;
  };
  std::vector<storage::chapter_number> planned_numbers;
  for (const auto& p : planned) {
    if (const auto number = number_of(p)) planned_numbers.push_back(*number);
  }
  for (auto& k : kept) {
    const auto number = number_of(k);
    // A book holds one release of a chapter number: one the plan chose now (another group's,
    // after a takedown) takes the kept one's place, which stays on disk. Chapters without a number
    // cannot be told to be the same, so they stay.
    if (number && std::find(planned_numbers.begin(), planned_numbers.end(), *number) !=
                      planned_numbers.end()) {
      continue;
    }
    // Before the first planned chapter that reads after it; a oneshot, or a number that is no
    // number, goes last.
    auto at = planned.end();
    if (number) {
      at = std::find_if(planned.begin(), planned.end(), [&](const storage::named_chapter& p) {
        const auto other = number_of(p);
        return !other || storage::reading_order(*number, *other) < 0;
      });
    }
    planned.insert(at, std::move(k));
  }
  return planned;
}

bool books_recorded(const std::filesystem::path& title) {
  std::error_code ignored;
  return std::filesystem::exists(title / storage::kept_chapters_folder / made_record_name, ignored);
}

void remove_replaced_books(const std::filesystem::path& title, const current_files& current) {
  const auto kept = title / storage::kept_chapters_folder;
  const auto record_file = kept / made_record_name;
  auto record = read_record(record_file);
  bool changed = false;
  for (auto it = record.begin(); it != record.end();) {
    const auto& [name, made_from] = *it;
    const bool replaced =
        !current.names.contains(name) &&
        std::all_of(made_from.begin(), made_from.end(), [&](const std::string& entry) {
          return entry.starts_with(cover_entry_start) ||
                 current.chapters.contains(entry.substr(0, entry.rfind('@')));
        });
    if (!replaced) {
      ++it;
      continue;
    }
    const auto file = title / name;
    std::error_code ignored;
    const bool ours =
        std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ignored));
    // Claimed yet never recorded as made (a run stopped before it recorded the book): what it
    // holds is unknown, so it stays until a run in its format makes it again.
    if (made_from.empty() && ours) {
      ++it;
      continue;
    }
    // A chapter's own archive that took the name since is not the book the record means.
    if (ours && !storage::complete_cbz_identity(file)) storage::remove_durably(file);
    // Removed before the record forgets it, so a stop between the two leaves no book unnamed.
    it = record.erase(it);
    changed = true;
  }
  if (!changed) return;
  if (!record.empty()) {
    storage::write_file_atomically(record_file, nlohmann::json(record).dump() + "\n");
    return;
  }
  storage::remove_durably(record_file);
  std::error_code ignored;  // removed only when empty: chapters kept for books of another run stay
  std::filesystem::remove(kept, ignored);
}

}  // namespace comicfetch::books
