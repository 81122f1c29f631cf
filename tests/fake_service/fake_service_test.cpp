// Tests of the fake MangaDex itself: if these fail, every other test's verdict is suspect.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fake_service.hpp"

namespace fs = fake_service;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

fs::settings no_limits() {
  fs::settings s;
  s.rate_limit = false;
  return s;
}

struct fixture {
  explicit fixture(fs::catalogue c = fs::make_catalogue("demo"), fs::settings s = no_limits())
      : srv(std::move(c), std::move(s)), cli(srv_url()) {
    cli.set_read_timeout(20, 0);
    cli.set_connection_timeout(5, 0);
  }
  std::string srv_url() {
    srv.start();
    return srv.url();
  }
  json get_json(const std::string& path, int expect = 200) {
    auto r = cli.Get(path);
    EXPECT_TRUE(r) << path;
    if (!r) return json();
    EXPECT_EQ(r->status, expect) << path << "\n" << r->body;
    EXPECT_TRUE(r->has_header("X-Request-ID")) << path;
    return json::parse(r->body, nullptr, false);
  }
  const fs::manga& title(std::size_t i) const { return srv.content().content().titles.at(i); }
  fs::server srv;
  httplib::Client cli;
};

const fs::chapter* find_chapter(const fs::manga& m,
                                const std::function<bool(const fs::chapter&)>& pred) {
  for (const auto& c : m.chapters) {
    if (pred(c)) return &c;
  }
  return nullptr;
}

std::string page_path(const std::string& base_url, const std::string& server_url,
                      const std::string& q, const std::string& hash, const std::string& file) {
  EXPECT_EQ(base_url.rfind(server_url, 0), 0u);
  return base_url.substr(server_url.size()) + "/" + q + "/" + hash + "/" + file;
}

std::uint32_t be32(const std::string& s, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// Structure checks: signatures, chunk CRCs, end markers.
::testing::AssertionResult valid_image(const std::string& b, fs::image_format f) {
  switch (f) {
    case fs::image_format::png: {
      if (b.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0)
        return ::testing::AssertionFailure() << "PNG signature";
      std::size_t at = 8;
      std::set<std::string> seen;
      while (at + 12 <= b.size()) {
        const std::uint32_t len = be32(b, at);
        const std::string type = b.substr(at + 4, 4);
        if (at + 12 + len > b.size()) return ::testing::AssertionFailure() << "chunk past the end";
        const auto crc = crc32(0, reinterpret_cast<const Bytef*>(b.data() + at + 4), len + 4);
        if (crc != be32(b, at + 8 + len))
          return ::testing::AssertionFailure() << "bad CRC in " << type;
        seen.insert(type);
        at += 12 + len;
        if (type == "IEND") break;
      }
      if (at != b.size() || !seen.count("IHDR") || !seen.count("IDAT") || !seen.count("IEND")) {
        return ::testing::AssertionFailure() << "PNG chunks";
      }
      return ::testing::AssertionSuccess();
    }
    case fs::image_format::jpeg:
      if (b.size() < 4 || b.compare(0, 3, "\xff\xd8\xff", 3) != 0 ||
          b.compare(b.size() - 2, 2, "\xff\xd9", 2) != 0) {
        return ::testing::AssertionFailure() << "JPEG markers";
      }
      return ::testing::AssertionSuccess();
    case fs::image_format::gif:
      if (b.compare(0, 6, "GIF89a") != 0 || b.back() != ';')
        return ::testing::AssertionFailure() << "GIF markers";
      return ::testing::AssertionSuccess();
    case fs::image_format::webp: {
      if (b.compare(0, 4, "RIFF") != 0 || b.compare(8, 8, "WEBPVP8L") != 0)
        return ::testing::AssertionFailure() << "WebP";
      const std::uint32_t riff =
          static_cast<unsigned char>(b[4]) | (static_cast<unsigned char>(b[5]) << 8) |
          (static_cast<unsigned char>(b[6]) << 16) |
          (static_cast<std::uint32_t>(static_cast<unsigned char>(b[7])) << 24);
      if (riff + 8 != b.size()) return ::testing::AssertionFailure() << "RIFF size";
      return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure();
}

}  // namespace

// ------------------------------------------------------------------------------ manga

TEST(fake_manga, entity_envelope_and_includes) {
  fixture f;
  const auto& m = f.title(0);
  const json plain = f.get_json("/manga/" + m.id);
  EXPECT_EQ(plain["result"], "ok");
  EXPECT_EQ(plain["response"], "entity");
  EXPECT_EQ(plain["data"]["id"], m.id);
  EXPECT_EQ(plain["data"]["attributes"]["title"]["en"], "The Clockwork Garden");
  EXPECT_TRUE(plain["data"]["attributes"]["altTitles"].is_array());
  for (const auto& r : plain["data"]["relationships"]) EXPECT_FALSE(r.contains("attributes")) << r;

  const json full = f.get_json("/manga/" + m.id +
                               "?includes[]=author&includes[]=artist&includes%5B%5D=cover_art");
  std::set<std::string> types;
  for (const auto& r : full["data"]["relationships"]) {
    types.insert(r["type"]);
    if (r["type"] == "author" || r["type"] == "artist") {
      EXPECT_TRUE(r["attributes"]["name"].is_string());
    }
    if (r["type"] == "cover_art") {
      EXPECT_EQ(r["attributes"]["fileName"], m.cover_file);
    }
  }
  EXPECT_TRUE(types.count("author") && types.count("artist") && types.count("cover_art"));

  // ja-ro only title, empty description as [], a null among the languages.
  const json kanata = f.get_json("/manga/" + f.title(1).id);
  EXPECT_EQ(kanata["data"]["attributes"]["title"], json({{"ja-ro", "Hoshi no Kanata"}}));
  EXPECT_EQ(kanata["data"]["attributes"]["description"], json::array());
  EXPECT_TRUE(kanata["data"]["attributes"]["year"].is_null());
  EXPECT_TRUE(kanata["data"]["attributes"]["availableTranslatedLanguages"][1].is_null());
}

TEST(fake_manga, errors_are_envelopes) {
  fixture f;
  const json missing = f.get_json("/manga/00000000-0000-4000-8000-000000000000", 404);
  EXPECT_EQ(missing["result"], "error");
  EXPECT_EQ(missing["errors"][0]["status"], 404);
  EXPECT_EQ(missing["errors"][0]["detail"], "Manga could not be found");
  EXPECT_TRUE(missing["errors"][0]["context"].is_null());
  EXPECT_EQ(f.get_json("/manga/not-a-uuid", 400)["errors"][0]["status"], 400);
  EXPECT_EQ(f.get_json("/manga/" + f.title(0).id + "?includes[]=nonsense", 400)["result"], "error");
  EXPECT_EQ(f.get_json("/manga/" + f.title(0).id + "?bogus=1", 400)["result"], "error");
  EXPECT_EQ(f.get_json("/no/such/route", 404)["result"], "error");
}

// As the service does: an answer comes compressed when the client asks, and plain when not.
TEST(fake_manga, answers_are_gzip_when_asked_and_plain_when_not) {
  fixture f;
  f.cli.set_decompress(false);
  const std::string path = "/manga/" + f.title(0).id;
  const auto plain = f.cli.Get(path);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  EXPECT_TRUE(json::accept(plain->body));

  const auto packed = f.cli.Get(path, {{"Accept-Encoding", "deflate, gzip, br"}});
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->get_header_value("Content-Encoding"), "gzip");
  z_stream stream{};
  ASSERT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);  // 15 + 16: a gzip wrapper
  std::string unpacked(plain->body.size(), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed->body.data()));
  stream.avail_in = static_cast<uInt>(packed->body.size());
  stream.next_out = reinterpret_cast<Bytef*>(unpacked.data());
  stream.avail_out = static_cast<uInt>(unpacked.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  inflateEnd(&stream);
  // The same entity; only the request id differs between the two answers.
  EXPECT_EQ(json::parse(unpacked)["data"], json::parse(plain->body)["data"]);
}

