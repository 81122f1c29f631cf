// The public interface of the comicfetch album download component.
// Plain C++ types only: no curl, json or openssl headers leak from here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace comicfetch {

inline constexpr std::string_view version = "0.1.0";

// Each category maps to one exit status of the program (see README).
enum class error_category : int {
  other = 1,
  no_identifier = 2,
  identifier = 3,  // not understood, not found, or nothing downloadable
  network = 4,     // network or service failure
  incomplete = 5,  // some pages or chapters could not be saved
  storage = 6,     // local disk
  option = 7,      // bad option file
  // A book cannot be made in the chosen format from its pages as the service sent them (a page no
  // decoder reads): no rerun changes that; another format, or books by chapter, keep the rest.
  unmakeable_book = 8,
  interrupted = 130,
};

int exit_status(error_category category) noexcept;

class error : public std::runtime_error {
 public:
  error(error_category category, const std::string& message);
  error_category category() const noexcept { return category_; }

 private:
  error_category category_;
};

enum class progress_mode { automatic, bar, lines, none };
enum class storage_format {
  folder,
  cbz,
  epub,
  pdf,
  kepub,  // a fixed-layout EPUB for Kobo's reader, named .kepub.epub
};
// How a title's pages are read: in books (page order, spreads, layout) and in ComicInfo.xml.
// automatic infers it from the title: Japanese originals right to left, Korean and Chinese long
// strips and web comics vertical, the rest left to right.
enum class reading_direction { automatic, left_to_right, right_to_left, vertical };
// How many chapters go into one archive or book (cbz, epub, pdf; folders are always one a chapter).
enum class bundle_size { chapter, volume, album };

// How a landscape page (a double-page spread) of a portrait series goes to a portrait screen.
enum class spread_handling {
  keep,    // whole, scaled to fit the screen's width
  rotate,  // turned a quarter, so the half read first is on top
  split,   // cut into its two halves, each a page, in reading order
};

// [device]: books fitted to the screen they are read on. Only books are processed (EPUB, PDF, and
// archives of several chapters); folders and per-chapter archives keep the pages as served.
struct device_option {
  std::string profile = "none";  // "none": pages exactly as served; else a named screen
  int width = 0;                 // pixels; 0: the profile's (both or neither without a profile)
  int height = 0;
  std::optional<bool> greyscale;      // nullopt: what the profile's screen is
  int quality = 85;                   // JPEG quality of processed pages
  std::optional<double> max_book_mb;  // larger books are split into parts at chapter boundaries
  spread_handling spreads = spread_handling::keep;
};

struct option {
  // [service]
  std::string api_url = "https://api.mangadex.org";
  std::string report_url = "https://api.mangadex.network/report";  // "" turns reports off
  std::string uploads_url = "https://uploads.mangadex.org";        // where covers are
  // The service's OpenID Connect token endpoint, where an [account] logs in.
  std::string auth_url = "https://auth.mangadex.org/realms/mangadex/protocol/openid-connect/token";
  double api_rate = 5;       // API requests per second
  double at_home_rate = 40;  // at-home calls per at_home_window
  // The service's window for at-home calls.
  std::chrono::seconds at_home_window{60};
  // [download]
  std::filesystem::path dir = ".";
  std::vector<std::string> languages = {"en"};
  std::string quality = "data";  // or "data-saver"
  storage_format format = storage_format::folder;
  bundle_size bundle = bundle_size::chapter;
  // Releases: preferred scanlation groups (names or ids, best first), groups and uploaders (ids)
  // whose releases are never taken, and every release of a chapter rather than one.
  std::vector<std::string> groups;
  std::vector<std::string> exclude_groups;
  std::vector<std::string> exclude_uploaders;
  bool all_releases = false;
  // Part of a title: chapter and volume ranges ("1-10, 12.5, 20-"; "" takes all; volumes may say
  // "none" for chapters without a volume), and whether oneshots come along.
  std::string chapters;
  std::string volumes;
  bool oneshots = true;
  // Decide everything and write the ledger as a plan, fetching no page and no at-home answer.
  bool plan_only = false;
  reading_direction direction = reading_direction::automatic;
  // [network]
  // Connections to one host; on HTTP/1.1 also the page transfers at once.
  int connections = 8;
  // HTTP/2: page streams at once on one connection. A browser showing a chapter asks for its
  // pages, about twenty, at once on one connection.
  int streams = 20;
  int retries = 5;
  std::chrono::seconds connect_timeout{15};
  std::chrono::seconds stall_timeout{30};
  std::string ca_file;
  std::string proxy;
  // [output]
  progress_mode progress = progress_mode::automatic;
  // [account]: a personal API client of the user's own account; all empty: a guest. The secrets
  // are held as read (from the option file or the files it names) and never shown.
  struct account_login {
    std::string username;
    std::string password;
    std::string client_id;
    std::string client_secret;
    bool empty() const noexcept {
      return username.empty() && password.empty() && client_id.empty() && client_secret.empty();
    }
  } account;
  // [device]
  device_option device;
};

