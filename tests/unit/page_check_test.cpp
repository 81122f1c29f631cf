#include "storage/page_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/page_sink.hpp"
#include "storage/sha256.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace comicfetch::storage;
using namespace std::string_literals;

// Low byte first, as RIFF stores its sizes: 30 becomes 1E 00 00 00. The braces list four chars, so
// zero bytes are kept as data instead of ending the string.
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
          static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
}

// Whole images in the shape of each format: the check reads only the start and the end, so the
// middle need not decode.
const std::string png = "\x89PNG\r\n\x1A\n"s + "\0\0\0\x0DIHDR"s + std::string(17, '\x01') +
                        "\0\0\0\x05IDAT"s + "abcde1234" + "\0\0\0\0IEND\xAE\x42\x60\x82"s;
// The s suffix keeps the NUL bytes inside the header; a plain literal would end at the first one.
// The closing FF D9 holds no NUL and needs none.
const std::string jpeg = "\xFF\xD8\xFF\xE0\0\x10JFIF\0"s + std::string(200, '\x55') + "\xFF\xD9";
const std::string gif = "GIF89a" + std::string(40, '\x02') + "\x3B";
const std::string gif87 = "GIF87a" + std::string(40, '\x02') + "\x3B";
// The RIFF size counts what follows the first 8 bytes: 8 + 4 + 30 = 42 here, for a file of 50
// bytes. The truncated and extra-byte cases miss that length by one either way.
const std::string webp_body = "WEBPVP8L" + le32(30) + std::string(30, '\x03');
const std::string webp = "RIFF" + le32(static_cast<std::uint32_t>(webp_body.size())) + webp_body;

// What the pipeline passes: the first and the last 16 bytes and the length.
std::optional<std::string> check(const std::string& bytes) {
  const std::string_view all = bytes;
  // For input under 16 bytes head and tail are the same whole string. Without the minimum, the
  // subtraction below would wrap and substr would throw; with empty input n is 0 and both views
  // are empty.
  const std::size_t n = std::min<std::size_t>(16, all.size());
  return check_image(all.substr(0, n), all.substr(all.size() - n), all.size());
}

struct page_case {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  std::string bytes;
  std::string reason_part;  // "" when the page is whole
};

// GoogleTest finds this through the namespace of page_case, so it must stay beside the type;
// failures then print the name instead of raw bytes.
void PrintTo(const page_case& c, std::ostream* os) { *os << c.name; }

class page : public testing::TestWithParam<page_case> {};

TEST_P(page, is_judged) {
  const page_case& c = GetParam();
  const std::optional<std::string> reason = check(c.bytes);
  if (c.reason_part.empty()) {
    EXPECT_EQ(reason, std::nullopt);
  } else {
    // ASSERT leaves the test here, since the next line dereferences the reason.
    ASSERT_TRUE(reason.has_value()) << "accepted";
    EXPECT_NE(reason->find(c.reason_part), std::string::npos) << *reason;
  }
}

// Needs bytes <= s.size(): a larger count wraps and gives the string back uncut.
std::string cut(const std::string& s, std::size_t bytes) { return s.substr(0, s.size() - bytes); }