TEST(fake_manga, cover_is_served) {
  fixture f;
  const auto& m = f.title(0);
  auto r = f.cli.Get("/covers/" + m.id + "/" + m.cover_file);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(r->body, f.srv.content().cover_bytes(m));
  EXPECT_TRUE(valid_image(r->body, fs::image_format::jpeg));
  EXPECT_EQ(f.cli.Get("/covers/" + m.id + "/other.jpg")->status, 404);
}

// ------------------------------------------------------------------------------ feed

TEST(fake_feed, pages_through_every_chapter) {
  fixture f(fs::make_catalogue("long"));
  const auto& m = f.title(0);
  std::set<std::string> ids;
  long long total = -1;
  for (long long offset = 0; total < 0 || offset < total; offset += 500) {
    const json page =
        f.get_json("/manga/" + m.id + "/feed?limit=500&offset=" + std::to_string(offset) +
                   "&translatedLanguage[]=en&order[volume]=asc&order[chapter]=asc" +
                   "&contentRating[]=safe&contentRating[]=suggestive&contentRating[]=erotica" +
                   "&contentRating[]=pornographic&includes[]=scanlation_group");
    ASSERT_EQ(page["response"], "collection");
    EXPECT_EQ(page["limit"], 500);
    EXPECT_EQ(page["offset"], offset);
    total = page["total"];
    for (const auto& c : page["data"]) ids.insert(c["id"].get<std::string>());
  }
  EXPECT_EQ(total, 1000);
  EXPECT_EQ(ids.size(), 1000u);
}

