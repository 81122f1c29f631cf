#include <gtest/gtest.h>

#include <unistd.h>
#include <comicfetch/comicfetch.hpp>
#include <cstdlib>
#include <filesystem>
#include <tuple>
#include <utility>

#include "books/device_profile.hpp"
#include "option.hpp"
#include "support/temp_dir.hpp"

namespace {

using comicfetch::error_category;

struct bad_file_case {
  std::string name;
  std::string toml;
  std::string message_has;
};

class option_file_rejected : public testing::TestWithParam<bad_file_case> {};

TEST_P(option_file_rejected, names_the_key_and_the_file) {
  test_support::temp_dir dir;
  const auto file = dir.path() / "option.toml";
  test_support::write_file(file, GetParam().toml);
  try {
    comicfetch::load_option_file(file);
    FAIL() << "accepted";
  } catch (const comicfetch::error& failure) {
    EXPECT_EQ(failure.category(), error_category::option);
    const std::string message = failure.what();
    EXPECT_NE(message.find(file.string()), std::string::npos) << message;
    EXPECT_NE(message.find(GetParam().message_has), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    table, option_file_rejected,
    testing::Values(
        bad_file_case{"not_toml", "[service\napi_rate = 5\n", "line 1"},
        bad_file_case{"unknown_section", "[sevrice]\napi_rate = 5\n", "unknown key sevrice"},
        bad_file_case{"unknown_key", "[network]\nconections = 4\n",
                      "unknown key network.conections"},
        bad_file_case{"section_not_table", "service = 5\n", "service must be a table"},
        bad_file_case{"string_for_number", "[network]\nconnections = \"8\"\n",
                      "network.connections must be a whole number"},
        bad_file_case{"float_for_integer", "[network]\nretries = 2.5\n",
                      "network.retries must be a whole number"},
        bad_file_case{"zero_connections", "[network]\nconnections = 0\n",
                      "network.connections must be from 1 to 64, not 0"},
        bad_file_case{"too_many_streams", "[network]\nstreams = 101\n",
                      "network.streams must be from 1 to 100, not 101"},
        bad_file_case{"negative_retries", "[network]\nretries = -1\n", "network.retries"},
        bad_file_case{"huge_stall", "[network]\nstall_timeout = 99999\n", "network.stall_timeout"},
        bad_file_case{"zero_rate", "[service]\napi_rate = 0\n", "service.api_rate must be from"},
        bad_file_case{"rate_as_text", "[service]\nat_home_rate = \"40\"\n",
                      "service.at_home_rate must be a number"},
        bad_file_case{"ftp_api", "[service]\napi_url = \"ftp://example.org\"\n",
                      "service.api_url must be an http:// or https:// address"},
        bad_file_case{"empty_api", "[service]\napi_url = \"\"\n", "service.api_url"},
        bad_file_case{"file_report", "[service]\nreport_url = \"file:///etc/passwd\"\n",
                      "service.report_url"},
        bad_file_case{"bad_quality", "[download]\nquality = \"best\"\n",
                      "download.quality must be one of \"data\", \"data-saver\", not \"best\""},
        bad_file_case{"bad_format", "[download]\nformat = \"zip\"\n", "download.format"},
        bad_file_case{"languages_not_array", "[download]\nlanguages = \"en\"\n",
                      "download.languages must be an array"},
        bad_file_case{"languages_empty", "[download]\nlanguages = []\n", "at least one language"},
        bad_file_case{"language_not_code", "[download]\nlanguages = [\"en\", \"../x\"]\n",
                      "\"../x\" is not a language code"},
        bad_file_case{"language_number", "[download]\nlanguages = [1]\n", "only strings"},
        bad_file_case{"empty_dir", "[download]\ndir = \"\"\n", "download.dir must not be empty"},
        bad_file_case{"missing_ca", "[network]\nca_file = \"/nonexistent/ca.pem\"\n",
                      "network.ca_file: no such file"},
        bad_file_case{"bad_progress", "[output]\nprogress = \"fancy\"\n", "output.progress"},
        bad_file_case{"bad_bundle", "[download]\nformat = \"pdf\"\nbundle = \"shelf\"\n",
                      "download.bundle must be one of"},
        bad_file_case{"bad_direction", "[download]\ndirection = \"up\"\n",
                      "download.direction must be one of \"auto\", \"rtl\", \"ltr\", \"vertical\""},
        bad_file_case{"bundle_of_folders", "[download]\nbundle = \"volume\"\n",
                      "download.bundle must be \"chapter\" with download.format = \"folder\""},
        bad_file_case{"groups_not_array", "[download]\ngroups = \"A Scans\"\n",
                      "download.groups must be an array of strings"},
        bad_file_case{"exclude_number", "[download]\nexclude_groups = [3]\n",
                      "download.exclude_groups must hold only strings"},
        bad_file_case{"blank_uploader", "[download]\nexclude_uploaders = [\" \"]\n",
                      "download.exclude_uploaders must not hold an empty name"},
        bad_file_case{"all_releases_text", "[download]\nall_releases = \"yes\"\n",
                      "download.all_releases must be true or false"},
        bad_file_case{"plan_only_text", "[download]\nplan_only = 1\n",
                      "download.plan_only must be true or false"},
        bad_file_case{"volume_range_word", "[download]\nvolumes = \"1-3, nine\"\n",
                      "download.volumes: \"nine\" is not a number"},
        // Numbers are shown as written, never cut to an int or rounded to six digits.
        bad_file_case{"connections_past_int", "[network]\nconnections = 3000000000\n",
                      "network.connections is out of range: 3000000000"},
        bad_file_case{"rate_with_many_digits", "[service]\napi_rate = 1234567.5\n",
                      "service.api_rate must be from 0.1 to 100000, not 1234567.5"},
        bad_file_case{"rate_past_its_largest", "[service]\nat_home_rate = 100001\n",
                      "service.at_home_rate must be from 1 to 100000, not 100001"},
        bad_file_case{"rate_too_small_to_write_plainly", "[service]\napi_rate = 1e-9\n",
                      "service.api_rate must be from 0.1 to 100000, not 1e-09"},
        // A proxy libcurl cannot use fails here, before any request, without echoing the address.
        bad_file_case{"proxy_no_host", "[network]\nproxy = \"http://\"\n",
                      "network.proxy is not an address libcurl can use"},
        bad_file_case{"proxy_bad_port", "[network]\nproxy = \"http://secret@proxy:port\"\n",
                      "network.proxy is not an address libcurl can use"},
        bad_file_case{"proxy_unknown_scheme", "[network]\nproxy = \"ftp://proxy.local:21\"\n",
                      "network.proxy has a scheme libcurl cannot use"},
        bad_file_case{"proxy_with_space", "[network]\nproxy = \"proxy.local 3128\"\n",
                      "network.proxy must be an address"},
        bad_file_case{"auth_url_not_web", "[service]\nauth_url = \"ftp://auth.local\"\n",
                      "service.auth_url"},
        bad_file_case{"account_without_password",
                      "[account]\nusername = \"u\"\nclient_id = \"c\"\nclient_secret_file = "
                      "\"/nonexistent/secret\"\n",
                      "account.client_secret_file: /nonexistent/secret cannot be read"},
        bad_file_case{"account_half_set", "[account]\nusername = \"u\"\nclient_id = \"c\"\n",
                      "account.password is missing"},
        bad_file_case{"account_secret_twice",
                      "[account]\npassword = \"p\"\npassword_file = \"pw\"\n",
                      "account.password and account.password_file are both set"},
        bad_file_case{"account_unknown_key", "[account]\nuser = \"u\"\n",
                      "unknown key account.user"},
        // [device]
        bad_file_case{"unknown_profile", "[device]\nprofile = \"kobo\"\n",
                      "device.profile must be one of \"none\", \"kobo-clara\""},
        bad_file_case{"device_unknown_key", "[device]\ngrayscale = true\n",
                      "unknown key device.grayscale"},
        bad_file_case{"width_alone", "[device]\nwidth = 1000\n", "device.height must be given too"},
        bad_file_case{"width_tiny", "[device]\nprofile = \"tablet\"\nwidth = 10\n",
                      "device.width must be from 100 to 16384, not 10"},
        bad_file_case{"quality_zero", "[device]\nprofile = \"tablet\"\nquality = 0\n",
                      "device.quality must be from 1 to 100, not 0"},
        bad_file_case{"quality_text", "[device]\nquality = \"high\"\n",
                      "device.quality must be a whole number"},
        bad_file_case{"greyscale_text", "[device]\ngreyscale = \"yes\"\n",
                      "device.greyscale must be true or false"},
        bad_file_case{"greyscale_without_screen", "[device]\ngreyscale = true\n",
                      "device.greyscale needs a screen"},
        bad_file_case{"book_half_a_megabyte", "[device]\nmax_book_mb = 0.5\n",
                      "device.max_book_mb must be from 1 to 1000000, not 0.5"},
        bad_file_case{"bad_spreads", "[device]\nprofile = \"kobo-sage\"\nspreads = \"fold\"\n",
                      "device.spreads must be one of \"keep\", \"rotate\", \"split\""}),
    [](const testing::TestParamInfo<bad_file_case>& info) { return info.param.name; });

TEST(option_file, proxies_libcurl_speaks_are_accepted) {
  for (const std::string proxy : {"http://proxy.local:3128", "proxy.local:3128",
                                  "socks5h://127.0.0.1:1080", "https://user:pass@[::1]:8443"}) {
    comicfetch::option settings;
    settings.proxy = proxy;
    EXPECT_EQ(comicfetch::option_problem(settings), std::nullopt) << proxy;
  }
  comicfetch::option settings;
  settings.proxy = "http://user:s3cret@proxy:port";
  const auto problem = comicfetch::option_problem(settings);
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(problem->find("s3cret"), std::string::npos) << *problem;
}

// A proxy with a password makes the option file one that holds a secret: refused while others
// can read it, with the command that mends it, and never echoing the password.
TEST(option_file, a_proxy_password_needs_a_private_file) {
  test_support::temp_dir dir;
  const auto file = dir.path() / "option.toml";
  for (const auto& [proxy, refused] :
       {std::pair{"http://user:s3cret@proxy.local:3128", true},
        std::pair{"socks5h://user:s3cret@127.0.0.1:1080", true},
        std::pair{"http://user@proxy.local:3128", false}, std::pair{"proxy.local:3128", false}}) {
    SCOPED_TRACE(proxy);
    test_support::write_file(file, std::string{"[network]\nproxy = \""} + proxy + "\"\n");
    std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read);
    if (!refused) {
      EXPECT_EQ(comicfetch::load_option_file(file).proxy, proxy);
      continue;
    }
    try {
      comicfetch::load_option_file(file);
      ADD_FAILURE() << "accepted a readable file holding a proxy password";
    } catch (const comicfetch::error& failure) {
      EXPECT_EQ(failure.category(), error_category::option);
      const std::string message = failure.what();
      EXPECT_NE(message.find("chmod 600 " + file.string()), std::string::npos) << message;
      EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    }
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(comicfetch::load_option_file(file).proxy, proxy);
  }
}

// A download folder that is a file, or lies below one, is the option's fault, named as such.
TEST(option_file, a_download_folder_that_is_a_file_is_an_option_error) {
  test_support::temp_dir dir;
  test_support::write_file(dir.path() / "file", "not a folder\n");
  for (const auto& [where, says] :
       {std::pair{dir.path() / "file", "is a file, not a folder"},
        std::pair{dir.path() / "file" / "below", "is a file, so no folder can be made below it"}}) {
    comicfetch::option settings;
    settings.dir = where.string();
    const auto problem = comicfetch::option_problem(settings);
    ASSERT_TRUE(problem.has_value()) << where;
    EXPECT_NE(problem->find("download.dir"), std::string::npos) << *problem;
    EXPECT_NE(problem->find(says), std::string::npos) << *problem;
  }
  comicfetch::option settings;
  settings.dir = (dir.path() / "new" / "folders").string();  // made by the run
  EXPECT_EQ(comicfetch::option_problem(settings), std::nullopt);
}

// An option file that cannot be read says why, not "not found".
TEST(option_file, an_unreadable_file_says_why) {
  test_support::temp_dir dir;
  try {
    comicfetch::load_option_file(dir.path());
    FAIL() << "accepted a folder";
  } catch (const comicfetch::error& failure) {
    EXPECT_EQ(failure.category(), error_category::option);
    EXPECT_NE(std::string(failure.what()).find("is a folder, not an option file"),
              std::string::npos)
        << failure.what();
  }
  const auto file = dir.path() / "option.toml";
  test_support::write_file(file, "[network]\nretries = 2\n");
  std::filesystem::permissions(file, std::filesystem::perms::none);
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file; the folder case above still ran";
  try {
    comicfetch::load_option_file(file);
    FAIL() << "read a file without permission";
  } catch (const comicfetch::error& failure) {
    EXPECT_NE(std::string(failure.what()).find("cannot be read: Permission denied"),
              std::string::npos)
        << failure.what();
  }
}

TEST(option_file, every_key_read_and_the_rest_default) {
  test_support::temp_dir dir;
  const auto file = dir.path() / "option.toml";
  test_support::write_file(file, R"([service]
api_url = "http://127.0.0.1:8080/"
report_url = ""
uploads_url = "https://covers.local"
api_rate = 2.5
at_home_rate = 600
[download]
dir = "/srv/manga"
languages = ["pt-br", "en"]
quality = "data-saver"
format = "kepub"
bundle = "volume"
direction = "vertical"
groups = ["A Scans", "4c1c2a4e-1b6a-4a2e-9d4e-0d1f7a0c9b11"]
exclude_groups = ["Bad Scans"]
exclude_uploaders = ["0f5e8d7c-3b2a-4e1d-9c8b-7a6f5e4d3c2b"]
all_releases = true
chapters = "1-10, 12.5, 20-"
volumes = "none"
oneshots = false
plan_only = true
[network]
connections = 16
streams = 3
retries = 0
connect_timeout = 3
stall_timeout = 7
proxy = "http://proxy.local:3128"
[output]
progress = "lines"
)");
  const auto read = comicfetch::load_option_file(file);
  EXPECT_EQ(read.api_url, "http://127.0.0.1:8080");  // trailing slash dropped
  EXPECT_EQ(read.report_url, "");
  EXPECT_EQ(read.uploads_url, "https://covers.local");
  EXPECT_DOUBLE_EQ(read.api_rate, 2.5);
  EXPECT_DOUBLE_EQ(read.at_home_rate, 600);
  EXPECT_EQ(read.dir, "/srv/manga");
  EXPECT_EQ(read.languages, (std::vector<std::string>{"pt-br", "en"}));
  EXPECT_EQ(read.quality, "data-saver");
  EXPECT_EQ(read.format, comicfetch::storage_format::kepub);
  EXPECT_EQ(read.direction, comicfetch::reading_direction::vertical);
  EXPECT_EQ(read.bundle, comicfetch::bundle_size::volume);
  EXPECT_EQ(read.groups,
            (std::vector<std::string>{"A Scans", "4c1c2a4e-1b6a-4a2e-9d4e-0d1f7a0c9b11"}));
  EXPECT_EQ(read.exclude_groups, std::vector<std::string>{"Bad Scans"});
  EXPECT_EQ(read.exclude_uploaders,
            std::vector<std::string>{"0f5e8d7c-3b2a-4e1d-9c8b-7a6f5e4d3c2b"});
  EXPECT_TRUE(read.all_releases);
  EXPECT_EQ(read.chapters, "1-10, 12.5, 20-");
  EXPECT_EQ(read.volumes, "none");
  EXPECT_FALSE(read.oneshots);
  EXPECT_TRUE(read.plan_only);
  EXPECT_EQ(read.connections, 16);
  EXPECT_EQ(read.streams, 3);
  EXPECT_EQ(read.retries, 0);
  EXPECT_EQ(read.connect_timeout, std::chrono::seconds(3));
  EXPECT_EQ(read.stall_timeout, std::chrono::seconds(7));
  EXPECT_EQ(read.ca_file, "");
  EXPECT_EQ(read.proxy, "http://proxy.local:3128");
  EXPECT_EQ(read.progress, comicfetch::progress_mode::lines);

  test_support::write_file(file, "[network]\nretries = 2\n");
  const auto partial = comicfetch::load_option_file(file);
  const comicfetch::option defaults;
  EXPECT_EQ(partial.retries, 2);
  EXPECT_EQ(partial.api_url, defaults.api_url);
  EXPECT_EQ(partial.languages, defaults.languages);
  EXPECT_EQ(partial.connections, defaults.connections);
}

TEST(option_file, device_section_read_and_resolved) {
  test_support::temp_dir dir;
  const auto file = dir.path() / "option.toml";
  test_support::write_file(file, R"([device]
profile = "kobo-clara"
greyscale = false
quality = 70
max_book_mb = 49.5
spreads = "split"
)");
  const auto read = comicfetch::load_option_file(file);
  EXPECT_EQ(read.device.profile, "kobo-clara");
  EXPECT_EQ(read.device.greyscale, std::optional<bool>{false});
  EXPECT_EQ(read.device.quality, 70);
  EXPECT_EQ(read.device.max_book_mb, std::optional<double>{49.5});
  EXPECT_EQ(read.device.spreads, comicfetch::spread_handling::split);
  const auto target = comicfetch::books::device_target_of(read.device);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->width, 1072);  // the profile's screen, the option's colour
  EXPECT_EQ(target->height, 1448);
  EXPECT_FALSE(target->greyscale);
  EXPECT_EQ(comicfetch::books::book_byte_limit(read.device), 49500000u);

  // A size given directly overrides the profile's; without one, the default is as served.
  test_support::write_file(file, "[device]\nprofile = \"kindle-scribe\"\nheight = 2000\n");
  const auto overridden =
      comicfetch::books::device_target_of(comicfetch::load_option_file(file).device);
  ASSERT_TRUE(overridden);
  EXPECT_EQ(overridden->width, 1860);
  EXPECT_EQ(overridden->height, 2000);
  EXPECT_TRUE(overridden->greyscale);
  EXPECT_FALSE(comicfetch::books::device_target_of(comicfetch::option{}.device));
  // A limit alone splits books of pages as served.
  test_support::write_file(file, "[device]\nmax_book_mb = 50\n");
  EXPECT_EQ(comicfetch::books::book_byte_limit(comicfetch::load_option_file(file).device),
            50000000u);
}

// Where the default option comes from, driven by the environment.
class default_option_source : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"COMICFETCH_OPTION", "XDG_CONFIG_HOME", "HOME"}) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
    }
  }
  void TearDown() override {
    for (const char* name : {"COMICFETCH_OPTION", "XDG_CONFIG_HOME", "HOME"}) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
  test_support::temp_dir dir_;
};

