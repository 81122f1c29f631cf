#include "http/shared_budget.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <compare>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string_view>
#include <thread>
#include <utility>

#include "comicfetch/comicfetch.hpp"
#include "http/state_file.hpp"

namespace comicfetch::http {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view file_header = "comicfetch rate budget 2";
// The first version kept wall-clock times, which a clock step moves: such a file is started
// afresh without a word (its calls are at most a window old).
constexpr std::string_view older_file_header = "comicfetch rate budget 1";
constexpr std::string_view file_end = "end";
constexpr const char* boot_id_file = "/proc/sys/kernel/random/boot_id";
// Far more than the calls of a few windows; a larger file is not ours.
constexpr std::size_t largest_state_file = 4 * 1024 * 1024;
// Other runs hold the lock for microseconds; a holder this slow is stopped (Ctrl-Z) or broken.
constexpr auto longest_lock_wait = std::chrono::seconds(2);
// Asked again this soon while another run holds the lock: many times its hold, and short against
// any window, so the run loses nothing by not waiting on the lock.
constexpr auto lock_busy_retry = std::chrono::milliseconds(5);
// The budget's last words (on the destructor's thread, never the network loop's) wait this often.
constexpr auto lock_retry_every = std::chrono::milliseconds(1);
// A request reaches the service within seconds of its start: past this, a call recorded as still
// in flight by a process that looks alive belongs to a reused process id.
constexpr auto in_flight_trusted_for = std::chrono::minutes(5);
// The service layer sits through five minutes at most; a wait further off is not one it asked for.
constexpr auto longest_hold_believed = std::chrono::minutes(10);
// Times ahead of now are none this boot's clock wrote (rounding to milliseconds aside): counted
// from now, they still hold a place.
constexpr auto clock_step_noticed = std::chrono::seconds(1);
// This run's calls answered within one step of a window (a hundredth of it, at most a quarter of
// a second) are written as one line, counted as answered at the step's end: the file stays at a
// few hundred lines at any rate, and a window frees up at most one step later. At-home calls take
// the at-home window's step once the API window no longer counts them.
constexpr int grain_per_window = 100;
constexpr auto longest_grain = std::chrono::milliseconds(250);
// More calls than any run makes in a window: a larger count on one line is not ours.
constexpr std::uint32_t most_calls_a_line = 1000000;
// Wall-clock milliseconds past this (the year 2200) are garbage.
constexpr std::int64_t latest_wall_ms = 7258118400000;
// Monotonic milliseconds past this (a century of uptime) are garbage, and stay far from where
// the steady clock's nanoseconds overflow.
constexpr std::int64_t latest_monotonic_ms = 3155760000000;

class system_clocks final : public budget_clock {
 public:
  clock::time_point now() const override { return clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  std::string boot_id() const override {
    // The kernel's boot id is a 36-character UUID and a newline.
    char text[64] = {};
    const unique_fd fd{::open(boot_id_file, O_RDONLY | O_CLOEXEC)};
    if (!fd) return {};
    const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    if (n <= 0) return {};
    std::string id{text, static_cast<std::size_t>(n)};
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
  }
};

struct entry {
  budget_kind kind = budget_kind::api;
  pid_t pid = 0;
  std::uint64_t owner = 0;  // which budget object, within its process
  std::uint64_t ticket = 0;
  call_mark call;
};

struct book {
  std::vector<entry> entries;
  clock::time_point hold{};  // no call before this; {} when none
  bool other_boot = false;   // read from a file of another boot: written back in this one's terms
};

bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::uint64_t random_owner() {
  std::random_device source;
  return (static_cast<std::uint64_t>(source()) << 32) ^ source();
}

// Splits a line at single spaces into at most `fields` words; returns how many (fields + 1: more).
template <std::size_t fields>
std::size_t split(std::string_view line, std::array<std::string_view, fields>& into) {
  std::size_t count = 0;
  while (true) {
    const auto space = line.find(' ');
    if (count == fields) return fields + 1;
    into[count++] = line.substr(0, space);
    if (space == std::string_view::npos) return count;
    line.remove_prefix(space + 1);
  }
}

// Appends a number's digits.
template <class T>
void append_number(std::string& text, T value, int base = 10) {
  char digits[24];
  const auto [end, failed] = std::to_chars(digits, digits + sizeof digits, value, base);
  text.append(digits, end);
}

template <class T>
bool number(std::string_view text, T& value, int base = 10) {
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return failed == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::filesystem::path default_state_folder() {
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/') {
    return std::filesystem::path{xdg} / "comicfetch";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    return std::filesystem::path{home} / ".local" / "state" / "comicfetch";
  }
  return {};
}

const budget_clock& system_budget_clock() {
  static const system_clocks clocks;
  return clocks;
}

struct shared_budget::state {
  window_rule api_rule;
  window_rule at_home_rule;
  // Finished calls are kept while the slowest window in use may still count them: a run with
  // another setting (or the defaults) shares the file and must not lose what it needs.
  clock::duration api_kept;
  clock::duration at_home_kept;
  clock::duration api_grain;
  clock::duration at_home_grain;
  const budget_clock& time;
  std::string boot;
  std::filesystem::path folder;
  std::filesystem::path file;
  unique_fd fd;
  bool use_file = false;
  book memory;  // the budget as last read (or this process's alone, when not shared)
  pid_t pid;
  std::uint64_t owner = random_owner();
  std::uint64_t next_ticket = 1;
  std::vector<std::string> warnings;
  std::set<std::string> said;
  std::size_t file_size = 0;  // as last read or written
  // The file's text that `memory` is exactly the reading of (empty: none). A look that reads
  // these same bytes back, as each of this run's looks does while no other run writes between
  // them, has nothing to parse.
  std::string known_text;
  // Buffers kept between looks, so that the two looks of each call allocate nothing once warm.
  std::string read_text;
  std::string write_text;
  book parsed;
  std::vector<call_mark> mark_buffer;
  struct own_call {
    budget_kind kind;
    std::int64_t step_end_ms;
    std::size_t index;  // in memory.entries
    auto operator<=>(const own_call&) const = default;
  };
  std::vector<own_call> own_calls;
  // What this run could not write while another held the lock: written at the next look.
  std::vector<std::pair<std::uint64_t, clock::time_point>> answered;  // ticket, when
  clock::time_point pending_hold{};
  std::optional<clock::time_point> busy_since;  // the lock has been busy at every look since