TEST(fake_feed, order_defaults_and_window) {
  fixture f;
  const std::string feed = "/manga/" + f.title(0).id + "/feed";
  const json d = f.get_json(feed + "?order[volume]=asc&order[chapter]=asc&translatedLanguage[]=en");
  EXPECT_EQ(d["limit"], 100);
  std::vector<std::string> numbers;
  for (const auto& c : d["data"]) numbers.push_back(c["attributes"]["chapter"]);
  ASSERT_GE(numbers.size(), 12u);
  const auto pos = [&](const std::string& n) {
    return std::find(numbers.begin(), numbers.end(), n) - numbers.begin();
  };
  EXPECT_LT(pos("9"), pos("10"));
  EXPECT_LT(pos("10"), pos("10.5"));
  EXPECT_LT(pos("10.5"), pos("11"));

  f.get_json(feed + "?limit=0", 400);
  f.get_json(feed + "?limit=501", 400);
  f.get_json(feed + "?limit=abc", 400);
  f.get_json(feed + "?offset=-1", 400);
  f.get_json(feed + "?offset=9901", 400);  // default limit 100
  f.get_json(feed + "?offset=9900&limit=100", 200);
  f.get_json(feed + "?offset=9990&limit=11", 400);
  f.get_json(feed + "?contentRating[]=scary", 400);
  f.get_json(feed + "?translatedLanguage[]=English", 400);
  f.get_json(feed + "?order[volume]=up", 400);
  f.get_json(feed + "?includeEmptyPages=2", 400);
  f.get_json(feed + "?unknown=1", 400);
}

TEST(fake_feed, pornographic_needs_all_four_ratings) {
  fixture f;
  const std::string feed = "/manga/" + f.title(3).id + "/feed";
  ASSERT_EQ(f.title(3).content_rating, "pornographic");
  EXPECT_EQ(f.get_json(feed)["total"], 0);
  EXPECT_EQ(
      f.get_json(
          feed +
          "?contentRating[]=safe&contentRating[]=suggestive&contentRating[]=erotica")["total"],
      0);
  EXPECT_EQ(
      f.get_json(feed + "?contentRating[]=safe&contentRating[]=suggestive&contentRating[]=erotica"
                        "&contentRating[]=pornographic")["total"],
      3);
}

TEST(fake_feed, include_filters_and_published_default) {
  fixture f;
  const std::string feed = "/manga/" + f.title(0).id + "/feed?translatedLanguage[]=en&limit=500";
  std::size_t all_en = 0;
  for (const auto& c : f.title(0).chapters) all_en += c.language == "en";
  const json def = f.get_json(feed);
  EXPECT_EQ(def["total"], all_en - 1);  // the future chapter is hidden
  for (const auto& c : def["data"]) EXPECT_NE(c["attributes"]["chapter"], "13");

  const json future = f.get_json(feed + "&includeFuturePublishAt=1");
  ASSERT_EQ(future["total"], 1);
  EXPECT_EQ(future["data"][0]["attributes"]["chapter"], "13");
  EXPECT_EQ(f.get_json(feed + "&includeFuturePublishAt=0")["total"], all_en - 1);

  const json external = f.get_json(feed + "&includeExternalUrl=1");
  ASSERT_EQ(external["total"], 1);
  EXPECT_EQ(external["data"][0]["attributes"]["pages"], 0);
  EXPECT_TRUE(external["data"][0]["attributes"]["externalUrl"].is_string());
  // Any of the three turns the published filter off: the future chapter is back.
  EXPECT_EQ(f.get_json(feed + "&includeExternalUrl=0")["total"], all_en - 1);
  EXPECT_EQ(f.get_json(feed + "&includeEmptyPages=1")["total"], 1);
}

TEST(fake_feed, group_names_only_when_included) {
  fixture f;
  const std::string feed = "/manga/" + f.title(0).id + "/feed?limit=500";
  bool two_groups = false;
  const json without = f.get_json(feed), with = f.get_json(feed + "&includes[]=scanlation_group");
  for (const auto& c : without["data"]) {
    for (const auto& r : c["relationships"]) {
      if (r["type"] == "scanlation_group") {
        EXPECT_FALSE(r.contains("attributes"));
      }
    }
  }
  for (const auto& c : with["data"]) {
    int groups = 0;
    for (const auto& r : c["relationships"]) {
      if (r["type"] != "scanlation_group") continue;
      ++groups;
      EXPECT_TRUE(r["attributes"]["name"].is_string());
    }
    two_groups = two_groups || groups == 2;
  }
  EXPECT_TRUE(two_groups);
}