// Several cases change one thing only. The bad CRC swaps the last byte and keeps the length; the
// missing header chunk replaces just the type at bytes 12 to 15; the WAVE file has a correct RIFF
// size but the wrong form. Zero bytes after a JPEG's end are accepted, while a single 01 is not.
// The quoted html start is exactly the 16 bytes of the head.
INSTANTIATE_TEST_SUITE_P(
    images, page,
    testing::Values(page_case{"png", png, ""}, page_case{"jpeg", jpeg, ""},
                    page_case{"jpeg_zero_padded", jpeg + std::string(8, '\0'), ""},
                    page_case{"gif89", gif, ""}, page_case{"gif87", gif87, ""},
                    page_case{"webp", webp, ""},
                    page_case{"png_truncated", cut(png, 1), "truncated PNG"},
                    page_case{"png_cut_mid_body", cut(png, 20), "truncated PNG"},
                    page_case{"png_signature_only", png.substr(0, 8), "truncated PNG"},
                    page_case{"png_bad_crc", cut(png, 1) + "\x83", "truncated PNG"},
                    page_case{"png_no_header_chunk",
                              png.substr(0, 8) + "\0\0\0\x0DJUNK"s + png.substr(16), "IHDR"},
                    page_case{"jpeg_truncated", cut(jpeg, 1), "truncated JPEG"},
                    page_case{"jpeg_junk_after_end", jpeg + "\x01", "truncated JPEG"},
                    page_case{"jpeg_only_start", jpeg.substr(0, 3), "truncated JPEG"},
                    page_case{"gif_truncated", cut(gif, 1), "truncated GIF"},
                    page_case{"webp_truncated", cut(webp, 1), "truncated WebP"},
                    page_case{"webp_extra_bytes", webp + "x", "WebP with extra bytes"},
                    page_case{"html", "<html><head><title>502 Bad Gateway</title></head></html>",
                              "not an image (starts with \"<html><head><tit\")"},
                    page_case{"doctype", "\n<!DOCTYPE html>\n<html>", "not an image"},
                    page_case{"json_error", R"({"result":"error","errors":[]})", "not an image"},
                    page_case{"binary_junk", "\0\x01\x02\xff"s,
                              "starts with \"\\x00\\x01\\x02\\xff\""},
                    page_case{"riff_not_webp", "RIFF" + le32(8) + "WAVEfmt ", "not an image"},
                    page_case{"empty", "", "empty"}),
    [](const testing::TestParamInfo<page_case>& info) { return info.param.name; });

// The unknown cases stop just short of a signature: 7 of PNG's 8 bytes, a RIFF header before its
// form type, 2 bytes of a JPEG.
TEST(detect_image, from_the_first_bytes) {
  const std::vector<std::pair<std::string, image_kind>> cases = {
      {png.substr(0, 16), image_kind::png},
      {jpeg.substr(0, 16), image_kind::jpeg},
      {gif.substr(0, 16), image_kind::gif},
      {webp.substr(0, 16), image_kind::webp},
      {png.substr(0, 7), image_kind::unknown},
      {"RIFF" + le32(8), image_kind::unknown},
      {"\xFF\xD8", image_kind::unknown},
      {"GIF90a", image_kind::unknown},
      {"", image_kind::unknown}};
  for (const auto& [head, kind] : cases) EXPECT_EQ(detect_image(head), kind);
}

TEST(has_end_marker, kind_must_match_the_bytes) {
  // Take the view first, then substr: substr on the string itself would return a temporary and
  // leave png_tail dangling.
  const std::string_view png_tail = std::string_view(png).substr(png.size() - 16);
  EXPECT_TRUE(has_end_marker(image_kind::png, png.substr(0, 16), png_tail, png.size()));
  EXPECT_FALSE(has_end_marker(image_kind::jpeg, png.substr(0, 16), png_tail, png.size()));
  EXPECT_FALSE(has_end_marker(image_kind::unknown, png.substr(0, 16), png_tail, png.size()));
  // A WebP head too short to carry its size cannot be judged whole.
  EXPECT_FALSE(has_end_marker(image_kind::webp, webp.substr(0, 8), "", webp.size()));
}

}  // namespace