  state(const budget_limits& limits, std::filesystem::path where, const budget_clock& clocks,
        pid_t process)
      : api_rule(limits.api_rate, std::chrono::seconds(1)),
        at_home_rule(limits.at_home_rate, limits.at_home_per),
        time(clocks),
        folder(std::move(where)),
        pid(process) {
    const option defaults;
    const window_rule default_api{defaults.api_rate, std::chrono::seconds(1)};
    const window_rule default_at_home{defaults.at_home_rate, defaults.at_home_window};
    api_kept = std::max(api_rule.length, default_api.length);
    at_home_kept = std::max({at_home_rule.length, default_at_home.length, api_kept});
    const auto grain = [](const window_rule& rule) {
      return std::min<clock::duration>(rule.length / grain_per_window, longest_grain);
    };
    api_grain = grain(api_rule);
    at_home_grain = std::max(grain(at_home_rule), api_grain);
    if (folder.empty()) {
      warn(
          "neither XDG_STATE_HOME nor HOME is set, so the rate budget cannot be shared; this run "
          "paces itself alone, and other comicfetch runs at the same time may together go over "
          "the service's limits");
      return;
    }
    file = folder / budget_file_name;
    boot = time.boot_id();
    // Without it, times of another boot could pass for this one's.
    if (boot.empty() || boot.find_first_of(" \n") != std::string::npos) {
      fall_back(std::string{"the kernel's boot id cannot be read from "} + boot_id_file);
      return;
    }
    use_file = true;
  }

  void warn(std::string text) {
    if (said.insert(text).second) warnings.push_back(std::move(text));
  }

  void fall_back(const std::string& why) {
    use_file = false;
    fd.reset();
    warn("cannot keep the shared rate budget in " + file.string() + " (" + why +
         "); this run paces itself alone, and other comicfetch runs at the same time may together "
         "go over the service's limits");
  }

