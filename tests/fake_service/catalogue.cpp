#include "catalogue.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace fake_service {

namespace {

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string iso_time(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

constexpr std::int64_t day = 86400;
constexpr std::int64_t base_time = 1577836800;  // 2020-01-01T00:00:00Z
const char* const future_time = "2099-01-01T00:00:00+00:00";

}  // namespace

std::string make_hash32(std::uint64_t seed, std::string_view key) {
  std::string material = std::to_string(seed);
  material += ':';
  material += key;
  return sha256_hex(material).substr(0, 32);
}

std::string make_uuid(std::uint64_t seed, std::string_view key) {
  std::string h = make_hash32(seed, std::string("uuid:") + std::string(key));
  h[12] = '4';
  static const char variants[] = "89ab";
  h[16] = variants[(h[16] >= 'a' ? h[16] - 'a' + 10 : h[16] - '0') & 3];
  return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) +
         '-' + h.substr(20, 12);
}

chapter make_chapter(std::uint64_t seed, std::string_view key, std::optional<std::string> volume,
                     std::optional<std::string> number, int pages, std::string language) {
  chapter c;
  c.id = make_uuid(seed, std::string("chapter:") + std::string(key));
  c.hash = make_hash32(seed, std::string("hash:") + std::string(key));
  c.volume = std::move(volume);
  c.number = std::move(number);
  c.language = std::move(language);
  c.pages = pages;
  c.uploader_id = make_uuid(seed, "user:uploader");
  const std::int64_t t = base_time + static_cast<std::int64_t>(fnv1a(key) % (700 * day));
  c.created_at = iso_time(t);
  c.publish_at = iso_time(t + 3600);
  c.readable_at = c.publish_at;
  c.updated_at = iso_time(t + 2 * day);
  return c;
}

// ------------------------------------------------------------------------------------ presets
namespace {

struct builder {
  std::uint64_t seed;
  std::int64_t clock = base_time;
  std::int64_t step = 3 * day;  // between chapters (plus up to 4/3 of it at random)

  group make_group(std::string name) { return {make_uuid(seed, "group:" + name), std::move(name)}; }
  person make_person(std::string name) {
    return {make_uuid(seed, "person:" + name), std::move(name)};
  }
  tag make_tag(std::string name, std::string kind) {
    return {make_uuid(seed, "tag:" + name), std::move(name), std::move(kind)};
  }

  manga make_manga(std::string key, std::int64_t legacy) {
    manga m;
    m.id = make_uuid(seed, "manga:" + key);
    m.legacy_id = legacy;
    m.cover_id = make_uuid(seed, "cover:" + key);
    m.cover_file = make_uuid(seed, "cover-file:" + key) + ".jpg";
    m.created_at = iso_time(clock);
    m.updated_at = iso_time(clock + 400 * day);
    m.authors = {make_person("Aoi Takahashi")};
    m.artists = {make_person("Ren Kisaragi")};
    m.tags = {make_tag("Action", "genre"), make_tag("Fantasy", "genre"),
              make_tag("Drama", "genre")};
    return m;
  }