// A digest in the name that matches is the strongest proof; without one the image checks decide.
TEST(judge_page, a_matching_digest_outweighs_bytes_after_the_end_marker) {
  using comicfetch::http::body_verdict;
  // The added text is 15 bytes, so the 16-byte tail holds only the D9 of the end marker.
  const std::string padded = jpeg + "editor was here";
  const std::string_view all = padded;
  const auto judge = [&](std::string_view digest, std::string_view named) {
    return judge_page(all.substr(0, 16), all.substr(all.size() - 16), all.size(), digest, named)
        .verdict;
  };
  // Not the real hash of the bytes: judge_page takes the computed digest as given and compares it
  // with the named one.
  const std::string digest(64, 'a');
  EXPECT_EQ(judge(digest, digest), body_verdict::good);
  EXPECT_EQ(judge(digest, ""), body_verdict::damaged);                    // no digest to trust
  // Without its end marker the page is damaged, not a mismatch; digest_mismatch is the verdict for
  // an image that looks whole, as below.
  EXPECT_EQ(judge(digest, std::string(64, 'b')), body_verdict::damaged);  // and it differs
  const std::string_view whole = jpeg;
  const auto whole_verdict = [&](std::string_view named) {
    return judge_page(whole.substr(0, 16), whole.substr(whole.size() - 16), whole.size(), digest,
                      named)
        .verdict;
  };
  EXPECT_EQ(whole_verdict(""), body_verdict::good);
  EXPECT_EQ(whole_verdict(std::string(64, 'b')), body_verdict::digest_mismatch);
  // Matching digests do not rescue an empty page.
  EXPECT_EQ(judge_page("", "", 0, digest, digest).verdict, body_verdict::damaged);  // empty
}

// The check reads a received page back in chunks: its digest and edges must be those of the whole
// file whatever the chunk boundaries, or good pages would fail and torn ones pass.
TEST(examine_page_file, gives_the_digest_and_edges_of_the_whole_file) {
  test_support::temp_dir dir;
  constexpr std::size_t chunk = 256 * 1024;
  // The sizes sit around the 16-byte edges and the 256 KiB boundaries. At 17 head and tail first
  // differ; at chunk + 5 the tail takes 11 bytes from before the boundary and 5 after; at 2 *
  // chunk + 16 it begins right on one.
  for (const std::size_t size : {std::size_t{1}, std::size_t{16}, std::size_t{17}, chunk - 3, chunk,
                                 chunk + 5, 2 * chunk + 16}) {
    std::string bytes(size, '\0');
    // The pattern repeats every 251 bytes, which does not divide the chunk size, so a chunk
    // repeated, dropped or swapped changes the content. For size 17 it starts 17, 155, 42.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + size) % 251);
    const auto path = dir.path() / ("page-" + std::to_string(size));
    test_support::write_file(path, bytes);
    const auto facts = comicfetch::storage::examine_page_file(path, false);
    EXPECT_EQ(facts.size, size);
    EXPECT_EQ(facts.digest, comicfetch::storage::sha256_hex(bytes)) << size;
    EXPECT_EQ(facts.head, comicfetch::storage::head_of(bytes)) << size;
    EXPECT_EQ(facts.tail, comicfetch::storage::tail_of(bytes)) << size;
  }
  // A link where a page should be is not followed: another file never counts as the page.
  std::filesystem::create_symlink(dir.path() / "page-16", dir.path() / "link");
  // The link's target was written by the loop above and is a valid file, so the throw comes from
  // the link itself.
  EXPECT_THROW(comicfetch::storage::examine_page_file(dir.path() / "link", false),
               comicfetch::error);
}