  // Locks the file, reopening it when another process removed it meanwhile; empty while another
  // process holds the lock.
  std::optional<file_lock> lock_file(struct stat& locked) {
    return lock_state_file(
        file, fd,
        [this](const std::string& why) {
          warn("the shared rate budget " + file.string() + " could not be read (" + why +
               ") and was started afresh");
        },
        &locked);
  }

  static clock::time_point from_ms(std::int64_t ms) {
    return clock::time_point{std::chrono::duration_cast<clock::duration>(milliseconds{ms})};
  }
  static std::int64_t to_ms(clock::time_point t) {
    // Rounded up: a call never seems to have left the window earlier than it did.
    return std::chrono::ceil<milliseconds>(t.time_since_epoch()).count();
  }
  static std::int64_t wall_ms(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
  }

  // Reads the file into memory; returns false when it had to be started afresh.
  // `about`: the file's status as locked.
  bool load(const struct stat& about, clock::time_point now) {
    std::string& text = read_text;
    text.clear();
    std::string why;
    file_size = static_cast<std::size_t>(about.st_size);
    if (static_cast<std::uint64_t>(about.st_size) > largest_state_file) {
      why = "it is larger than any budget";
    } else {
      text.resize(static_cast<std::size_t>(about.st_size));
      std::size_t got = 0;
      while (got < text.size()) {
        const ssize_t n =
            ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw file_trouble{"cannot read it: " + errno_text(errno)};
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      text.resize(got);
    }
    if (why.empty() && !text.empty() && text == known_text) return true;  // as we left it
    known_text.clear();
    const bool older = text.starts_with(older_file_header) &&
                       text.size() > older_file_header.size() &&
                       text[older_file_header.size()] == '\n';
    parsed.entries.clear();
    parsed.hold = {};
    parsed.other_boot = false;
    if (why.empty() && !text.empty() && !older) why = parse(text, now, parsed);
    if (!why.empty()) {
      warn("the shared rate budget " + file.string() + " could not be read (" + why +
           ") and was started afresh");
      memory.entries.clear();
      memory.hold = {};
      memory.other_boot = false;
      return false;
    }
    std::swap(memory, parsed);
    // Another boot's times are placed by the clock at this look, so only this boot's text reads
    // the same at the next.
    if (!older && !memory.other_boot) std::swap(known_text, text);
    return !older;
  }

  // Returns what is wrong with the text, or "" when it read whole.
  std::string parse(std::string_view text, clock::time_point now, book& into) const {
    std::size_t line_number = 0;
    // Times written in another boot are placed on this boot's clock by the time that has passed
    // on the wall clock since the file was written; a wall clock behind that moment counts as no
    // time passed, so a call never leaves its window early.
    bool same_boot = true;
    clock::duration boot_shift{0};
    const auto place = [&](std::int64_t ms) {
      return same_boot ? from_ms(ms) : std::min(from_ms(ms) + boot_shift, now);
    };
    while (!text.empty()) {
      const auto end = text.find('\n');
      if (end == std::string_view::npos) break;
      const std::string_view line = text.substr(0, end);
      text.remove_prefix(end + 1);
      ++line_number;
      const auto where = [&] { return "line " + std::to_string(line_number); };
      if (line_number == 1) {
        if (line != file_header) return "it is not a comicfetch rate budget";
        continue;
      }
      std::array<std::string_view, 7> w;
      const std::size_t count = split(line, w);
      std::int64_t ms = 0;
      if (line_number == 2) {
        // boot <id> <monotonic ms> <wall ms>: the boot and the moment it was written.
        std::int64_t written_wall = 0;
        if (count != 4 || w[0] != "boot" || w[1].empty() || !number(w[2], ms) || ms < 0 ||
            ms > latest_monotonic_ms || !number(w[3], written_wall) || written_wall <= 0 ||
            written_wall > latest_wall_ms) {
          return where() + " names no boot";
        }
        same_boot = w[1] == boot;
        into.other_boot = !same_boot;
        if (!same_boot) {
          const auto passed = std::max<std::int64_t>(0, wall_ms(time.wall_now()) - written_wall);
          boot_shift = now - from_ms(ms) - milliseconds{passed};
        }
        continue;
      }
      // What follows the end is what a longer earlier version left, when a run died between
      // writing and truncating.
      if (line == file_end) return {};
      if (count == 2 && w[0] == "hold") {
        if (!number(w[1], ms) || ms <= 0 || ms > latest_monotonic_ms) {
          return where() + " holds no time";
        }
        into.hold = from_ms(ms) + (same_boot ? clock::duration{0} : boot_shift);
        continue;
      }
      entry e;
      if (count != 7 || (w[0] != "api" && w[0] != "at-home")) return where() + " makes no sense";
      e.kind = w[0] == "api" ? budget_kind::api : budget_kind::at_home;
      if (!number(w[1], e.pid) || e.pid <= 0) return where() + " holds no process id";
      if (!number(w[2], e.owner, 16) || !number(w[3], e.ticket)) return where() + " names no call";
      if (!number(w[4], ms) || ms < 0 || ms > latest_monotonic_ms) {
        return where() + " holds no time";
      }
      if (w[5] != "flying" && w[5] != "done") return where() + " makes no sense";
      std::uint32_t calls = 0;
      if (!number(w[6], calls) || calls == 0 || calls > most_calls_a_line ||
          (calls > 1 && w[5] != "done")) {
        return where() + " counts no calls";
      }
      // A call of another boot's process is over: its answer came by the time that boot ended.
      e.call = {place(ms), w[5] == "done" || !same_boot, calls};
      into.entries.push_back(e);
    }
    return "it is cut short";
  }

  // This run's finished calls, one per step of their window (see grain_per_window): each group
  // is the first of its calls, counted as answered at the step's end, in its place.
  void group_own_calls(clock::time_point now) {
    const auto step_ms = [](clock::duration grain) {
      return std::max<std::int64_t>(1, std::chrono::ceil<milliseconds>(grain).count());
    };
    const std::int64_t api_step = step_ms(api_grain);
    const std::int64_t at_home_step = step_ms(at_home_grain);
    auto& entries = memory.entries;
    own_calls.clear();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      if (e.owner != owner || !e.call.finished) continue;
      const std::int64_t at_ms = to_ms(e.call.at);
      const auto step_end = [&](std::int64_t step) { return (at_ms + step - 1) / step * step; };
      // The coarser step only where it cannot bring the call back into the API window.
      std::int64_t end = step_end(api_step);
      if (e.kind == budget_kind::at_home && from_ms(step_end(at_home_step)) + api_kept <= now) {
        end = step_end(at_home_step);
      }
      own_calls.push_back({e.kind, end, i});
    }
    // Sorted, each step's calls are side by side, the first in the file leading.
    std::sort(own_calls.begin(), own_calls.end());
    // Calls merged into their group are left with no count, then dropped.
    bool merged = false;
    for (std::size_t first = 0; first < own_calls.size();) {
      const auto& lead = own_calls[first];
      auto& group = entries[lead.index];
      group.call.at = from_ms(lead.step_end_ms);
      std::size_t next = first + 1;
      for (; next < own_calls.size() && own_calls[next].kind == lead.kind &&
             own_calls[next].step_end_ms == lead.step_end_ms;
           ++next) {
        auto& e = entries[own_calls[next].index];
        if (group.call.calls + e.call.calls > most_calls_a_line) continue;  // a line of its own
        group.call.calls += e.call.calls;
        e.call.calls = 0;
        merged = true;
      }
      first = next;
    }
    if (merged) std::erase_if(entries, [](const entry& e) { return e.call.calls == 0; });
  }

