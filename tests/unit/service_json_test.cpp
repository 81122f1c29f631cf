#include "service/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "service/model.hpp"

namespace {

using namespace comicfetch::service;

const std::string manga_id = "a1c7c817-4e59-43b7-9365-09675a149a6f";
const std::string chapter_id = "e0a1c7c8-4e59-43b7-9365-09675a149a6f";
const std::string group_id = "f0a1c7c8-4e59-43b7-9365-09675a149a6f";

TEST(service_json, parses_a_manga) {
  const manga m = parse_manga(R"({"result":"ok","response":"entity","data":{"id":")" + manga_id +
                                  R"(","type":"manga","attributes":{
      "title":{"ja-ro":"Ikoku Nikki"},
      "altTitles":[{"en":"Journal with Witch"},{"fr":"Journal"}],
      "description":[], "originalLanguage":"ja", "status":"ongoing", "year":2017,
      "contentRating":"safe", "availableTranslatedLanguages":["en",null,"fr"],
      "tags":[{"attributes":{"name":{"en":"Drama"}}}, {"attributes":{"name":{}}}]},
    "relationships":[
      {"type":"author","attributes":{"name":"Yamashita"}},
      {"type":"artist","attributes":{"name":" Yamashita  "}},
      {"type":"author","attributes":{"name":"Yamashita"}},
      {"type":"author"},
      {"type":"cover_art","attributes":{"fileName":"cover.jpg"}}]}})",
                              {"fr"});
  EXPECT_EQ(m.id, manga_id);
  EXPECT_EQ(m.title, "Journal");  // an alternative title in the wanted language
  EXPECT_EQ(m.description, "");
  EXPECT_EQ(m.year, 2017);
  EXPECT_EQ(m.available_languages, (std::vector<std::string>{"en", "fr"}));
  EXPECT_EQ(m.tags, std::vector<std::string>{"Drama"});
  EXPECT_EQ(m.authors, std::vector<std::string>{"Yamashita"});
  EXPECT_EQ(m.artists, std::vector<std::string>{"Yamashita"});
  EXPECT_EQ(m.cover_file, "cover.jpg");
}

TEST(service_json, parses_a_feed_page) {
  const feed_page page = parse_feed(R"({"result":"ok","response":"collection","data":[
      {"id":")" + chapter_id + R"(","attributes":{"volume":"1","chapter":"10.5","title":"Beach",
        "translatedLanguage":"en","pages":24,"externalUrl":null,"isUnavailable":true,
        "publishAt":"2020-01-01T00:00:00+00:00","createdAt":"2019-12-31T00:00:00+00:00"},
       "relationships":[{"id":")" + group_id +
                                    R"(","type":"scanlation_group","attributes":{"name":"G \t"}},
                        {"id":")" + manga_id +
                                    R"(","type":"manga"},{"id":"u-1","type":"user"}]},
      {"id":")" + manga_id + R"(","attributes":{"volume":null,"chapter":null,"title":null,
        "pages":-3}}],
    "limit":100,"offset":200,"total":202})");
  EXPECT_EQ(page.limit, 100);
  EXPECT_EQ(page.offset, 200);
  EXPECT_EQ(page.total, 202);
  ASSERT_EQ(page.chapters.size(), 2u);
  const chapter& first = page.chapters[0];
  EXPECT_EQ(first.id, chapter_id);
  EXPECT_EQ(first.volume, "1");
  EXPECT_EQ(first.number, "10.5");
  EXPECT_EQ(first.title, "Beach");
  EXPECT_EQ(first.language, "en");
  EXPECT_EQ(first.pages, 24);
  EXPECT_EQ(first.external_url, std::nullopt);
  EXPECT_TRUE(first.unavailable);
  EXPECT_EQ(first.publish_at, "2020-01-01T00:00:00+00:00");
  ASSERT_EQ(first.groups.size(), 1u);
  EXPECT_EQ(first.groups[0].id, group_id);
  EXPECT_EQ(first.groups[0].name, "G");  // without the white space left around it
  EXPECT_EQ(first.uploader, "u-1");
  // A oneshot: nulls stay missing, a missing isUnavailable is false, pages never go negative.
  const chapter& second = page.chapters[1];
  EXPECT_EQ(second.number, std::nullopt);
  EXPECT_EQ(second.volume, std::nullopt);
  EXPECT_FALSE(second.unavailable);
  EXPECT_EQ(second.pages, 0);
  EXPECT_EQ(second.uploader, "");
}

TEST(service_json, parses_at_home_and_legacy_mapping) {
  const at_home where = parse_at_home(
      R"({"result":"ok","baseUrl":"https://node.example:443/token","chapter":{"hash":"0a1b",
          "data":["1-a.png","2-b.png"],"dataSaver":[]}})");
  EXPECT_EQ(where.base_url, "https://node.example:443/token");
  EXPECT_EQ(where.hash, "0a1b");
  EXPECT_EQ(where.data, (std::vector<std::string>{"1-a.png", "2-b.png"}));
  EXPECT_TRUE(where.data_saver.empty());

  const auto mapping = parse_legacy_mapping(
      R"({"result":"ok","response":"collection","data":[{"type":"mapping_id",
          "attributes":{"type":"manga","legacyId":45323,"newId":")" +
      manga_id + R"("}}],"limit":10,"offset":0,"total":1})");
  EXPECT_EQ(mapping, (std::vector<std::pair<std::int64_t, std::string>>{{45323, manga_id}}));
}

