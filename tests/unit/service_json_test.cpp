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

// A manga in the shape real answers take: titled only in ja-ro, alternative titles repeated, in
// many scripts and some encoded twice, '/' escaped, CR LF in text, a null year.
const std::string real_manga = R"({"result":"ok","response":"entity","data":{"id":")" + manga_id +
                               R"(","type":"manga","attributes":{
    "title":{"ja-ro":"Kagami no Mori no Ojousama "},
    "altTitles":[{"ja":"鏡の森のお嬢様"},{"ja-ro":"Kagami no Mori no Ojousama"},
      {"ja":"鏡の森のお嬢様"},{"ar":"سيدة غابة المرايا"},{"he":"הגברת מיער המראות"},
      {"es-la":"La seÃ±orita del bosque"},{"fr":"La demoiselle de la forÃªt"},
      {"es-la":"La señorita del bosque"},{"ko":""},{"ko":"거울 숲의 아가씨"}],
    "description":{"en":"A girl.\r\n\r\n[Official](https:\/\/example.jp\/kagami\/)\r\n"},
    "isLocked":false,"links":null,"originalLanguage":"ja","lastVolume":"","lastChapter":"",
    "publicationDemographic":null,"status":"ongoing","year":null,"contentRating":"safe",
    "tags":[],"state":"published","availableTranslatedLanguages":["en"]},
  "relationships":[{"id":"b1c7c817-4e59-43b7-9365-09675a149a6f","type":"author"},
    {"type":"author","attributes":{"name":"Mori\r\n"}}]}})";

TEST(service_json, reads_a_manga_in_real_shapes) {
  const manga m = parse_manga(real_manga, {"en"});
  EXPECT_EQ(m.title, "Kagami no Mori no Ojousama");  // no English title: the ja-ro one
  EXPECT_EQ(m.description, "A girl.\r\n\r\n[Official](https://example.jp/kagami/)");
  EXPECT_EQ(m.year, std::nullopt);
  EXPECT_EQ(m.authors, std::vector<std::string>{"Mori"});
  // Of two alternative titles in a wanted language, the one not encoded twice; a title that only
  // exists encoded twice is still taken as it is; an empty one gives way to a later one.
  const std::vector<std::pair<std::string, std::string>> alternatives = {
      {"es-la", "La señorita del bosque"},
      {"fr", "La demoiselle de la forÃªt"},
      {"he", "הגברת מיער המראות"},
      {"ko", "거울 숲의 아가씨"}};
  for (const auto& [language, title] : alternatives) {
    EXPECT_EQ(parse_manga(real_manga, {language}).title, title) << language;
  }
}