  void save(clock::time_point now) {
    group_own_calls(now);
    // About 50 bytes a call.
    constexpr std::size_t bytes_per_entry = 64;
    std::string& text = write_text;
    text.clear();
    text.reserve(file_header.size() + 128 + memory.entries.size() * bytes_per_entry);
    text += file_header;
    text += "\nboot ";
    text += boot;
    text += ' ';
    append_number(text, to_ms(now));
    text += ' ';
    append_number(text, wall_ms(time.wall_now()));
    text += '\n';
    if (memory.hold != clock::time_point{}) {
      text += "hold ";
      append_number(text, to_ms(memory.hold));
      text += '\n';
    }
    for (const auto& e : memory.entries) {
      text += e.kind == budget_kind::api ? "api " : "at-home ";
      append_number(text, e.pid);
      text += ' ';
      append_number(text, e.owner, 16);
      text += ' ';
      append_number(text, e.ticket);
      text += ' ';
      append_number(text, to_ms(e.call.at));
      text += e.call.finished ? " done " : " flying ";
      append_number(text, e.call.calls);
      text += '\n';
    }
    text += file_end;
    text += '\n';
    std::size_t put = 0;
    while (put < text.size()) {
      const ssize_t n =
          ::pwrite(fd.get(), text.data() + put, text.size() - put, static_cast<off_t>(put));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw file_trouble{"cannot write it: " + errno_text(errno)};
      put += static_cast<std::size_t>(n);
    }
    // Only a shorter text leaves anything behind to cut.
    if (text.size() < file_size && ::ftruncate(fd.get(), static_cast<off_t>(text.size())) != 0) {
      throw file_trouble{"cannot write it: " + errno_text(errno)};
    }
    file_size = text.size();
    // What a look would read back from this text: times in whole milliseconds, rounded up.
    for (auto& e : memory.entries) e.call.at = from_ms(to_ms(e.call.at));
    if (memory.hold != clock::time_point{}) memory.hold = from_ms(to_ms(memory.hold));
    memory.other_boot = false;
    std::swap(known_text, text);
  }