  chapter& add(manga& m, std::optional<std::string> volume, std::optional<std::string> number,
               std::string language, std::vector<group> groups, int pages, std::size_t page_size,
               image_format format, std::optional<std::string> title = std::nullopt) {
    const std::string key = m.id + "/" + std::to_string(m.chapters.size());
    chapter c =
        make_chapter(seed, key, std::move(volume), std::move(number), pages, std::move(language));
    c.title = std::move(title);
    c.groups = std::move(groups);
    c.page_size = page_size;
    c.format = format;
    clock += step + static_cast<std::int64_t>(mix(seed ^ fnv1a(key)) %
                                              static_cast<std::uint64_t>(step * 4 / 3 + 1));
    c.created_at = iso_time(clock);
    c.publish_at = iso_time(clock + 1800);
    c.readable_at = c.publish_at;
    c.updated_at = iso_time(clock + day);
    m.chapters.push_back(std::move(c));
    return m.chapters.back();
  }
};

std::int64_t legacy_for(std::uint64_t seed, std::string_view key) {
  return 10000 + static_cast<std::int64_t>(mix(seed ^ fnv1a(key)) % 60000);
}

catalogue demo(std::uint64_t seed) {
  builder b{seed};
  catalogue cat;
  cat.seed = seed;
  const group lunar = b.make_group("Lunar Scans");
  const group owl = b.make_group("Night Owl Translations");
  const group kitsune = b.make_group("Kitsune Subs");
  const group latam = b.make_group("Traducciones Ñandú");
  const group fr = b.make_group("Les Traducteurs Fous");
  const group odd = b.make_group("Team A/B: \"Scans\"?");

  {  // 1: several title languages, alt titles, volumes, decimals, several groups and languages,
     // external-only, unavailable, future, a digest mismatch, every image format.
    manga m = b.make_manga("clockwork", 45323);
    m.title = {
        {"en", "The Clockwork Garden"}, {"ja", "時計仕掛けの庭"}, {"ja-ro", "Tokeijikake no Niwa"}};
    m.alt_titles = {{"ja", "時計仕掛けの庭"},
                    {"ja-ro", "Tokeijikake no Niwa"},
                    {"en", "Clockwork Garden"},
                    {"ko", "태엽 정원"},
                    {"es-la", "El jardín de relojería"}};
    m.description = {{"en", "A gardener who repairs clocks finds a garden that keeps time."},
                     {"fr", "Un jardinier horloger découvre un jardin qui bat la mesure."}};
    m.year = 2019;
    m.status = "ongoing";
    m.content_rating = "safe";
    const auto png = image_format::png;
    const auto jpg = image_format::jpeg;
    b.add(m, "1", "1", "en", {lunar}, 5, 12000, png, "The Gardener");
    b.add(m, "1", "1", "es-la", {latam}, 5, 11000, jpg, "El jardinero");
    b.add(m, "1", "1", "fr", {fr}, 4, 9000, jpg, "Le jardinier");
    b.add(m, "1", "2", "en", {lunar}, 4, 14000, jpg, "Springs and Seeds");
    b.add(m, "1", "2", "es-la", {latam}, 4, 10000, png);
    b.add(m, "1", "3", "en", {lunar}, 4, 12000, png, "Rust");
    b.add(m, "1", "3", "en", {owl}, 5, 15000, jpg, "Rust");  // same number, another group
    b.add(m, "2", "4", "en", {lunar}, 3, 9000, png, "Escapement");
    b.add(m, "2", "5", "en", {lunar, owl}, 4, 16000, jpg, "Joint Effort");  // two groups
    b.add(m, "2", "6", "en", {lunar}, 4, 8000, image_format::gif, "Pendulum (GIF pages)");
    b.add(m, "2", "7", "en", {lunar}, 4, 10000, image_format::webp, "Balance Wheel (WebP pages)");
    {
      auto& c = b.add(m, "2", "8", "en", {lunar}, 4, 9000, png, "Mainspring");
      c.hash_mismatch = true;  // names carry a digest that is not the SHA-256 of the file
    }
    {
      auto& c = b.add(m, std::nullopt, "9", "en", {kitsune}, 0, 0, png, "Read it elsewhere");
      c.external_url = "https://mangaplus.shueisha.co.jp/viewer/1000123";
    }
    {
      auto& c = b.add(m, std::nullopt, "10", "en", {lunar}, 5, 11000, png, "Mixed Formats");
      c.page_formats = {png, jpg, image_format::gif, image_format::webp};
    }
    b.add(m, std::nullopt, "10.5", "en", {lunar}, 3, 9000, jpg, "Interlude");
    {
      auto& c = b.add(m, std::nullopt, "11", "en", {owl}, 6, 9000, png, "Gone Missing");
      c.unavailable = true;
    }
    b.add(m, std::nullopt, "12", "en", {lunar}, 4, 10000, png, "Tick");
    {
      auto& c = b.add(m, std::nullopt, "13", "en", {lunar}, 4, 10000, png, "Not Yet");
      c.publish_at = future_time;
      c.readable_at = future_time;
    }
    b.add(m, std::nullopt, "12", "es-la", {latam}, 3, 9000, jpg, "Tic");
    cat.titles.push_back(std::move(m));
  }
  {  // 2: ja-ro title only, empty description, no year, no volumes, a null language.
    manga m = b.make_manga("kanata", 12900);
    m.title = {{"ja-ro", "Hoshi no Kanata"}};
    m.alt_titles = {{"ja", "星の彼方"}, {"en", "Beyond the Stars"}};
    m.year = std::nullopt;
    m.status = "completed";
    m.content_rating = "suggestive";
    m.demographic = std::nullopt;
    m.authors = {b.make_person("Hoshino Mei")};
    m.artists = m.authors;
    for (int i = 1; i <= 5; ++i) {
      b.add(m, std::nullopt, std::to_string(i), "en", {kitsune}, 3, 8000, image_format::jpeg);
    }
    m.available_languages = std::vector<std::optional<std::string>>{"en", std::nullopt};
    cat.titles.push_back(std::move(m));
  }
  {  // 3: a oneshot: no volume, no chapter number.
    manga m = b.make_manga("oneshot", legacy_for(seed, "oneshot"));
    m.title = {{"en", "A Quiet Afternoon"}, {"ja", "静かな午後"}};
    m.year = 2021;
    m.status = "completed";
    m.content_rating = "safe";
    b.add(m, std::nullopt, std::nullopt, "en", {owl}, 6, 10000, image_format::png,
          "A Quiet Afternoon");
    cat.titles.push_back(std::move(m));
  }
  {  // 4: pornographic: an empty feed unless all four ratings are sent.
    manga m = b.make_manga("velvet", legacy_for(seed, "velvet"));
    m.title = {{"en", "Velvet Nights"}};
    m.content_rating = "pornographic";
    m.demographic = "josei";
    m.tags = {b.make_tag("Romance", "genre")};
    for (int i = 1; i <= 3; ++i) {
      b.add(m, "1", std::to_string(i), "en", {kitsune}, 3, 8000, image_format::jpeg);
    }
    cat.titles.push_back(std::move(m));
  }
  {  // 5: names that are illegal or awkward on some systems.
    manga m = b.make_manga("awkward", legacy_for(seed, "awkward"));
    m.title = {{"en", "Re: What/Why? <Part\\1> \"Quoted\" *Stars* | Pipes: The End..."}};
    m.alt_titles = {{"en", "CON"}, {"en", ".."}};
    m.description = {{"en", "Every character a file system dislikes: / \\ : * ? \" < > |"}};
    m.year = 2020;
    const std::string long_title = [] {
      std::string s;
      while (s.size() < 300) s += "とても長い章の題名 – a very long chapter title ";
      return s;
    }();
    b.add(m, "1", "1", "en", {odd}, 3, 8000, image_format::png, "..");
    b.add(m, "1", "1.1", "en", {odd}, 3, 8000, image_format::png, "CON");
    b.add(m, "1", "2", "en", {odd}, 3, 8000, image_format::png, "Trailing dot.");
    b.add(m, "1", "3", "en", {odd}, 3, 8000, image_format::png, "Trailing space ");
    b.add(m, "1", "4", "en", {odd}, 3, 8000, image_format::png, "a/b\\c:d*e?f\"g<h>i|j");
    b.add(m, "1", "5", "en", {odd}, 3, 8000, image_format::png, long_title);
    cat.titles.push_back(std::move(m));
  }
  {  // 6: a very long title (over 255 bytes, multi-byte characters).
    manga m = b.make_manga("longtitle", legacy_for(seed, "longtitle"));
    std::string t = "The Unbelievably Long Title of a Story ";
    while (t.size() < 400) t += "über alles, ça va, 長いタイトル, ";
    t += "and So On.";
    m.title = {{"en", t}};
    b.add(m, "1", "1", "en", {lunar}, 2, 8000, image_format::jpeg, "Start");
    cat.titles.push_back(std::move(m));
  }
  return cat;
}

// One title in the shapes real answers take, each seen there: most chapters without
// isUnavailable, null volumes and numbers, titles empty, null, padded, quoted, right to left or
// broken over lines, zero to two groups, a group whose attributes lack exLicensed and one whose
// relationship sometimes comes bare, an external-only release beside a hosted one of the same
// number, and a manga titled only in ja-ro with many repeated and mis-encoded alternative titles.
catalogue real_shapes(std::uint64_t seed) {
  builder b{seed};
  catalogue cat;
  cat.seed = seed;
  const group moon = b.make_group("Moonlit Mirror Scans");
  group hare = b.make_group("Hare & Tortoise");
  hare.omit_ex_licensed = true;
  const group glade = b.make_group("Quiet Glade");
  const group publisher = b.make_group("Official Publisher");

  manga m = b.make_manga("real-shapes", legacy_for(seed, "real-shapes"));
  m.title = {{"ja-ro", "Kagami no Mori no Ojousama"}};
  m.alt_titles = {{"ja", "鏡の森のお嬢様"},
                  {"ja-ro", "Kagami no Mori no Ojousama"},
                  {"ja", "鏡の森のお嬢様"},
                  {"ko", "거울 숲의 아가씨"},
                  {"zh", "镜之森的大小姐"},
                  {"zh-hk", "鏡之森的大小姐"},
                  {"ru", "Барышня из зеркального леса"},
                  {"uk", "Панночка з дзеркального лісу"},
                  {"ar", "سيدة غابة المرايا"},
                  {"he", "הגברת מיער המראות"},
                  {"fa", "بانوی جنگل آینه"},
                  {"th", "คุณหนูแห่งป่ากระจก"},
                  {"hi", "दर्पण वन की राजकुमारी"},
                  {"el", "Η δεσποινίδα του δάσους των καθρεφτών"},
                  {"vi", "Tiểu thư rừng gương"},
                  // Text encoded twice on its way in: "señorita", "forêt", "Spiegelwälder".
                  {"es-la", "La seÃ±orita del bosque de espejos"},
                  {"fr", "La demoiselle de la forÃªt des miroirs"},
                  {"de", "Das FrÃ¤ulein der SpiegelwÃ¤lder"},
                  {"pt-br", "A senhorita da floresta dos espelhos"},
                  {"es-la", "La señorita del bosque de espejos"},
                  {"tr", "Ayna Ormanının Hanımefendisi"},
                  {"id", "Nona dari Hutan Cermin"},
                  {"ko", "거울 숲의 아가씨"}};
  m.description = {{"en",
                    "A girl lives behind a mirror.\r\n\r\n---\r\n**Links:**\r\n"
                    "- [Official](https://example.jp/kagami/)"}};
  m.year = std::nullopt;
  m.demographic = std::nullopt;
  const auto png = image_format::png;
  const auto jpg = image_format::jpeg;
  constexpr int pages = 3;
  constexpr std::size_t page_size = 6000;
  auto add = [&](std::optional<std::string> volume, std::optional<std::string> number,
                 std::vector<group> groups, std::optional<std::string> title) -> chapter& {
    auto& c = b.add(m, std::move(volume), std::move(number), "en", std::move(groups), pages,
                    page_size, m.chapters.size() % 2 ? jpg : png, std::move(title));
    c.omit_unavailable_field = true;
    return c;
  };
  add("1", "1", {moon}, "The Mirror  ");
  add("1", "2", {moon, hare}, "");
  add(std::nullopt, "3", {}, std::nullopt).uploader_id = make_uuid(seed, "user:no-group");
  add(std::nullopt, "4", {hare}, "\"Quoted\" Words");
  add(std::nullopt, "5", {glade},
      "\u200F"
      "مرآة الغابة")
      .bare_relationships = true;
  {
    auto& c = add(std::nullopt, "6", {publisher}, "Read It Elsewhere");
    c.pages = 0;
    c.external_url = "https://example.com/read/kagami/6";
  }
  add(std::nullopt, "6", {moon}, "The Other Side");
  add(std::nullopt, "7", {glade}, "Part 1\r\nPart 2").omit_unavailable_field = false;
  add(std::nullopt, "7.5", {moon}, "Before/After").omit_unavailable_field = false;
  add("2", std::nullopt, {moon}, "Volume 2 Extras");
  // Three oneshots without a title, each a chapter of its own.
  add(std::nullopt, std::nullopt, {moon}, std::nullopt);
  add(std::nullopt, std::nullopt, {hare}, "");
  add(std::nullopt, std::nullopt, {}, "   ");
  cat.titles.push_back(std::move(m));
  return cat;
}

catalogue single(std::uint64_t seed, std::string key, std::string title, int chapters, int pages,
                 std::size_t page_size, image_format format, int chapters_per_volume,
                 int numbered_volumes) {
  builder b{seed};
  // Every chapter lands between 2020 and the end of 2023, however many there are.
  b.step = std::max<std::int64_t>(600, 4 * 365 * day * 3 / 7 / std::max(1, chapters));
  catalogue cat;
  cat.seed = seed;
  manga m = b.make_manga(key, legacy_for(seed, key));
  m.title = {{"en", title}, {"ja-ro", title + " (ja-ro)"}};
  m.alt_titles = {{"ja", "テスト漫画"}};
  m.description = {{"en", "Generated for comicfetch's tests and benchmarks."}};
  m.year = 2022;
  const group a = b.make_group("Lunar Scans");
  const group g2 = b.make_group("Night Owl Translations");
  for (int i = 1; i <= chapters; ++i) {
    std::optional<std::string> volume;
    const int v = (i - 1) / chapters_per_volume + 1;
    if (v <= numbered_volumes) volume = std::to_string(v);
    const image_format f = format;
    b.add(m, volume, std::to_string(i), "en", {i * 3 <= chapters * 2 ? a : g2}, pages, page_size,
          f);
  }
  cat.titles.push_back(std::move(m));
  return cat;
}

}  // namespace