// Reads one option file; anything it does not set keeps its default. Throws error(option).
option load_option_file(const std::filesystem::path& path);

// Where the default option comes from: $COMICFETCH_OPTION (must exist), else
// $XDG_CONFIG_HOME/comicfetch/option.toml (~/.config/... when unset) if it exists, else built-in.
option load_default_option();

// The load step: sets up libcurl once and reads the default option. Throws error.
void initialise();

// The option read by initialise() (built-in defaults if initialise() was not called).
const option& default_option();

struct chapter_info {
  std::string id;
  std::string number;  // "" for a oneshot
  std::string volume;  // "" when none
  std::string title;
  std::string language;
  std::vector<std::string> groups;
  std::string folder;  // name of its folder (or archive) inside the title folder
  int pages = 0;
};

struct skipped_chapter {
  chapter_info chapter;
  std::string reason;
};

struct failed_chapter {
  chapter_info chapter;
  int pages_missing = 0;
  std::string reason;
  bool rerun_mends = true;  // false when running again cannot change it
};

// A book the chosen format cannot hold as the service sent its pages: no rerun makes it.
struct book_not_made {
  std::string name;    // its file name in the title folder
  std::string reason;  // the page at fault and why
};

struct album_info {
  std::string id;
  std::string title;
  std::filesystem::path folder;
  std::vector<std::string> authors;
  std::vector<std::string> artists;
  int chapters_planned = 0;
  int chapters_already_complete = 0;
  int pages_planned = 0;
};

struct result {
  album_info album;
  int chapters_saved = 0;             // completed by this run
  int chapters_already_complete = 0;  // found complete on disk, no request made
  int pages_saved = 0;
  std::uint64_t bytes_saved = 0;
  std::chrono::milliseconds elapsed{0};
  std::vector<skipped_chapter> skipped;
  std::vector<failed_chapter> failed;
  // Complete on disk yet no longer chosen upstream (withdrawn, or another release chosen): kept,
  // and kept in the books that hold them. The reason says which.
  std::vector<skipped_chapter> kept;
  std::vector<book_not_made> books_not_made;  // their chapters are kept, complete
  std::vector<std::string> credits;           // MangaDex and the scanlation groups
  std::vector<std::string> warnings;  // what went wrong beside the chapters (the cover, say)
  std::string stopped;  // why the run ended before its end ("" when it ran to the end)
  // A plan (option plan_only): nothing was fetched; the chapters not already complete are
  // chapters_to_fetch, with pages_planned pages.
  bool plan_only = false;
  int chapters_to_fetch = 0;
  std::filesystem::path ledger;  // the ledger written for this run; empty when none was
  bool complete() const noexcept {
    return failed.empty() && books_not_made.empty() && stopped.empty();
  }
};

// Hooks the download calls as it goes; all run on the calling thread.
class downloader {
 public:
  virtual ~downloader() = default;
  virtual bool want_chapter(const chapter_info&) { return true; }
  virtual void album_resolved(const album_info&) {}
  virtual void chapter_started(const chapter_info&) {}
  virtual void chapter_done(const chapter_info&, bool /*complete*/) {}
  virtual void page_saved(const chapter_info&, int /*page*/, std::uint64_t /*bytes*/) {}
  virtual void page_failed(const chapter_info&, int /*page*/, const std::string& /*reason*/) {}
  virtual void bytes_received(std::uint64_t /*bytes*/) {}
  // The run is held by the service's limits (or a wait it asked for) with nothing else to do:
  // `left` until it goes on, and why. Called again as `left` changes; (0 s, "") when it is over.
  virtual void waiting(std::chrono::seconds /*left*/, const std::string& /*why*/) {}
  virtual void finished(const result&) {}
};

// The default downloader: progress and the summary on standard error. Given the option, its time
// left also counts the at-home budget (at_home_rate chapters per at_home_window).
std::unique_ptr<downloader> make_default_downloader(progress_mode mode);
std::unique_ptr<downloader> make_default_downloader(const option& settings);

using callback = std::function<void(const result&, downloader&)>;

// Downloads the album that album_id names. Only album_id is required.
result download_album(std::string_view album_id, const std::optional<option>& option = std::nullopt,
                      downloader* downloader = nullptr, const callback& callback = {},
                      bool check_exception = true);

// Asks the download_album call in progress to stop, as Ctrl-C does: safe from a signal handler or
// another thread. Within a moment the call throws error(interrupted), having kept every checked
// page and complete chapter and written the title's ledger; a book being made is finished first.
// A request made while no download runs stops the next one at its start.
void request_stop() noexcept;
// The same, asked by the signal `signal_number` (SIGTERM, say): the run's ledger then records
// the exit status a process ended by that signal has, 128 + signal_number (130 for Ctrl-C).
void request_stop(int signal_number) noexcept;

}  // namespace comicfetch