  // What this run could not write while the lock was busy; returns whether anything changed.
  bool apply_pending() {
    bool changed = false;
    for (const auto& [ticket, when] : answered) {
      for (auto& e : memory.entries) {
        if (e.owner == owner && e.ticket == ticket && !e.call.finished) {
          e.call = {when, true};
          changed = true;
        }
      }
    }
    answered.clear();
    if (pending_hold > memory.hold) {
      memory.hold = pending_hold;
      changed = true;
    }
    pending_hold = {};
    return changed;
  }

  // Lets go of what no window needs any more; returns whether anything changed.
  bool tidy(clock::time_point now) {
    bool changed = false;
    for (auto& e : memory.entries) {
      if (e.call.at > now + clock_step_noticed) {
        e.call.at = now;
        changed = true;
      }
      if (e.call.finished || e.owner == owner) continue;
      // A run killed mid-call never says its answer came. It reached the service before the
      // process died, so counting it as answered now is safe, and it leaves the window in time.
      if (process_is_gone(e.pid) || now - e.call.at > in_flight_trusted_for) {
        e.call = {now, true};
        changed = true;
      }
    }
    const auto before = memory.entries.size();
    std::erase_if(memory.entries, [&](const entry& e) {
      return e.call.finished &&
             e.call.at + (e.kind == budget_kind::api ? api_kept : at_home_kept) <= now;
    });
    changed = changed || memory.entries.size() != before;
    if (memory.hold != clock::time_point{} &&
        (memory.hold <= now || memory.hold > now + longest_hold_believed)) {
      memory.hold = {};
      changed = true;
    }
    return changed;
  }

  // Reads the budget (under the file's lock when shared), lets `change` look and change it, and
  // writes it back when anything changed. `change(now, changed)` returns the answer; there is none
  // while another process holds the lock. `now` is read once the lock is held, so time spent
  // getting it never makes a call seem to start earlier than it does.
  template <class change_fn>
  auto transact(change_fn change)
      -> std::optional<decltype(change(clock::time_point{}, std::declval<bool&>()))> {
    std::optional<file_lock> held;
    bool changed = false;
    if (use_file) {
      try {
        struct stat locked {};
        auto got = lock_file(locked);
        if (!got) {
          const auto now = time.now();
          if (!busy_since) busy_since = now;
          if (now - *busy_since < longest_lock_wait) return std::nullopt;
          throw file_trouble{"another process has held its lock for over 2 seconds"};
        }
        busy_since.reset();
        held.emplace(std::move(*got));
        changed = !load(locked, time.now()) || memory.other_boot;
      } catch (const file_trouble& trouble) {
        held.reset();
        fall_back(trouble.why);
      }
    }
    const auto now = time.now();
    changed = apply_pending() || changed;
    changed = tidy(now) || changed;
    auto answer = change(now, changed);
    if (held && changed) {
      try {
        save(now);
      } catch (const file_trouble& trouble) {
        held.reset();
        fall_back(trouble.why);
      }
    }
    return answer;
  }