// A page's bytes are gathered into few writes: whatever the pieces the network hands over, the file
// holds exactly the body once finish() returns, and a body started again (a redirect or a retry)
// leaves nothing of the first one.
TEST(page_sink, the_file_holds_exactly_the_last_body_whatever_its_pieces) {
  struct sink_case {
    const char* name;
    std::vector<std::size_t> first;  // pieces of a body that is started again; empty: none
    std::vector<std::size_t> pieces;
  };
  const std::size_t batch = write_batch_bytes;
  const std::vector<std::size_t> a_typical_page(20, 16384);  // 320 KB: held, grown
  const std::vector<std::size_t> past_the_bound(66, 16384);  // grown, then to its file
  const sink_case grown_then_restarted{"started_again_after_a_grown_body", a_typical_page, {300}};
  const std::vector<sink_case> cases = {
      {"under_one_batch", {}, {16384, 16384, 5000}},
      {"crossing_batches", {}, {16384, 16384, 16384, 16384, 16384, 100}},
      {"a_piece_larger_than_a_batch", {}, {10, batch + 7, 3}},
      {"exactly_one_batch", {}, {batch}},
      {"started_again_after_a_longer_body", {batch, 900}, {300}},
      {"started_again_after_a_held_body", {700}, {16384, 16384}},
      {"a_typical_page", {}, a_typical_page},
      {"past_the_largest_page_held", {}, past_the_bound},
      grown_then_restarted,
  };
  test_support::temp_dir dir;
  comicfetch::downloader hooks;
  // Pages held whole until their check, and pages written on the loop (no room to hold them).
  for (const std::size_t cap : {held_pages_cap, std::size_t{0}})
    for (const sink_case& c : cases) {
      const auto final_path = dir.path() / (std::string(c.name) + std::to_string(cap) + ".png");
      const auto budget = std::make_shared<held_pages>(cap, cap == 0 ? 0 : grown_rooms_cap);
      page_sink sink(final_path, hooks, budget);
      auto feed = [&sink](const std::vector<std::size_t>& pieces, char seed) {
        std::string body;
        for (const std::size_t size : pieces) {
          std::string piece(size, '\0');
          for (std::size_t i = 0; i < size; ++i) {
            piece[i] = static_cast<char>((body.size() + i) * 31 + seed);
          }
          EXPECT_TRUE(sink.write(piece.data(), piece.size()));
          body += piece;
        }
        return body;
      };
      if (!c.first.empty()) {
        feed(c.first, 'x');
        sink.reset();
      }
      const std::string body = feed(c.pieces, 'y');
      ASSERT_TRUE(sink.finish()) << c.name;
      EXPECT_EQ(sink.size(), body.size()) << c.name;
      EXPECT_EQ(sink.examine(false).digest, sha256_hex(body)) << c.name;
      EXPECT_EQ(test_support::read_file(sink.part_path()), body) << c.name;
      sink.commit();
      EXPECT_EQ(test_support::read_file(final_path), body) << c.name;
      EXPECT_FALSE(std::filesystem::exists(final_path.string() + ".part")) << c.name;
      EXPECT_EQ(budget->held(), 0u) << c.name << ": room not given back";
    }
}

namespace {

using comicfetch::http::body_verdict;

enum class landing { held_whole, written_on_the_loop };

// A sink fed `body` in the network's pieces and finished, held whole or not as `how` asks.
std::unique_ptr<page_sink> received(const std::filesystem::path& final_path,
                                    const std::string& body, landing how,
                                    comicfetch::downloader& hooks) {
  auto sink = std::make_unique<page_sink>(
      final_path, hooks,
      how == landing::held_whole ? std::make_shared<held_pages>(held_pages_cap, grown_rooms_cap)
                                 : std::make_shared<held_pages>(0, 0));
  constexpr std::size_t piece = 16384;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string_view part = std::string_view(body).substr(at, piece);
    EXPECT_TRUE(sink->write(part.data(), part.size()));
  }
  EXPECT_TRUE(sink->finish());
  EXPECT_EQ(sink->held_whole(), how == landing::held_whole);
  return sink;
}

}  // namespace