std::vector<std::string> preset_names() {
  return {"demo", "small", "typical", "typical_mixed", "long", "huge", "real_shapes"};
}

catalogue make_catalogue(std::string_view preset, std::uint64_t seed) {
  if (preset == "demo") return demo(seed);
  if (preset == "real_shapes") return real_shapes(seed);
  if (preset == "small") {
    return single(seed, "small", "Small Test Manga", 1, 20, 64 * 1024, image_format::png, 10, 1);
  }
  if (preset == "typical") {
    auto cat = single(seed, "typical", "Typical Test Manga", 60, 20, 300 * 1024, image_format::jpeg,
                      10, 5);
    for (std::size_t i = 0; i < cat.titles[0].chapters.size(); i += 3) {
      cat.titles[0].chapters[i].format = image_format::png;
    }
    return cat;
  }
  if (preset == "typical_mixed") {
    // typical's shape with a third of the pages GIF or WebP, which PDFs cannot take as served.
    auto cat = single(seed, "typical_mixed", "Typical Mixed Test Manga", 60, 20, 300 * 1024,
                      image_format::jpeg, 10, 5);
    for (std::size_t i = 0; i < cat.titles[0].chapters.size(); ++i) {
      auto& c = cat.titles[0].chapters[i];
      const image_format base = i % 3 == 0 ? image_format::png : image_format::jpeg;
      c.format = base;
      c.page_formats = {base, base, image_format::gif, base, base, image_format::webp};
    }
    return cat;
  }
  if (preset == "long") {
    return single(seed, "long", "Long Test Manga", 1000, 10, 50 * 1024, image_format::jpeg, 10, 90);
  }
  if (preset == "huge") {
    auto cat =
        single(seed, "huge", "Huge Test Manga", 5, 10, 8 * 1024 * 1024, image_format::png, 10, 1);
    for (auto& c : cat.titles[0].chapters) c.saver_page_size = 1024 * 1024;
    return cat;
  }
  throw std::invalid_argument("unknown catalogue preset: " + std::string(preset));
}

