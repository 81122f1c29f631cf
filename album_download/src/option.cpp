#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <sstream>
#include <utility>

#include "books/device_profile.hpp"
#include "comicfetch/comicfetch.hpp"
#include "http/proxy_address.hpp"
#include "option.hpp"
#include "plan/ranges.hpp"
#include "text/quote.hpp"
#include "text/shapes.hpp"

namespace comicfetch {
namespace {

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& what) {
  throw error(error_category::option, "option file " + file.string() + ": " + what);
}

struct reader {
  const std::filesystem::path& file;

  // Every key of a table must be known: a misspelt key would otherwise be silently ignored.
  void only_known(const toml::table& table, const std::string& prefix,
                  const std::set<std::string>& known) const {
    for (const auto& [key, node] : table) {
      const std::string name{key.str()};
      if (!known.contains(name)) {
        fail(file, "unknown key " + (prefix.empty() ? name : prefix + "." + name));
      }
    }
  }

  const toml::table* section(const toml::table& root, const char* name) const {
    const toml::node* node = root.get(name);
    if (node == nullptr) return nullptr;
    if (!node->is_table()) fail(file, std::string{name} + " must be a table ([" + name + "])");
    return node->as_table();
  }

  std::optional<std::string> text(const toml::table& table, const std::string& section_name,
                                  const char* key) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    if (!node->is_string()) fail(file, section_name + "." + key + " must be a string");
    return node->as_string()->get();
  }

  // A file or folder: "~" and "~/..." are the home folder, as a shell reads them; no shell reads
  // this file, and a folder named "~" made in the current one is a trap (rm -r ~).
  std::optional<std::string> path(const toml::table& table, const std::string& section_name,
                                  const char* key) const {
    auto v = text(table, section_name, key);
    if (!v) return v;
    const std::string name = section_name + "." + key;
    // A NUL would cut the path short where the operating system reads it.
    if (v->find('\0') != std::string::npos) fail(file, name + " must not contain NUL");
    if (!v->starts_with('~')) return v;
    if (*v != "~" && !v->starts_with("~/")) {
      fail(file, name + " = \"" + *v +
                     "\": only ~ and ~/ (your home folder) are understood; write the whole path");
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') {
      fail(file, name + " starts with ~ but HOME is not set to a folder; write the whole path");
    }
    return std::string{home} + v->substr(1);
  }

  // Whole numbers past int are refused here, as written: every setting's range lies far inside.
  std::optional<int> integer(const toml::table& table, const std::string& section_name,
                             const char* key) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    if (!node->is_integer()) fail(file, section_name + "." + key + " must be a whole number");
    const std::int64_t value = node->as_integer()->get();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
      fail(file, section_name + "." + key + " is out of range: " + std::to_string(value));
    }
    return static_cast<int>(value);
  }

  std::optional<double> number(const toml::table& table, const std::string& section_name,
                               const char* key) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    double value = 0;
    if (node->is_integer()) {
      value = static_cast<double>(node->as_integer()->get());
    } else if (node->is_floating_point()) {
      value = node->as_floating_point()->get();
    } else {
      fail(file, section_name + "." + key + " must be a number");
    }
    return value;
  }

  std::string one_of(const toml::table& table, const std::string& section_name, const char* key,
                     const std::vector<std::string>& allowed, std::string fallback) const {
    auto value = text(table, section_name, key);
    if (!value) return fallback;
    for (const auto& candidate : allowed) {
      if (*value == candidate) return *value;
    }
    std::string list;
    for (const auto& candidate : allowed) list += (list.empty() ? "\"" : ", \"") + candidate + "\"";
    fail(file, section_name + "." + key + " must be one of " + list + ", not \"" + *value + "\"");
  }

  // A list of names; its entries are checked with the rest.
  std::optional<std::vector<std::string>> names(const toml::table& table,
                                                const std::string& section_name,
                                                const char* key) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    const toml::array* list = node->as_array();
    if (list == nullptr) fail(file, section_name + "." + key + " must be an array of strings");
    std::vector<std::string> values;
    for (const auto& item : *list) {
      if (!item.is_string()) fail(file, section_name + "." + key + " must hold only strings");
      values.push_back(item.as_string()->get());
    }
    return values;
  }

  // The address without its trailing slashes; its shape is checked with the rest.
  std::optional<std::string> web_url(const toml::table& table, const std::string& section_name,
                                     const char* key) const {
    auto value = text(table, section_name, key);
    if (!value) return value;
    while (value->size() > 1 && value->back() == '/') value->pop_back();
    return value;
  }
};

// Far longer than any group name or id on the service.
constexpr std::size_t max_name_bytes = 1024;