// The real_shapes switch and preset serve what they promise, or the client's tests of them prove
// nothing.
TEST(fake_feed, real_shapes) {
  fs::settings s = no_limits();
  s.real_shapes = true;
  fixture f(fs::make_catalogue("real_shapes"), s);
  const auto raw = f.cli.Get("/manga/" + f.title(0).id +
                             "/feed?limit=500&includes[]=scanlation_group&includes[]=user");
  ASSERT_TRUE(raw);
  // Every '/' escaped, and the values the same once read.
  EXPECT_NE(raw->body.find(R"(https:\/\/example.com\/read\/kagami\/6)"), std::string::npos);
  for (std::size_t at = raw->body.find('/'); at != std::string::npos;
       at = raw->body.find('/', at + 1)) {
    ASSERT_EQ(raw->body[at - 1], '\\') << raw->body.substr(at < 20 ? 0 : at - 20, 40);
  }
  const json feed = json::parse(raw->body);
  std::size_t missing_unavailable = 0, bare_groups = 0, no_ex_licensed = 0, ex_licensed = 0,
              no_group = 0, titles_needing_a_trim = 0;
  for (const auto& c : feed["data"]) {
    const auto& a = c["attributes"];
    missing_unavailable += !a.contains("isUnavailable");
    titles_needing_a_trim += a["title"].is_string() && a["title"].get<std::string>().ends_with(' ');
    int groups = 0;
    for (const auto& r : c["relationships"]) {
      if (r["type"] != "scanlation_group") continue;
      ++groups;
      if (!r.contains("attributes")) {
        ++bare_groups;
      } else {
        (r["attributes"].contains("exLicensed") ? ex_licensed : no_ex_licensed) += 1;
      }
    }
    no_group += groups == 0;
  }
  EXPECT_GT(missing_unavailable, feed["data"].size() / 2);
  EXPECT_EQ(bare_groups, 1u);
  EXPECT_GT(ex_licensed, 0u);
  EXPECT_GT(no_ex_licensed, 0u);
  EXPECT_GT(no_group, 0u);
  EXPECT_GT(titles_needing_a_trim, 0u);

  const json manga = f.get_json("/manga/" + f.title(0).id);
  const auto& a = manga["data"]["attributes"];
  EXPECT_EQ(a["title"], json({{"ja-ro", "Kagami no Mori no Ojousama"}}));
  EXPECT_GE(a["altTitles"].size(), 20u);
  EXPECT_TRUE(a["year"].is_null());
  EXPECT_EQ(a["lastChapter"], "");
}

// ------------------------------------------------------------------------------ at-home and pages

TEST(fake_at_home, pages_match_the_store_and_their_names) {
  fixture f;
  const auto& m = f.title(0);
  std::set<fs::image_format> formats;
  std::set<std::string> bodies;
  for (const auto& c : m.chapters) {
    if (c.unavailable || c.pages == 0 || c.publish_at.rfind("2099", 0) == 0) continue;
    const json ah = f.get_json("/at-home/server/" + c.id);
    ASSERT_EQ(ah["result"], "ok");
    EXPECT_EQ(ah["chapter"]["hash"], c.hash);
    ASSERT_EQ(ah["chapter"]["data"].size(), static_cast<std::size_t>(c.pages));
    ASSERT_EQ(ah["chapter"]["dataSaver"].size(), static_cast<std::size_t>(c.pages));
    const auto ref = *f.srv.content().find_chapter(c.id);
    for (const auto& [key, q, dir] :
         {std::tuple{"data", fs::quality::data, "data"},
          std::tuple{"dataSaver", fs::quality::data_saver, "data-saver"}}) {
      for (std::size_t i = 0; i < ah["chapter"][key].size(); ++i) {
        const std::string file = ah["chapter"][key][i];
        EXPECT_EQ(file.rfind(std::to_string(i + 1) + "-", 0), 0u) << file;
        auto r = f.cli.Get(page_path(ah["baseUrl"], f.srv.url(), dir, c.hash, file));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
        const auto& pf = f.srv.content().pages(ref, q)[i];
        EXPECT_EQ(r->get_header_value("Content-Type"), fs::content_type(pf.format));
        EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(r->body.size()));
        EXPECT_FALSE(r->get_header_value("Cache-Control").empty());
        const std::string x_cache = r->get_header_value("X-Cache");
        EXPECT_TRUE(x_cache == "HIT" || x_cache == "MISS") << x_cache;
        EXPECT_EQ(r->body, f.srv.content().page_bytes(c.id, q, i));
        EXPECT_TRUE(valid_image(r->body, pf.format)) << file;
        const std::string digest = file.substr(file.find('-') + 1, 64);
        EXPECT_EQ(digest == fs::sha256_hex(r->body), !c.hash_mismatch) << file;
        EXPECT_TRUE(bodies.insert(r->body).second) << "two pages with the same bytes";
        formats.insert(pf.format);
      }
    }
  }
  EXPECT_EQ(formats.size(), 4u);
  // A second fetch of a page comes from the cache.
  const auto& c = m.chapters[0];
  const json ah = f.get_json("/at-home/server/" + c.id);
  auto r =
      f.cli.Get(page_path(ah["baseUrl"], f.srv.url(), "data", c.hash, ah["chapter"]["data"][0]));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("X-Cache"), "HIT");
}