// ------------------------------------------------------------------------------------ store
struct store::slot {
  std::once_flag once[2];
  std::vector<page_file> files[2];
  std::map<std::string, std::size_t, std::less<>> by_name[2];
};

store::store(catalogue content) : content_(std::move(content)) {
  for (const auto& m : content_.titles) {
    by_manga_id_.emplace(lower(m.id), static_cast<std::size_t>(&m - content_.titles.data()));
    if (m.legacy_id)
      by_legacy_.emplace(*m.legacy_id, static_cast<std::size_t>(&m - content_.titles.data()));
    for (const auto& c : m.chapters) {
      const std::size_t index = chapters_.size();
      chapters_.push_back({&m, &c, index});
      by_chapter_id_.emplace(lower(c.id), index);
      if (!c.hash.empty()) by_hash_.emplace(c.hash, index);
      slots_.push_back(std::make_unique<slot>());
    }
  }
}

store::~store() = default;

const manga* store::find_manga(std::string_view id) const {
  const auto it = by_manga_id_.find(lower(id));
  return it == by_manga_id_.end() ? nullptr : &content_.titles[it->second];
}

const manga* store::find_manga_by_legacy(std::int64_t legacy_id) const {
  const auto it = by_legacy_.find(legacy_id);
  return it == by_legacy_.end() ? nullptr : &content_.titles[it->second];
}