TEST_F(default_option_source, named_file_must_exist) {
  ::setenv("COMICFETCH_OPTION", (dir_.path() / "missing.toml").c_str(), 1);
  try {
    comicfetch::load_default_option();
    FAIL() << "accepted a missing file";
  } catch (const comicfetch::error& failure) {
    EXPECT_EQ(failure.category(), error_category::option);
    EXPECT_NE(std::string(failure.what()).find("missing.toml: not found"), std::string::npos);
  }
}

// No shell reads the option file: "~" is the home folder there as at a prompt, in every path
// it names, and a form it does not mean is refused rather than made a folder named "~...".
TEST_F(default_option_source, a_path_from_the_home_folder_is_read_as_a_shell_reads_it) {
  const auto home = dir_.path() / "home";
  ::setenv("HOME", home.c_str(), 1);
  test_support::write_file(home / "secret", "hunter2\n");
  test_support::write_file(home / "ca.pem", "a certificate\n");
  std::filesystem::permissions(
      home / "secret", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto file = dir_.path() / "option.toml";
  test_support::write_file(file,
                           "[download]\ndir = \"~/Manga\"\n[network]\nca_file = \"~/ca.pem\"\n"
                           "[account]\nusername = \"me\"\npassword_file = \"~/secret\"\n"
                           "client_id = \"personal-client\"\nclient_secret_file = \"~/secret\"\n");
  const auto read = comicfetch::load_option_file(file);
  EXPECT_EQ(read.dir, home / "Manga");
  EXPECT_EQ(read.ca_file, (home / "ca.pem").string());
  EXPECT_EQ(read.account.password, "hunter2");
  EXPECT_EQ(read.account.client_secret, "hunter2");
  test_support::write_file(file, "[download]\ndir = \"~\"\n");
  EXPECT_EQ(comicfetch::load_option_file(file).dir, home);

  for (const auto& [toml, message_has, home_set] :
       {std::tuple{"[download]\ndir = \"~bob/Manga\"\n", "only ~ and ~/", true},
        std::tuple{"[download]\ndir = \"~/Manga\"\n", "HOME is not set", false}}) {
    if (!home_set) ::unsetenv("HOME");
    test_support::write_file(file, toml);
    try {
      comicfetch::load_option_file(file);
      ADD_FAILURE() << "accepted " << toml;
    } catch (const comicfetch::error& failure) {
      EXPECT_EQ(failure.category(), error_category::option);
      EXPECT_NE(std::string(failure.what()).find(message_has), std::string::npos) << failure.what();
    }
  }
}

TEST_F(default_option_source, xdg_then_home_then_built_in) {
  ::unsetenv("COMICFETCH_OPTION");
  ::setenv("XDG_CONFIG_HOME", (dir_.path() / "xdg").c_str(), 1);
  ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
  EXPECT_EQ(comicfetch::load_default_option().connections, 8);  // neither file exists

  test_support::write_file(dir_.path() / "home/.config/comicfetch/option.toml",
                           "[network]\nconnections = 3\n");
  EXPECT_EQ(comicfetch::load_default_option().connections, 8);  // XDG set: home not read
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(comicfetch::load_default_option().connections, 3);

  ::setenv("XDG_CONFIG_HOME", (dir_.path() / "xdg").c_str(), 1);
  test_support::write_file(dir_.path() / "xdg/comicfetch/option.toml", "[network]\nretries = 1\n");
  EXPECT_EQ(comicfetch::load_default_option().retries, 1);

  test_support::write_file(dir_.path() / "named.toml", "[network]\nretries = 9\n");
  ::setenv("COMICFETCH_OPTION", (dir_.path() / "named.toml").c_str(), 1);
  EXPECT_EQ(comicfetch::load_default_option().retries, 9);
}

}  // namespace