TEST(fake_at_home, unavailable_external_and_unknown) {
  fixture f;
  const auto& m = f.title(0);
  const auto* gone = find_chapter(m, [](const fs::chapter& c) { return c.unavailable; });
  const auto* external =
      find_chapter(m, [](const fs::chapter& c) { return c.external_url.has_value(); });
  ASSERT_TRUE(gone && external);
  EXPECT_EQ(f.get_json("/at-home/server/" + gone->id, 404)["result"], "error");
  EXPECT_EQ(f.get_json("/at-home/server/00000000-0000-4000-8000-000000000000", 404)["result"],
            "error");
  f.get_json("/at-home/server/xyz", 400);
  const json ext = f.get_json("/at-home/server/" + external->id);
  EXPECT_TRUE(ext["chapter"]["data"].empty());
  EXPECT_TRUE(ext["chapter"]["dataSaver"].empty());
}

TEST(fake_at_home, tokens_expire) {
  fs::settings s = no_limits();
  s.expired_token_status = 410;
  fixture f(fs::make_catalogue("small"), s);
  const auto& c = f.title(0).chapters[0];
  const json ah = f.get_json("/at-home/server/" + c.id);
  const std::string path =
      page_path(ah["baseUrl"], f.srv.url(), "data", c.hash, ah["chapter"]["data"][0]);
  EXPECT_EQ(f.cli.Get(path)->status, 200);
  f.srv.expire_tokens();
  EXPECT_EQ(f.cli.Get(path)->status, 410);
  std::string forged = path;
  forged.replace(6, 4, "abcd");
  EXPECT_EQ(f.cli.Get(forged)->status, 403);
  // A fresh at-home call gives a working baseUrl again.
  const json again = f.get_json("/at-home/server/" + c.id);
  EXPECT_EQ(f.cli
                .Get(page_path(again["baseUrl"], f.srv.url(), "data", c.hash,
                               again["chapter"]["data"][0]))
                ->status,
            200);
}

TEST(fake_at_home, token_lifetime) {
  fs::settings s = no_limits();
  s.token_lifetime = 1ms;
  fixture f(fs::make_catalogue("small"), s);
  const auto& c = f.title(0).chapters[0];
  const json ah = f.get_json("/at-home/server/" + c.id);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(
      f.cli.Get(page_path(ah["baseUrl"], f.srv.url(), "data", c.hash, ah["chapter"]["data"][0]))
          ->status,
      403);
}

// ------------------------------------------------------------------------------ rate limits

TEST(fake_rate_limit, api_window) {
  fs::settings s;
  s.api_rate = 3;
  s.api_window = 60s;  // long enough that the test cannot slip into the next window
  fixture f(fs::make_catalogue("small"), s);
  const std::string path = "/manga/" + f.title(0).id;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.cli.Get(path)->status, 200);
  const auto before = std::chrono::system_clock::now();
  auto r = f.cli.Get(path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(json::parse(r->body)["errors"][0]["status"], 429);
  EXPECT_EQ(r->get_header_value("X-RateLimit-Limit"), "3");
  EXPECT_EQ(r->get_header_value("X-RateLimit-Remaining"), "0");
  const long long retry = std::stoll(r->get_header_value("X-RateLimit-Retry-After"));
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(retry, now + 55);
  EXPECT_LE(retry, now + 61);
  // Pages and reports are not API calls.
  EXPECT_EQ(f.cli.Get("/covers/" + f.title(0).id + "/" + f.title(0).cover_file)->status, 200);
  EXPECT_EQ(f.srv.rate_limited(), 1u);
  EXPECT_EQ(f.srv.count_status(429), 1u);
}

TEST(fake_rate_limit, sliding_window_refills) {
  fs::settings s;
  s.api_rate = 2;
  s.api_window = 200ms;
  fixture f(fs::make_catalogue("small"), s);
  const std::string path = "/manga/" + f.title(0).id;
  EXPECT_EQ(f.cli.Get(path)->status, 200);
  EXPECT_EQ(f.cli.Get(path)->status, 200);
  EXPECT_EQ(f.cli.Get(path)->status, 429);
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(f.cli.Get(path)->status, 200);
}

TEST(fake_rate_limit, at_home_window_and_headers) {
  fs::settings s;
  s.api_rate = 1000;
  s.at_home_rate = 2;
  s.lowercase_rate_limit_headers = true;
  fixture f(fs::make_catalogue("small"), s);
  const std::string path = "/at-home/server/" + f.title(0).chapters[0].id;
  auto first = f.cli.Get(path);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("x-ratelimit-limit"), "2");
  EXPECT_EQ(first->get_header_value("x-ratelimit-remaining"), "1");
  EXPECT_EQ(f.cli.Get(path)->status, 200);
  auto third = f.cli.Get(path);
  EXPECT_EQ(third->status, 429);
  EXPECT_EQ(third->get_header_value("x-ratelimit-limit"), "2");
  EXPECT_EQ(f.cli.Get("/manga/" + f.title(0).id)->status, 200);
  EXPECT_EQ(f.srv.rate_limited(), 1u);
}

TEST(fake_rate_limit, can_be_disabled) {
  fixture f(fs::make_catalogue("small"));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(f.cli.Get("/manga/" + f.title(0).id)->status, 200);
  EXPECT_EQ(f.srv.count_status(429), 0u);
}