std::optional<chapter_ref> store::find_chapter(std::string_view id) const {
  const auto it = by_chapter_id_.find(lower(id));
  if (it == by_chapter_id_.end()) return std::nullopt;
  return chapters_[it->second];
}

std::optional<chapter_ref> store::find_chapter_by_hash(std::string_view hash) const {
  const auto it = by_hash_.find(hash);
  if (it == by_hash_.end()) return std::nullopt;
  return chapters_[it->second];
}

image_format store::page_format(const chapter& c, quality q, std::size_t index) const {
  if (q == quality::data_saver) return c.saver_format;
  if (!c.page_formats.empty()) return c.page_formats[index % c.page_formats.size()];
  return c.format;
}

std::uint64_t store::page_seed(const chapter& c, quality q, std::size_t index) const {
  return mix(mix(content_.seed ^ fnv1a(c.id)) + (q == quality::data ? 0 : 0x5a5a5a5aULL) +
             index * 7919);
}

std::size_t store::page_target_size(const chapter& c, quality q, std::size_t index) const {
  std::size_t base = c.page_size;
  if (q == quality::data_saver)
    base = c.saver_page_size ? c.saver_page_size : std::max<std::size_t>(2000, c.page_size / 4);
  const double f = 0.9 + 0.2 * static_cast<double>(mix(page_seed(c, q, index)) % 1000) / 1000.0;
  return static_cast<std::size_t>(static_cast<double>(base) * f);
}