  // Valid until the next call.
  std::span<const call_mark> marks(bool at_home_only) {
    mark_buffer.clear();
    for (const auto& e : memory.entries) {
      if (!at_home_only || e.kind == budget_kind::at_home) mark_buffer.push_back(e.call);
    }
    return mark_buffer;
  }

  bool others_in(const window_rule& rule, bool at_home_only, clock::time_point now) const {
    return std::any_of(memory.entries.begin(), memory.entries.end(), [&](const entry& e) {
      return e.owner != owner && (!at_home_only || e.kind == budget_kind::at_home) &&
             rule.holds_place(e.call, now);
    });
  }

  budget_grant try_start(budget_kind kind) {
    auto answer = transact([&](clock::time_point now, bool& changed) {
      budget_grant grant;
      grant.retry_at = now;
      const auto api_next = api_rule.next_allowed(marks(false), now);
      if (api_next > grant.retry_at) {
        grant = {0, api_next, wait_reason::api_window, others_in(api_rule, false, now)};
      }
      if (kind == budget_kind::at_home) {
        const auto at_home_next = at_home_rule.next_allowed(marks(true), now);
        if (at_home_next > grant.retry_at) {
          grant = {0, at_home_next, wait_reason::at_home_window,
                   others_in(at_home_rule, true, now)};
        }
      }
      if (memory.hold > grant.retry_at) grant = {0, memory.hold, wait_reason::server_wait, false};
      if (grant.retry_at > now) return grant;
      grant.ticket = next_ticket++;
      memory.entries.push_back({kind, pid, owner, grant.ticket, {now, false}});
      changed = true;
      return grant;
    });
    if (answer) return *answer;
    return {0, time.now() + lock_busy_retry, wait_reason::budget_busy, true};
  }

  void done(std::uint64_t ticket) {
    // The answer came now, whenever it is written.
    answered.emplace_back(ticket, time.now());
    transact([](clock::time_point, bool&) { return 0; });
  }

  void hold_until(clock::time_point until) {
    pending_hold = std::max(pending_hold, until);
    transact([](clock::time_point, bool&) { return 0; });
  }

  // The last look: waits a little for a busy lock, as nothing would ask again. The wait is real
  // sleeping, so it is measured on the machine's clock, whatever clock the budget reads.
  void finish_own_calls() {
    const auto give_up = std::chrono::steady_clock::now() + longest_lock_wait;
    while (true) {
      const auto finished = transact([&](clock::time_point now, bool& changed) {
        for (auto& e : memory.entries) {
          if (e.owner == owner && !e.call.finished) {
            e.call = {now, true};
            changed = true;
          }
        }
        return 0;
      });
      if (finished || std::chrono::steady_clock::now() >= give_up) return;
      std::this_thread::sleep_for(lock_retry_every);
    }
  }
};

budget_outlook shared_budget::outlook() const {
  const auto& s = *state_;
  budget_outlook seen;
  const auto now = s.time.now();
  for (const auto& e : s.memory.entries) {
    if (e.kind != budget_kind::at_home || e.owner == s.owner ||
        !s.at_home_rule.holds_place(e.call, now)) {
      continue;
    }
    // A mark may stand for several calls answered at once.
    seen.others_at_home.insert(seen.others_at_home.end(), e.call.calls,
                               e.call.finished ? e.call.at : now);
  }
  std::sort(seen.others_at_home.begin(), seen.others_at_home.end());
  seen.hold = s.memory.hold > now ? s.memory.hold : clock::time_point{};
  return seen;
}

shared_budget::shared_budget(const budget_limits& limits, const std::filesystem::path& folder,
                             const budget_clock& time, pid_t pid)
    : state_(std::make_unique<state>(limits, folder, time, pid)) {}

shared_budget::~shared_budget() {
  try {
    state_->finish_own_calls();
  } catch (...) {
    // Nothing to do: the next run takes calls of a process that is gone as answered.
  }
}

budget_grant shared_budget::try_start(budget_kind kind) { return state_->try_start(kind); }

void shared_budget::done(std::uint64_t ticket) { state_->done(ticket); }

void shared_budget::hold_until(clock::time_point until) { state_->hold_until(until); }

bool shared_budget::shared() const { return state_->use_file; }

std::vector<std::string> shared_budget::take_warnings() {
  return std::exchange(state_->warnings, {});
}

}  // namespace comicfetch::http