// ------------------------------------------------------------------------------ faults

TEST(fake_faults, status_for_n_requests_after_skipping) {
  fixture f(fs::make_catalogue("small"));
  const std::string path = "/manga/" + f.title(0).id;
  const auto id =
      f.srv.add_fault(fs::faults::service_unavailable(fs::route::manga).after(1).times(2));
  EXPECT_EQ(f.cli.Get(path)->status, 200);
  auto r = f.cli.Get(path);
  EXPECT_EQ(r->status, 503);
  EXPECT_NE(r->body.find("<html>"), std::string::npos);
  EXPECT_TRUE(r->has_header("X-Request-ID"));
  EXPECT_EQ(f.cli.Get(path)->status, 503);
  EXPECT_EQ(f.cli.Get(path)->status, 200);
  EXPECT_EQ(f.srv.fault_fired(id), 2u);

  f.srv.add_fault(fs::faults::too_many_requests(fs::route::feed, 3s));
  auto limited = f.cli.Get(path + "/feed");
  EXPECT_EQ(limited->status, 429);
  EXPECT_FALSE(limited->get_header_value("X-RateLimit-Retry-After").empty());
  EXPECT_EQ(f.srv.rate_limited(), 0u);  // a scripted 429 is not the limiter's
  f.srv.add_fault(fs::faults::too_many_requests(fs::route::feed, 3s, true));
  EXPECT_EQ(f.cli.Get(path + "/feed")->get_header_value("Retry-After"), "3");
}

TEST(fake_faults, bodies_that_lie) {
  fixture f(fs::make_catalogue("small"));
  const std::string path = "/manga/" + f.title(0).id;
  f.srv.add_fault(fs::faults::malformed_json(fs::route::manga));
  EXPECT_TRUE(json::parse(f.cli.Get(path)->body, nullptr, false).is_discarded());
  f.srv.add_fault(fs::faults::wrong_shape(fs::route::manga, R"({"result":"ok","data":[]})"));
  EXPECT_EQ(f.cli.Get(path)->body, R"({"result":"ok","data":[]})");
  f.srv.add_fault(fs::faults::html_200(fs::route::manga));
  auto html = f.cli.Get(path);
  EXPECT_EQ(html->status, 200);
  EXPECT_EQ(html->get_header_value("Content-Type").rfind("text/html", 0), 0u);
  f.srv.add_fault(fs::faults::feed_total_drift(5).after(1));
  EXPECT_EQ(json::parse(f.cli.Get(path + "/feed")->body)["total"], 1);
  EXPECT_EQ(json::parse(f.cli.Get(path + "/feed")->body)["total"], 6);
}

TEST(fake_faults, broken_transfers) {
  fixture f(fs::make_catalogue("small"));
  const auto& c = f.title(0).chapters[0];
  const json ah = f.get_json("/at-home/server/" + c.id);
  auto page = [&](std::size_t i) {
    return page_path(ah["baseUrl"], f.srv.url(), "data", c.hash, ah["chapter"]["data"][i]);
  };
  const std::string good = f.srv.content().page_bytes(c.id, fs::quality::data, 2);
  for (auto fault :
       {fs::faults::short_body(fs::route::page), fs::faults::chunked_cut(fs::route::page, 1000),
        fs::faults::reset(fs::route::page), fs::faults::close(fs::route::page)}) {
    const auto id = f.srv.add_fault(fault.on_page(2));
    EXPECT_EQ(f.cli.Get(page(1))->status, 200);  // another page is not touched
    auto r = f.cli.Get(page(2));
    EXPECT_FALSE(r && r->status == 200 && r->body == good) << static_cast<int>(fault.action);
    EXPECT_EQ(f.srv.fault_fired(id), 1u);
    auto again = f.cli.Get(page(2));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, good);
  }
  // Corruption: same length, different bytes; once the same way, or differently each time.
  f.srv.add_fault(fs::faults::corrupt(fs::route::page).times(2));
  const std::string bad1 = f.cli.Get(page(2))->body, bad2 = f.cli.Get(page(2))->body;
  EXPECT_EQ(bad1.size(), good.size());
  EXPECT_NE(bad1, good);
  EXPECT_EQ(bad1, bad2);
  f.srv.add_fault(fs::faults::corrupt_every_fetch(fs::route::page).forever());
  const std::string v1 = f.cli.Get(page(2))->body, v2 = f.cli.Get(page(2))->body;
  EXPECT_NE(v1, good);
  EXPECT_NE(v1, v2);
  f.srv.clear_faults();
  EXPECT_EQ(f.cli.Get(page(2))->body, good);
  // Oversized: more bytes than the page.
  f.srv.add_fault(fs::faults::oversized(fs::route::page, 3u << 20));
  EXPECT_EQ(f.cli.Get(page(2))->body.size(), 3u << 20);
}