std::string store::page_bytes(const chapter_ref& ref, quality q, std::size_t index) const {
  const chapter& c = *ref.chap;
  if (index >= static_cast<std::size_t>(std::max(0, c.pages)))
    throw std::out_of_range("no such page");
  const image_format format = page_format(c, q, index);
  std::string bytes = generate_image(format, page_target_size(c, q, index), page_seed(c, q, index));
  if (format == image_format::gif && c.animated) bytes = animate_gif(bytes);
  if (format == image_format::jpeg && c.twelve_bit_jpeg) bytes = twelve_bit_jpeg(bytes);
  if (c.first_page_header_broken && q == quality::data && index == 0 &&
      format == image_format::png) {
    constexpr std::size_t ihdr_width_at = 16;  // after the signature, chunk length and type
    bytes.replace(ihdr_width_at, 4, 4, '\0');
  }
  // What some encoders and editors leave after the end of the image.
  if (q == quality::data) bytes.append(c.trailing_bytes, '\x5a');
  return bytes;
}

std::string store::page_bytes(std::string_view chapter_id, quality q, std::size_t index) const {
  const auto ref = find_chapter(chapter_id);
  if (!ref) throw std::out_of_range("no such chapter");
  return page_bytes(*ref, q, index);
}

void store::compute_pages(std::size_t index, quality q) const {
  const chapter_ref ref = chapters_[index];
  const chapter& c = *ref.chap;
  const int qi = q == quality::data ? 0 : 1;
  const std::size_t n = static_cast<std::size_t>(std::max(0, c.pages));
  std::vector<page_file> files(n);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < n; i = next++) {
      const std::string bytes = page_bytes(ref, q, i);
      page_file& f = files[i];
      f.sha256 = sha256_hex(bytes);
      f.size = bytes.size();
      f.format = page_format(c, q, i);
      const std::string digest = c.hash_mismatch ? sha256_hex(bytes + "#not-the-digest") : f.sha256;
      f.name = std::to_string(i + 1) + "-" + digest + "." + extension(f.format);
    }
  };
  std::size_t estimate = 0;
  for (std::size_t i = 0; i < n; ++i) estimate += page_target_size(c, q, i);
  const std::size_t threads =
      estimate > 8 * 1024 * 1024
          ? std::min<std::size_t>({n, 8, std::max(1U, std::thread::hardware_concurrency())})
          : 1;
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  slot& s = *slots_[index];
  for (std::size_t i = 0; i < n; ++i) s.by_name[qi].emplace(files[i].name, i);
  s.files[qi] = std::move(files);
}