// A page held whole is judged from memory, one written on the loop is read back: both must give
// the same digest, edges and verdict, those of the bytes received, or the path a page took would
// decide whether it is saved. A page held whole has no file until its check writes it.
TEST(page_sink, a_page_held_whole_is_judged_as_one_read_back) {
  struct body_case {
    const char* name;
    std::string bytes;
    body_verdict verdict;
  };
  const std::vector<body_case> cases = {
      {"png", png, body_verdict::good},
      {"jpeg_padded", jpeg + std::string(5, '\0'), body_verdict::good},
      {"truncated_png", png.substr(0, png.size() - 3), body_verdict::damaged},
      {"error_page", "<html>503 Service Unavailable</html>", body_verdict::damaged},
      {"fifteen_bytes", png.substr(0, 15), body_verdict::damaged},
      {"a_full_batch", gif.substr(0, 6) + std::string(write_batch_bytes - 7, '\x02') + "\x3B",
       body_verdict::good},
      {"a_typical_page", gif.substr(0, 6) + std::string(300 * 1000, '\x02') + "\x3B",
       body_verdict::good},
  };
  test_support::temp_dir dir;
  comicfetch::downloader hooks;
  for (const body_case& c : cases) {
    std::optional<page_facts> first;
    for (const landing how : {landing::held_whole, landing::written_on_the_loop}) {
      const auto final_path =
          dir.path() / (std::string(c.name) + (how == landing::held_whole ? "-held" : "-loop"));
      const auto sink = received(final_path, c.bytes, how, hooks);
      const auto part = std::filesystem::path(final_path.string() + ".part");
      EXPECT_EQ(std::filesystem::exists(part), how == landing::written_on_the_loop) << c.name;
      const page_facts facts = sink->examine(false);
      EXPECT_EQ(facts.size, c.bytes.size()) << c.name;
      EXPECT_EQ(facts.digest, sha256_hex(c.bytes)) << c.name;
      EXPECT_EQ(facts.head, head_of(c.bytes)) << c.name;
      EXPECT_EQ(facts.tail, tail_of(c.bytes)) << c.name;
      EXPECT_EQ(judge_page(facts.head, facts.tail, facts.size, facts.digest, "").verdict, c.verdict)
          << c.name;
      EXPECT_EQ(test_support::read_file(part), c.bytes) << c.name;
      if (first) {
        EXPECT_EQ(facts.digest, first->digest) << c.name;
        EXPECT_EQ(facts.head, first->head) << c.name;
        EXPECT_EQ(facts.tail, first->tail) << c.name;
      }
      first = facts;
    }
  }
}

// A page neither committed nor discarded, or discarded after its verdict, leaves no part file on
// either path, whoever made the file (the loop or the check thread); the room held whole pages
// keep is given back each time, or pages would be written on the loop from then on.
TEST(page_sink, a_page_let_go_leaves_no_part_file_and_gives_its_room_back) {
  enum class ending { cancelled, restarted, dropped_before_its_check, discarded_after_its_check };
  test_support::temp_dir dir;
  comicfetch::downloader hooks;
  const auto budget = std::make_shared<held_pages>(held_pages_cap, grown_rooms_cap);
  int n = 0;
  for (const ending end : {ending::cancelled, ending::restarted, ending::dropped_before_its_check,
                           ending::discarded_after_its_check}) {
    for (const std::string& body :
         {png, std::string(2 * write_batch_bytes, 'z'), std::string(largest_held_page + 1, 'z')}) {
      const auto final_path = dir.path() / (std::to_string(++n) + ".png");
      {
        page_sink sink(final_path, hooks, budget);
        EXPECT_TRUE(sink.write(body.data(), body.size()));
        if (end == ending::restarted) sink.reset();
        if (end != ending::cancelled && end != ending::restarted) {
          ASSERT_TRUE(sink.finish());
          EXPECT_EQ(sink.held_whole(), body.size() <= largest_held_page) << n;
        }
        if (end == ending::discarded_after_its_check) {
          sink.examine(true);
          EXPECT_TRUE(std::filesystem::exists(final_path.string() + ".part")) << n;
          sink.discard();
        }
      }
      EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "case " << n << " left a file";
      EXPECT_EQ(budget->held(), 0u) << n;
    }
  }
}

// Whole pages are held only up to the cap: past it a page is written on the loop, as before, and
// the room a page gives back is there for the next.
TEST(page_sink, pages_past_the_cap_are_written_on_the_loop) {
  test_support::temp_dir dir;
  comicfetch::downloader hooks;
  const auto budget = std::make_shared<held_pages>(write_batch_bytes, 0);  // one page's room
  const auto feed = [&](const char* name) {
    auto sink = std::make_unique<page_sink>(dir.path() / name, hooks, budget);
    EXPECT_TRUE(sink->write(png.data(), png.size()));
    EXPECT_TRUE(sink->finish());
    return sink;
  };
  auto first = feed("001.png");
  auto second = feed("002.png");
  EXPECT_TRUE(first->held_whole());
  EXPECT_FALSE(second->held_whole());
  EXPECT_EQ(test_support::read_file(second->part_path()), png);
  first->commit();  // committed straight from memory, its room back
  EXPECT_EQ(test_support::read_file(dir.path() / "001.png"), png);
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_TRUE(feed("003.png")->held_whole());
}