TEST(fake_faults, stall_then_finish) {
  fixture f(fs::make_catalogue("small"));
  const std::string path = "/manga/" + f.title(0).id;
  const std::string expected = f.cli.Get(path)->body;
  f.srv.add_fault(fs::faults::stall(fs::route::manga, 300ms, 10));
  const auto t0 = std::chrono::steady_clock::now();
  auto r = f.cli.Get(path);
  ASSERT_TRUE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 290ms);
  EXPECT_EQ(r->body.size(), expected.size());
}

TEST(fake_faults, hang_and_stall_end_promptly_on_stop) {
  fixture f(fs::make_catalogue("small"));
  const std::string path = "/manga/" + f.title(0).id;
  f.srv.add_fault(fs::faults::hang(fs::route::manga));
  f.srv.add_fault(fs::faults::stall(fs::route::feed, 60s, 5));
  auto hung = std::async(std::launch::async, [&] {
    httplib::Client c(f.srv.url());
    c.set_read_timeout(60, 0);
    return static_cast<bool>(c.Get(path));
  });
  auto stalled = std::async(std::launch::async, [&] {
    httplib::Client c(f.srv.url());
    c.set_read_timeout(60, 0);
    auto r = c.Get(path + "/feed");
    return r && r->status == 200 && json::parse(r->body, nullptr, false).is_object();
  });
  ASSERT_TRUE(f.srv.wait_for_count(fs::route::manga, 1, 10s));
  ASSERT_TRUE(f.srv.wait_for_count(fs::route::feed, 1, 10s));
  // Other requests are still served while those two are held.
  EXPECT_EQ(f.cli.Get("/covers/" + f.title(0).id + "/" + f.title(0).cover_file)->status, 200);
  const auto t0 = std::chrono::steady_clock::now();
  f.srv.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(hung.get());
  EXPECT_FALSE(stalled.get());
}

// ------------------------------------------------------------------------------ legacy, report,
// log

TEST(fake_legacy, maps_known_ids_only) {
  fixture f;
  auto r =
      f.cli.Post("/legacy/mapping", R"({"type":"manga","ids":[45323,999999]})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const json j = json::parse(r->body);
  EXPECT_EQ(j["response"], "collection");
  ASSERT_EQ(j["data"].size(), 1u);
  EXPECT_EQ(j["data"][0]["type"], "mapping_id");
  EXPECT_EQ(j["data"][0]["attributes"]["legacyId"], 45323);
  EXPECT_EQ(j["data"][0]["attributes"]["newId"], f.title(0).id);
  EXPECT_EQ(
      f.cli.Post("/legacy/mapping", R"({"type":"manga","ids":"12"})", "application/json")->status,
      400);
  EXPECT_EQ(f.cli.Post("/legacy/mapping", "nonsense", "application/json")->status, 400);
}

TEST(fake_report, validates_and_logs) {
  fixture f;
  const std::string good =
      R"({"url":"http://x/data/h/1-a.png","success":true,"cached":false,"bytes":674687,"duration":235})";
  httplib::Headers h = {{"User-Agent", "comicfetch/0.1.0"}};
  auto r = f.cli.Post("/report", h, good, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body)["result"], "ok");
  EXPECT_EQ(f.cli.Post("/report", R"({"url":"x","success":"yes"})", "application/json")->status,
            400);
  const auto log = f.srv.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].kind, fs::route::report);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].body, good);
  EXPECT_EQ(log[0].header("user-agent"), "comicfetch/0.1.0");
  EXPECT_FALSE(log[0].has_header("Via"));
  EXPECT_EQ(log[1].status, 400);
  EXPECT_EQ(f.srv.count(fs::route::report), 2u);
}

TEST(fake_log, records_query_and_route_kinds) {
  fixture f;
  f.get_json("/manga/" + f.title(0).id +
             "/feed?translatedLanguage[]=en&translatedLanguage[]=fr&limit=5");
  const auto log = f.srv.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, fs::route::feed);
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[0].query_values("translatedLanguage[]"), (std::vector<std::string>{"en", "fr"}));
  EXPECT_EQ(log[0].query_values("limit"), std::vector<std::string>{"5"});
  f.srv.clear_log();
  EXPECT_EQ(f.srv.count(fs::route::any), 0u);
}

// ------------------------------------------------------------------------------ TLS

TEST(fake_tls, serves_https_with_a_test_ca) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("fake_service_tls_" + std::to_string(::getpid()));
  const auto files = fs::make_test_certificates(dir);
  fs::settings s = no_limits();
  s.tls_cert_file = files.server_cert.string();
  s.tls_key_file = files.server_key.string();
  fs::server srv(fs::make_catalogue("small"), s);
  srv.start();
  ASSERT_EQ(srv.url().rfind("https://127.0.0.1:", 0), 0u);
  httplib::SSLClient cli("127.0.0.1", srv.port());
  cli.set_ca_cert_path(files.ca_cert.c_str());
  cli.enable_server_certificate_verification(true);
  auto r = cli.Get("/manga/" + srv.content().content().titles[0].id);
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  const json ah = json::parse(
      cli.Get("/at-home/server/" + srv.content().content().titles[0].chapters[0].id)->body);
  EXPECT_EQ(ah["baseUrl"].get<std::string>().rfind(srv.url() + "/node/", 0), 0u);
  srv.stop();
  std::filesystem::remove_all(dir);
}