// The shortest text that reads back as the same number, in plain digits (100000, 0.05) between
// these sizes; a value past them is no one's setting, and its exponent says so best.
constexpr double smallest_plain_number = 1e-6;
constexpr double largest_plain_number = 1e15;

std::string as_written(double value) {
  std::array<char, 64> text{};
  const double size = std::abs(value);
  const bool plain = value == 0 || (size >= smallest_plain_number && size < largest_plain_number);
  const auto written =
      plain ? std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed)
            : std::to_chars(text.data(), text.data() + text.size(), value);
  return std::string(text.data(), written.ptr);
}

std::string range_problem(const char* key, double low, double high, double value) {
  return std::string{key} + " must be from " + as_written(low) + " to " + as_written(high) +
         ", not " + as_written(value);
}

// A download folder that exists as something else, or lies below a file, can never be written.
std::optional<std::string> folder_problem(const std::string& dir) {
  std::error_code failed;
  for (std::filesystem::path at = dir; !at.empty(); at = at.parent_path()) {
    const auto status = std::filesystem::status(at, failed);
    if (status.type() == std::filesystem::file_type::not_found) {
      if (at == at.parent_path()) break;
      continue;
    }
    if (failed || std::filesystem::is_directory(status)) return std::nullopt;
    return "download.dir: " + quote_for_message(at.string(), 200) +
           (at == std::filesystem::path{dir} ? std::string{" is a file, not a folder"}
                                             : std::string{" is a file, so no folder can be made "
                                                           "below it"});
  }
  return std::nullopt;
}

// A password or client secret read from a file: a few hundred bytes at most; a larger file is
// not one.
constexpr std::size_t largest_secret_file = 4096;

