#include <toml++/toml.h>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

#include "comicfetch/comicfetch.hpp"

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

  std::optional<std::int64_t> integer(const toml::table& table, const std::string& section_name,
                                      const char* key, std::int64_t low, std::int64_t high) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    if (!node->is_integer()) fail(file, section_name + "." + key + " must be a whole number");
    const std::int64_t value = node->as_integer()->get();
    if (value < low || value > high) {
      fail(file, section_name + "." + key + " must be from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not " + std::to_string(value));
    }
    return value;
  }

  std::optional<double> number(const toml::table& table, const std::string& section_name,
                               const char* key, double low, double high) const {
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
    if (!(value >= low && value <= high)) {
      std::ostringstream message;
      message << section_name << "." << key << " must be from " << low << " to " << high << ", not "
              << value;
      fail(file, message.str());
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

  std::optional<std::string> web_url(const toml::table& table, const std::string& section_name,
                                     const char* key, bool may_be_empty) const {
    auto value = text(table, section_name, key);
    if (!value) return value;
    if (value->empty() && may_be_empty) return value;
    static const std::regex shape{R"(https?://[^\s/?#@]+(/[^\s]*)?)", std::regex::icase};
    if (!std::regex_match(*value, shape)) {
      fail(file, section_name + "." + key + " must be an http:// or https:// address" +
                     std::string{may_be_empty ? " (or \"\")" : ""});
    }
    while (value->size() > 1 && value->back() == '/') value->pop_back();
    return value;
  }
};

const std::regex language_shape{"[a-z]{2,3}(-[a-z]{2,4})?"};

option read_option(const toml::table& root, const std::filesystem::path& file) {
  const reader in{file};
  option result;
  in.only_known(root, "", {"service", "download", "network", "output"});

  if (const auto* service = in.section(root, "service")) {
    in.only_known(
        *service, "service",
        {"api_url", "report_url", "uploads_url", "api_rate", "at_home_rate", "at_home_window"});
    if (auto v = in.web_url(*service, "service", "api_url", false)) result.api_url = *v;
    if (auto v = in.web_url(*service, "service", "uploads_url", false)) result.uploads_url = *v;
    if (auto v = in.web_url(*service, "service", "report_url", true)) result.report_url = *v;
    if (auto v = in.number(*service, "service", "api_rate", 0.1, 1000)) result.api_rate = *v;
    if (auto v = in.number(*service, "service", "at_home_rate", 1, 100000)) {
      result.at_home_rate = *v;
    }
    if (auto v = in.integer(*service, "service", "at_home_window", 1, 3600)) {
      result.at_home_window = std::chrono::seconds{*v};
    }
  }
  if (const auto* download = in.section(root, "download")) {
    in.only_known(*download, "download", {"dir", "languages", "quality", "format"});
    if (auto v = in.text(*download, "download", "dir")) {
      if (v->empty()) fail(file, "download.dir must not be empty (use \".\" for here)");
      if (v->find('\0') != std::string::npos) fail(file, "download.dir must not contain NUL");
      result.dir = *v;
    }
    if (const toml::node* node = download->get("languages")) {
      const toml::array* list = node->as_array();
      if (list == nullptr) fail(file, "download.languages must be an array of language codes");
      if (list->empty()) fail(file, "download.languages must name at least one language");
      result.languages.clear();
      for (const auto& item : *list) {
        if (!item.is_string()) fail(file, "download.languages must hold only strings");
        const std::string& code = item.as_string()->get();
        if (!std::regex_match(code, language_shape)) {
          fail(file, "download.languages: \"" + code +
                         "\" is not a language code such as \"en\", \"pt-br\" or \"ja-ro\"");
        }
        result.languages.push_back(code);
      }
    }
    result.quality = in.one_of(*download, "download", "quality", {"data", "data-saver"}, "data");
    result.format = in.one_of(*download, "download", "format", {"folder", "cbz"}, "folder") == "cbz"
                        ? storage_format::cbz
                        : storage_format::folder;
  }
  if (const auto* network = in.section(root, "network")) {
    in.only_known(
        *network, "network",
        {"connections", "retries", "connect_timeout", "stall_timeout", "ca_file", "proxy"});
    if (auto v = in.integer(*network, "network", "connections", 1, 64)) {
      result.connections = static_cast<int>(*v);
    }
    if (auto v = in.integer(*network, "network", "retries", 0, 100)) {
      result.retries = static_cast<int>(*v);
    }
    if (auto v = in.integer(*network, "network", "connect_timeout", 1, 600)) {
      result.connect_timeout = std::chrono::seconds{*v};
    }
    if (auto v = in.integer(*network, "network", "stall_timeout", 1, 3600)) {
      result.stall_timeout = std::chrono::seconds{*v};
    }
    if (auto v = in.text(*network, "network", "ca_file")) {
      if (!v->empty() && !std::filesystem::is_regular_file(*v)) {
        fail(file, "network.ca_file: no such file " + *v);
      }
      result.ca_file = *v;
    }
    if (auto v = in.text(*network, "network", "proxy")) result.proxy = *v;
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
  return result;
}

}  // namespace

option load_option_file(const std::filesystem::path& path) {
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(path, ignored)) {
    fail(path, "not found (check the path, or unset COMICFETCH_OPTION to use the defaults)");
  }
  try {
    const toml::table root = toml::parse_file(path.string());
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