// A feed page in the shape real answers take: isUnavailable mostly missing, an external-only
// release beside a hosted one of the same number, zero to two groups, a group relationship
// without attributes, exLicensed on one group only, '/' escaped, fewer items than asked for.
TEST(service_json, reads_a_feed_in_real_shapes) {
  const std::string hosted = "e1a1c7c8-4e59-43b7-9365-09675a149a6f";
  const std::string oneshot = "e2a1c7c8-4e59-43b7-9365-09675a149a6f";
  const std::string other_group = "f1a1c7c8-4e59-43b7-9365-09675a149a6f";
  feed_page page = parse_feed(R"({"result":"ok","response":"collection","data":[
      {"id":")" + chapter_id + R"(","type":"chapter","attributes":{"volume":null,"chapter":"6",
        "title":"Read It Elsewhere","translatedLanguage":"en",
        "externalUrl":"https:\/\/example.com\/read\/6","publishAt":"2021-01-01T00:00:00+00:00",
        "pages":0,"version":1},
       "relationships":[{"id":")" +
                              group_id + R"(","type":"scanlation_group",
         "attributes":{"name":"Publisher","website":"https:\/\/pub.example\/","exLicensed":true}},
         {"id":"u-1","type":"user"}]},
      {"id":")" + hosted + R"(","type":"chapter","attributes":{"volume":null,"chapter":"6",
        "title":"The Other Side  ","translatedLanguage":"en","externalUrl":null,"pages":3},
       "relationships":[{"id":")" +
                              group_id + R"(","type":"scanlation_group"},
         {"id":")" + other_group +
                              R"(","type":"scanlation_group","attributes":{"name":"Glade"}},
         {"id":"u-2","type":"user"}]},
      {"id":")" + oneshot + R"(","type":"chapter","attributes":{"volume":"2","chapter":null,
        "title":"","translatedLanguage":"en","externalUrl":null,"isUnavailable":false,"pages":3},
       "relationships":[{"id":"u-3","type":"user","attributes":{"username":"solo"}}]}],
    "limit":3,"offset":0,"total":12})");
  EXPECT_EQ(page.limit, 3);
  EXPECT_EQ(page.total, 12);
  ASSERT_EQ(page.chapters.size(), 3u);
  const chapter& external = page.chapters[0];
  EXPECT_EQ(external.external_url, "https://example.com/read/6");
  EXPECT_EQ(external.pages, 0);
  EXPECT_FALSE(external.unavailable);
  EXPECT_EQ(external.volume, std::nullopt);
  const chapter& other_side = page.chapters[1];
  EXPECT_EQ(other_side.title, "The Other Side");
  EXPECT_EQ(other_side.external_url, std::nullopt);
  ASSERT_EQ(other_side.groups.size(), 2u);
  EXPECT_EQ(other_side.groups[0].name, "");  // its relationship came bare
  EXPECT_EQ(other_side.groups[1].name, "Glade");
  const chapter& extras = page.chapters[2];
  EXPECT_EQ(extras.number, std::nullopt);
  EXPECT_EQ(extras.volume, "2");
  EXPECT_EQ(extras.title, std::nullopt);
  EXPECT_TRUE(extras.groups.empty());
  EXPECT_EQ(extras.uploader, "u-3");

  // The list names the bare group elsewhere: it takes that name; a group named nowhere stays
  // nameless.
  page.chapters[0].groups.push_back({"f2a1c7c8-4e59-43b7-9365-09675a149a6f", ""});
  share_group_names(page.chapters);
  EXPECT_EQ(page.chapters[1].groups[0].name, "Publisher");
  EXPECT_EQ(page.chapters[0].groups[1].name, "");
}

// What a chapter's title becomes: white space around it goes, white space alone is no title (a
// oneshot is then known by its id), everything else stays for the name cleaner to judge.
TEST(service_json, chapter_titles_as_real_answers_write_them) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"("title":null)", std::nullopt},
      {R"("volume":null)", std::nullopt},
      {R"("title":"")", std::nullopt},
      {R"("title":" \r\n ")", std::nullopt},
      {R"("title":"The Mirror  ")", "The Mirror"},
      {R"("title":"\"Quoted\" Words")", "\"Quoted\" Words"},
      {R"("title":"\u200fمرآة الغابة ")", "\u200fمرآة الغابة"},
      {R"("title":"Part 1\r\nPart 2\r\n")", "Part 1\r\nPart 2"},
      {R"("title":"Before\/After")", "Before/After"}};
  for (const auto& [attribute, title] : cases) {
    const feed_page page =
        parse_feed(R"({"result":"ok","data":[{"id":")" + chapter_id + R"(","attributes":{)" +
                   attribute + R"(}}],"limit":100,"offset":0,"total":1})");
    ASSERT_EQ(page.chapters.size(), 1u);
    EXPECT_EQ(page.chapters[0].title, title) << attribute;
  }
}

TEST(service_json, parses_at_home_and_legacy_mapping) {
  const comicfetch::service::at_home where = parse_at_home(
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

// An answer within the body cap can still be millions of tiny values: it is refused as it is read,
// before its tree takes gigabytes, while a real feed page far larger in bytes is read.
TEST(service_json, an_answer_of_millions_of_values_is_refused) {
  std::string hostile = R"({"result":"ok","limit":1,"offset":0,"total":1,"data":[)";
  for (int i = 0; i < 1'100'000; ++i) hostile += i ? ",0" : "0";
  hostile += "]}";
  EXPECT_THROW(parse_feed(hostile), shape_error);
  std::string description(4 * 1024 * 1024, 'x');
  const std::string large = R"({"result":"ok","limit":1,"offset":0,"total":1,"data":[{"id":")" +
                            chapter_id + R"(","attributes":{"chapter":"1","pages":2},
      "relationships":[{"id":")" +
                            group_id +
                            R"(","type":"scanlation_group","attributes":{"name":"Big",
      "description":")" + description +
                            R"("}}]}]})";
  const feed_page page = parse_feed(large);
  ASSERT_EQ(page.chapters.size(), 1u);
  ASSERT_EQ(page.chapters[0].groups.size(), 1u);
  EXPECT_EQ(page.chapters[0].groups[0].name, "Big");
}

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