// A file that holds a secret is the user's alone, as ssh asks of a key: one anybody else can read
// (or change) gives the secret away.
void refuse_unless_private(const std::filesystem::path& option_file,
                           const std::filesystem::path& secret_file, const std::string& key) {
  struct stat about {};
  if (::stat(secret_file.c_str(), &about) != 0) {
    const int why = errno;
    fail(option_file, key + ": " + secret_file.string() + " cannot be read: " + std::strerror(why));
  }
  if (about.st_uid != ::geteuid()) {
    fail(option_file, key + ": " + secret_file.string() +
                          " belongs to another user; a file holding a secret must be your own");
  }
  if ((about.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    fail(option_file, secret_file.string() + " holds a secret (" + key +
                          ") and other users can read or change it; run: chmod 600 " +
                          secret_file.string());
  }
}

// The secret a *_file key names: the file's text without its line end.
std::string read_secret_file(const std::filesystem::path& option_file, const std::string& named,
                             const std::string& key) {
  std::filesystem::path path{named};
  if (path.is_relative()) path = option_file.parent_path() / path;
  if (named.empty()) fail(option_file, key + " must name a file");  // a NUL: refused as read
  refuse_unless_private(option_file, path, key);
  std::ifstream in{path, std::ios::binary};
  std::string text;
  if (in) {
    text.resize(largest_secret_file + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
  }
  if (!in && !in.eof()) fail(option_file, key + ": " + path.string() + " cannot be read");
  if (text.size() > largest_secret_file) {
    fail(option_file, key + ": " + path.string() + " is too large to hold one secret");
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) fail(option_file, key + ": " + path.string() + " is empty");
  return text;
}

// [device]: the screen books are fitted to. Values are checked with the rest of the option.
void read_device(const reader& in, const toml::table& table, device_option& device) {
  in.only_known(table, "device",
                {"profile", "width", "height", "greyscale", "quality", "max_book_mb", "spreads"});
  std::vector<std::string> profiles = {"none"};
  for (const auto& p : books::device_profiles()) profiles.emplace_back(p.name);
  device.profile = in.one_of(table, "device", "profile", profiles, "none");
  if (auto v = in.integer(table, "device", "width")) device.width = *v;
  if (auto v = in.integer(table, "device", "height")) device.height = *v;
  if (const toml::node* node = table.get("greyscale")) {
    if (!node->is_boolean()) fail(in.file, "device.greyscale must be true or false");
    device.greyscale = node->as_boolean()->get();
  }
  if (auto v = in.integer(table, "device", "quality")) device.quality = *v;
  if (auto v = in.number(table, "device", "max_book_mb")) device.max_book_mb = *v;
  const std::string spreads =
      in.one_of(table, "device", "spreads", {"keep", "rotate", "split"}, "keep");
  device.spreads = spreads == "rotate"  ? spread_handling::rotate
                   : spreads == "split" ? spread_handling::split
                                        : spread_handling::keep;
}

option read_option(const toml::table& root, const std::filesystem::path& file) {
  const reader in{file};
  option result;
  in.only_known(root, "", {"service", "download", "network", "output", "account", "device"});

  if (const auto* service = in.section(root, "service")) {
    in.only_known(*service, "service",
                  {"api_url", "report_url", "uploads_url", "api_rate", "at_home_rate",
                   "at_home_window", "auth_url"});
    if (auto v = in.web_url(*service, "service", "api_url")) result.api_url = *v;
    if (auto v = in.web_url(*service, "service", "auth_url")) result.auth_url = *v;
    if (auto v = in.web_url(*service, "service", "uploads_url")) result.uploads_url = *v;
    if (auto v = in.web_url(*service, "service", "report_url")) result.report_url = *v;
    if (auto v = in.number(*service, "service", "api_rate")) result.api_rate = *v;
    if (auto v = in.number(*service, "service", "at_home_rate")) result.at_home_rate = *v;
    if (auto v = in.integer(*service, "service", "at_home_window")) {
      result.at_home_window = std::chrono::seconds{*v};
    }
  }
  if (const auto* download = in.section(root, "download")) {
    in.only_known(*download, "download",
                  {"dir", "languages", "quality", "format", "bundle", "groups", "exclude_groups",
                   "exclude_uploaders", "all_releases", "chapters", "volumes", "oneshots",
                   "plan_only", "direction"});
    if (auto v = in.path(*download, "download", "dir")) result.dir = *v;
    if (const toml::node* node = download->get("languages")) {
      const toml::array* list = node->as_array();
      if (list == nullptr) fail(file, "download.languages must be an array of language codes");
      if (list->empty()) fail(file, "download.languages must name at least one language");
      result.languages.clear();
      for (const auto& item : *list) {
        if (!item.is_string()) fail(file, "download.languages must hold only strings");
        result.languages.push_back(item.as_string()->get());
      }
    }
    result.quality = in.one_of(*download, "download", "quality", {"data", "data-saver"}, "data");
    const std::string format = in.one_of(*download, "download", "format",
                                         {"folder", "cbz", "epub", "pdf", "kepub"}, "folder");
    result.format = format == "cbz"     ? storage_format::cbz
                    : format == "epub"  ? storage_format::epub
                    : format == "pdf"   ? storage_format::pdf
                    : format == "kepub" ? storage_format::kepub
                                        : storage_format::folder;
    const std::string bundle =
        in.one_of(*download, "download", "bundle", {"chapter", "volume", "album"}, "chapter");
    result.bundle = bundle == "volume"  ? bundle_size::volume
                    : bundle == "album" ? bundle_size::album
                                        : bundle_size::chapter;
    if (auto v = in.names(*download, "download", "groups")) result.groups = *v;
    if (auto v = in.names(*download, "download", "exclude_groups")) result.exclude_groups = *v;
    if (auto v = in.names(*download, "download", "exclude_uploaders")) {
      result.exclude_uploaders = *v;
    }
    const std::string direction =
        in.one_of(*download, "download", "direction", {"auto", "rtl", "ltr", "vertical"}, "auto");
    result.direction = direction == "rtl"        ? reading_direction::right_to_left
                       : direction == "ltr"      ? reading_direction::left_to_right
                       : direction == "vertical" ? reading_direction::vertical
                                                 : reading_direction::automatic;
    if (const toml::node* node = download->get("all_releases")) {
      if (!node->is_boolean()) fail(file, "download.all_releases must be true or false");
      result.all_releases = node->as_boolean()->get();
    }
    if (auto v = in.text(*download, "download", "chapters")) result.chapters = *v;
    if (auto v = in.text(*download, "download", "volumes")) result.volumes = *v;
    for (const auto& [key, flag] :
         {std::pair{"oneshots", &result.oneshots}, std::pair{"plan_only", &result.plan_only}}) {
      if (const toml::node* node = download->get(key)) {
        if (!node->is_boolean())
          fail(file, std::string{"download."} + key + " must be true or false");
        *flag = node->as_boolean()->get();
      }
    }
  }
  if (const auto* network = in.section(root, "network")) {
    in.only_known(*network, "network",
                  {"connections", "streams", "retries", "connect_timeout", "stall_timeout",
                   "ca_file", "proxy"});
    if (auto v = in.integer(*network, "network", "connections")) result.connections = *v;
    if (auto v = in.integer(*network, "network", "streams")) result.streams = *v;
    if (auto v = in.integer(*network, "network", "retries")) result.retries = *v;
    if (auto v = in.integer(*network, "network", "connect_timeout")) {
      result.connect_timeout = std::chrono::seconds{*v};
    }
    if (auto v = in.integer(*network, "network", "stall_timeout")) {
      result.stall_timeout = std::chrono::seconds{*v};
    }
    if (auto v = in.path(*network, "network", "ca_file")) result.ca_file = *v;
    if (auto v = in.text(*network, "network", "proxy")) {
      result.proxy = *v;
      if (http::proxy_has_password(result.proxy))
        refuse_unless_private(file, file, "network.proxy");
    }
  }
  if (const auto* output = in.section(root, "output")) {
    in.only_known(*output, "output", {"progress"});
    const std::string mode =
        in.one_of(*output, "output", "progress", {"auto", "bar", "lines", "none"}, "auto");
    result.progress = mode == "bar"     ? progress_mode::bar
                      : mode == "lines" ? progress_mode::lines
                      : mode == "none"  ? progress_mode::none
                                        : progress_mode::automatic;
  }
  if (const auto* account = in.section(root, "account")) {
    in.only_known(*account, "account",
                  {"username", "password", "password_file", "client_id", "client_secret",
                   "client_secret_file"});
    if (auto v = in.text(*account, "account", "username")) result.account.username = *v;
    if (auto v = in.text(*account, "account", "client_id")) result.account.client_id = *v;
    bool secret_inside = false;
    for (const auto& [key, into] : {std::pair{"password", &result.account.password},
                                    std::pair{"client_secret", &result.account.client_secret}}) {
      const std::string file_key = std::string{key} + "_file";
      auto value = in.text(*account, "account", key);
      auto named = in.path(*account, "account", file_key.c_str());
      if (value && named) {
        fail(file, "account." + std::string{key} + " and account." + file_key +
                       " are both set; keep one");
      }
      if (value) {
        *into = std::move(*value);
        secret_inside = true;
      } else if (named) {
        *into = read_secret_file(file, *named, "account." + file_key);
      }
    }
    if (secret_inside) refuse_unless_private(file, file, "account");
  }
  if (const auto* device = in.section(root, "device")) read_device(in, *device, result.device);
  if (auto problem = option_problem(result)) fail(file, *problem);
  return result;
}

}  // namespace

std::optional<std::string> option_problem(const option& o) {
  if (!is_web_address(o.api_url)) return "service.api_url must be an http:// or https:// address";
  if (!is_web_address(o.uploads_url)) {
    return "service.uploads_url must be an http:// or https:// address";
  }
  if (!is_web_address(o.auth_url)) return "service.auth_url must be an http:// or https:// address";
  if (!o.account.empty()) {
    // Each is named, never shown: two of them are secrets.
    for (const auto& [key, value] :
         {std::pair{"account.username", &o.account.username},
          std::pair{"account.password", &o.account.password},
          std::pair{"account.client_id", &o.account.client_id},
          std::pair{"account.client_secret", &o.account.client_secret}}) {
      if (value->empty()) {
        return std::string{key} +
               " is missing or empty; an account needs username, password (or password_file), "
               "client_id and client_secret (or client_secret_file)";
      }
      if (value->size() > max_name_bytes || value->find_first_of("\r\n") != std::string::npos ||
          value->find('\0') != std::string::npos) {
        return std::string{key} + " is not one line of text";
      }
    }
  }
  if (!o.report_url.empty() && !is_web_address(o.report_url)) {
    return "service.report_url must be an http:// or https:// address (or \"\")";
  }
  // Below these the windows would stretch past any run; above, they stop meaning anything.
  if (!(o.api_rate >= 0.1 && o.api_rate <= 100000)) {
    return range_problem("service.api_rate", 0.1, 100000, o.api_rate);
  }
  if (!(o.at_home_rate >= 1 && o.at_home_rate <= 100000)) {
    return range_problem("service.at_home_rate", 1, 100000, o.at_home_rate);
  }
  // The service's own window is a minute; tests and benchmarks scale it down.
  if (o.at_home_window.count() < 1 || o.at_home_window.count() > 3600) {
    return range_problem("service.at_home_window", 1, 3600,
                         static_cast<double>(o.at_home_window.count()));
  }
  if (o.dir.empty()) return "download.dir must not be empty (use \".\" for here)";
  if (auto problem = folder_problem(o.dir)) return problem;
  if (o.languages.empty()) return "download.languages must name at least one language";
  static const std::regex language_shape{"[a-z]{2,3}(-[a-z]{2,4})?"};
  for (const auto& code : o.languages) {
    if (!std::regex_match(code, language_shape)) {
      return "download.languages: " + quote_for_message(code, 40) +
             " is not a language code such as \"en\", \"pt-br\" or \"ja-ro\"";
    }
  }
  if (o.quality != "data" && o.quality != "data-saver") {
    return "download.quality must be one of \"data\", \"data-saver\", not " +
           quote_for_message(o.quality, 40);
  }
  if (o.bundle != bundle_size::chapter && o.format == storage_format::folder) {
    return "download.bundle must be \"chapter\" with download.format = \"folder\"; folders hold "
           "one chapter each";
  }
  for (const auto& [key, list] : {std::pair{"download.groups", &o.groups},
                                  std::pair{"download.exclude_groups", &o.exclude_groups},
                                  std::pair{"download.exclude_uploaders", &o.exclude_uploaders}}) {
    for (const auto& name : *list) {
      const bool blank = name.find_first_not_of(" \t\r\n") == std::string::npos;
      if (blank) return std::string{key} + " must not hold an empty name";
      if (name.size() > max_name_bytes || name.find('\0') != std::string::npos) {
        return std::string{key} + ": " + quote_for_message(name, 40) +
               " is not a group or user name or id";
      }
    }
  }
  try {
    plan::filter_of(o.chapters, o.volumes, o.oneshots);
  } catch (const plan::range_error& bad) {
    return bad.what();
  }
  // More connections than this only crowd one image node; none at all would never finish.
  if (o.connections < 1 || o.connections > 64) {
    return range_problem("network.connections", 1, 64, o.connections);
  }
  // A server must allow at least 100 streams at once (HTTP/2's own advice); past that it refuses
  // them, and pages in flight are bounded by the line, not by this.
  if (o.streams < 1 || o.streams > 100) {
    return range_problem("network.streams", 1, 100, o.streams);
  }
  if (o.retries < 0 || o.retries > 100) return range_problem("network.retries", 0, 100, o.retries);
  if (o.connect_timeout.count() < 1 || o.connect_timeout.count() > 600) {
    return range_problem("network.connect_timeout", 1, 600,
                         static_cast<double>(o.connect_timeout.count()));
  }
  if (o.stall_timeout.count() < 1 || o.stall_timeout.count() > 3600) {
    return range_problem("network.stall_timeout", 1, 3600,
                         static_cast<double>(o.stall_timeout.count()));
  }
  std::error_code ignored;
  if (!o.ca_file.empty() && !std::filesystem::is_regular_file(o.ca_file, ignored)) {
    return "network.ca_file: no such file " + o.ca_file;
  }
  if (!o.proxy.empty()) {
    if (auto problem = http::proxy_problem(o.proxy)) return "network.proxy " + *problem;
  }
  if (auto problem = books::device_problem(o.device)) return problem;
  return std::nullopt;
}

bool builds_books(const option& o) {
  return o.format == storage_format::epub || o.format == storage_format::pdf ||
         o.format == storage_format::kepub ||
         (o.format == storage_format::cbz && o.bundle != bundle_size::chapter);
}

option load_option_file(const std::filesystem::path& path) {
  std::error_code failed;
  const auto status = std::filesystem::status(path, failed);
  if (status.type() == std::filesystem::file_type::not_found) {
    fail(path, "not found (check the path, or unset COMICFETCH_OPTION to use the defaults)");
  }
  if (std::filesystem::is_directory(status)) fail(path, "is a folder, not an option file");
  // A pipe or a device could block, or take the identifier meant for standard input.
  if (status.type() != std::filesystem::file_type::none &&
      !std::filesystem::is_regular_file(status)) {
    fail(path, "is not a regular file");
  }
  std::ifstream in{path, std::ios::binary};
  if (!in) {
    const int why = errno;
    fail(path, std::string{"cannot be read: "} + std::strerror(why) +
                   " (check its permissions, or unset COMICFETCH_OPTION to use the defaults)");
  }
  const std::string text{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
  if (in.bad()) fail(path, "cannot be read to its end; check the disk");
  try {
    const toml::table root = toml::parse(text, path.string());
    return read_option(root, path);
  } catch (const toml::parse_error& bad) {
    std::ostringstream message;
    message << "line " << bad.source().begin.line << ": " << bad.description();
    fail(path, message.str());
  }
}

option load_default_option() {
  if (const char* named = std::getenv("COMICFETCH_OPTION"); named != nullptr && *named != '\0') {
    return load_option_file(named);
  }
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    config = std::filesystem::path{home} / ".config";
  } else {
    return option{};
  }
  const auto path = config / "comicfetch" / "option.toml";
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored)) return option{};
  return load_option_file(path);
}

}  // namespace comicfetch