struct shape_case {
  const char* name;
  std::function<void(const std::string&)> parse;
  std::string body;
};

void PrintTo(const shape_case& c, std::ostream* os) { *os << c.name; }

class wrong_shape : public testing::TestWithParam<shape_case> {};

TEST_P(wrong_shape, raises_shape_error) {
  EXPECT_THROW(GetParam().parse(GetParam().body), shape_error) << GetParam().body;
}

const auto as_manga = [](const std::string& body) { parse_manga(body, {"en"}); };
const auto as_feed = [](const std::string& body) { parse_feed(body); };
const auto as_at_home = [](const std::string& body) { parse_at_home(body); };
const auto as_mapping = [](const std::string& body) { parse_legacy_mapping(body); };

std::string chapter_item(const std::string& id, const std::string& attributes = "{}") {
  return R"({"id":")" + id + R"(","attributes":)" + attributes + "}";
}

std::string feed_with(const std::string& items, const std::string& tail) {
  return R"({"result":"ok","data":[)" + items + "]," + tail + "}";
}

const std::string counts = R"("limit":100,"offset":0,"total":1)";

INSTANTIATE_TEST_SUITE_P(
    bodies, wrong_shape,
    testing::Values(
        shape_case{"ban_page", as_manga, "<html><body>403 Forbidden</body></html>"},
        shape_case{"empty", as_feed, ""},
        shape_case{"truncated", as_at_home, R"({"result":"ok","baseUrl":"https://x)"},
        shape_case{"top_level_list", as_mapping, R"([{"result":"ok"}])"},
        shape_case{"error_envelope", as_manga,
                   R"({"result":"error","errors":[{"title":"Not found"}]})"},
        shape_case{"result_not_text", as_feed, R"({"result":true,"data":[],)" + counts + "}"},
        shape_case{"manga_without_data", as_manga, R"({"result":"ok"})"},
        shape_case{"manga_id_upper_case", as_manga,
                   R"({"result":"ok","data":{"id":"A1C7C817-4E59-43B7-9365-09675A149A6F",)"
                   R"("attributes":{"title":{}}}})"},
        shape_case{"manga_attributes_list", as_manga,
                   R"({"result":"ok","data":{"id":")" + manga_id + R"(","attributes":[]}})"},
        shape_case{"manga_without_title", as_manga,
                   R"({"result":"ok","data":{"id":")" + manga_id + R"(","attributes":{}}})"},
        shape_case{"feed_data_object", as_feed, R"({"result":"ok","data":{},)" + counts + "}"},
        shape_case{"feed_without_total", as_feed, feed_with("", R"("limit":100,"offset":0)")},
        shape_case{"feed_limit_fraction", as_feed,
                   feed_with("", R"("limit":1.5,"offset":0,"total":0)")},
        shape_case{"feed_total_negative", as_feed,
                   feed_with("", R"("limit":100,"offset":0,"total":-1)")},
        // Past the largest int64: must not wrap round into a usable figure.
        shape_case{"feed_offset_huge", as_feed,
                   feed_with("", R"("limit":100,"offset":18446744073709551615,"total":0)")},
        shape_case{"chapter_id_not_uuid", as_feed, feed_with(chapter_item("../x"), counts)},
        shape_case{"chapter_id_number", as_feed, feed_with(R"({"id":7,"attributes":{}})", counts)},
        shape_case{"chapter_attributes_null", as_feed,
                   feed_with(chapter_item(chapter_id, "null"), counts)},
        shape_case{"chapter_not_object", as_feed, feed_with("\"x\"", counts)},
        shape_case{"at_home_without_chapter", as_at_home,
                   R"({"result":"ok","baseUrl":"https://x"})"},
        shape_case{"at_home_base_url_number", as_at_home,
                   R"({"result":"ok","baseUrl":1,"chapter":{"hash":"h","data":[],)"
                   R"("dataSaver":[]}})"},
        shape_case{"at_home_page_not_text", as_at_home,
                   R"({"result":"ok","baseUrl":"https://x","chapter":{"hash":"h","data":[1],)"
                   R"("dataSaver":[]}})"},
        shape_case{"at_home_without_data_saver", as_at_home,
                   R"({"result":"ok","baseUrl":"https://x","chapter":{"hash":"h","data":[]}})"},
        shape_case{"mapping_data_object", as_mapping, R"({"result":"ok","data":{}})"},
        shape_case{"mapping_legacy_id_text", as_mapping,
                   R"({"result":"ok","data":[{"attributes":{"legacyId":"1","newId":")" + manga_id +
                       R"("}}]})"},
        shape_case{"mapping_new_id_not_uuid", as_mapping,
                   R"({"result":"ok","data":[{"attributes":{"legacyId":1,"newId":"x"}}]})"}),
    [](const testing::TestParamInfo<shape_case>& info) { return std::string(info.param.name); });

TEST(service_json, error_envelope_text) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"result":"error","errors":[{"status":404,"title":"Not found",
          "detail":"Manga could not be found","context":null}]})",
       "Not found: Manga could not be found"},
      {R"({"errors":[{"title":"Bad","detail":"Bad"},{"detail":"limit too big"},{}]})",
       "Bad; limit too big"},
      {R"({"errors":{}})", ""},
      {"<html>503</html>", ""},
      {"[]", ""}};
  for (const auto& [body, expected] : cases) EXPECT_EQ(error_envelope_text(body), expected) << body;
}

}  // namespace