const std::vector<page_file>& store::pages(const chapter_ref& ref, quality q) const {
  const int qi = q == quality::data ? 0 : 1;
  slot& s = *slots_.at(ref.index);
  std::call_once(s.once[qi], [&] { compute_pages(ref.index, q); });
  return s.files[qi];
}

std::optional<std::size_t> store::page_index(const chapter_ref& ref, quality q,
                                             std::string_view file_name) const {
  pages(ref, q);
  const int qi = q == quality::data ? 0 : 1;
  const slot& s = *slots_.at(ref.index);
  const auto it = s.by_name[qi].find(file_name);
  if (it == s.by_name[qi].end()) return std::nullopt;
  return it->second;
}

std::string store::cover_bytes(const manga& m) const {
  if (m.cover_file.empty()) return {};
  image_format format = image_format::jpeg;
  for (const image_format other : {image_format::png, image_format::gif, image_format::webp}) {
    if (m.cover_file.ends_with("." + extension(other))) format = other;
  }
  return generate_image(format, m.cover_size,
                        mix(content_.seed ^ fnv1a("cover:" + m.id + "/" + m.cover_file)));
}

void store::change_cover(std::string_view manga_id, std::string file_name) {
  const auto it = by_manga_id_.find(lower(manga_id));
  if (it == by_manga_id_.end()) throw std::out_of_range("no manga " + std::string{manga_id});
  content_.titles[it->second].cover_file = std::move(file_name);
}

std::size_t store::total_pages(const manga& m) const {
  std::size_t n = 0;
  for (const auto& c : m.chapters) n += static_cast<std::size_t>(std::max(0, c.pages));
  return n;
}

}  // namespace fake_service