// ------------------------------------------------------------------------------ catalogue

TEST(fake_catalogue, presets_and_determinism) {
  for (const auto& name : fs::preset_names()) {
    const auto cat = fs::make_catalogue(name, 7);
    ASSERT_FALSE(cat.titles.empty()) << name;
    for (const auto& m : cat.titles) {
      EXPECT_TRUE(m.legacy_id.has_value());
      for (const auto& c : m.chapters) EXPECT_EQ(c.hash.size(), 32u);
    }
  }
  EXPECT_EQ(fs::make_catalogue("small").titles[0].chapters[0].pages, 20);
  EXPECT_EQ(fs::make_catalogue("typical").titles[0].chapters.size(), 60u);
  EXPECT_EQ(fs::make_catalogue("long").titles[0].chapters.size(), 1000u);
  EXPECT_EQ(fs::make_catalogue("huge").titles[0].chapters.size(), 5u);
  EXPECT_THROW(fs::make_catalogue("nope"), std::invalid_argument);
  EXPECT_EQ(fs::make_catalogue("demo", 3).titles[0].id, fs::make_catalogue("demo", 3).titles[0].id);
  EXPECT_NE(fs::make_catalogue("demo", 3).titles[0].id, fs::make_catalogue("demo", 4).titles[0].id);

  const fs::store a(fs::make_catalogue("typical")), b(fs::make_catalogue("typical"));
  const auto ref = a.chapter_at(3);
  EXPECT_EQ(a.pages(ref, fs::quality::data)[5].name,
            b.pages(b.chapter_at(3), fs::quality::data)[5].name);
  const std::string bytes = a.page_bytes(ref, fs::quality::data, 5);
  EXPECT_NEAR(static_cast<double>(bytes.size()), 300.0 * 1024, 300.0 * 1024 * 0.2);
  EXPECT_EQ(fs::sha256_hex(bytes), a.pages(ref, fs::quality::data)[5].sha256);
}

TEST(fake_catalogue, images_hit_their_sizes) {
  for (auto f : {fs::image_format::png, fs::image_format::jpeg, fs::image_format::gif,
                 fs::image_format::webp}) {
    for (std::size_t size : {3000u, 50000u, 400000u}) {
      const std::string img = fs::generate_image(f, size, 42);
      EXPECT_TRUE(valid_image(img, f)) << fs::extension(f) << " " << size;
      EXPECT_NEAR(static_cast<double>(img.size()), static_cast<double>(size),
                  static_cast<double>(size) * 0.15)
          << fs::extension(f);
      EXPECT_NE(img, fs::generate_image(f, size, 43));
    }
  }
}

TEST(fake_catalogue, custom_catalogue) {
  fs::catalogue cat;
  cat.seed = 99;
  fs::manga m;
  m.id = fs::make_uuid(99, "custom");
  m.title = {{"en", "Custom"}};
  m.chapters.push_back(fs::make_chapter(99, "c1", "1", "1", 3));
  m.chapters.push_back(fs::make_chapter(99, "c2", std::nullopt, std::nullopt, 2, "fr"));
  m.chapters[1].format = fs::image_format::webp;
  cat.titles.push_back(m);
  fixture f(cat);
  const json feed = f.get_json("/manga/" + m.id + "/feed?translatedLanguage[]=fr");
  ASSERT_EQ(feed["total"], 1);
  EXPECT_TRUE(feed["data"][0]["attributes"]["chapter"].is_null());
  EXPECT_TRUE(feed["data"][0]["attributes"]["volume"].is_null());
  const json ah = f.get_json("/at-home/server/" + m.chapters[1].id);
  EXPECT_NE(ah["chapter"]["data"][0].get<std::string>().find(".webp"), std::string::npos);
}

// ------------------------------------------------------------------------------ standalone

TEST(fake_standalone, prints_one_json_line_and_exits_cleanly) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(FAKE_SERVICE_EXECUTABLE, FAKE_SERVICE_EXECUTABLE, "--catalogue", "small", "--seed", "5",
            "--port", "0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* in = ::fdopen(out[0], "r");
  char buf[65536] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, in), nullptr);
  const json line = json::parse(buf);
  ASSERT_TRUE(line["url"].is_string());
  ASSERT_EQ(line["manga"].size(), 1u);
  EXPECT_EQ(line["manga"][0]["chapters"], 1);
  EXPECT_EQ(line["manga"][0]["pages"], 20);
  EXPECT_EQ(line["manga"][0]["id"], fs::make_catalogue("small", 5).titles[0].id);
  httplib::Client cli(line["url"].get<std::string>());
  auto r = cli.Get("/manga/" + line["manga"][0]["id"].get<std::string>());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::fclose(in);
}
