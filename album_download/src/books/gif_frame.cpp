#include "books/gif_frame.hpp"

#include <cstddef>
#include <utility>
#include <vector>

namespace comicfetch::books {
namespace {

constexpr std::size_t signature_size = 6;  // "GIF87a" or "GIF89a"
constexpr std::uint8_t extension_introducer = 0x21;
constexpr std::uint8_t image_separator = 0x2C;
constexpr std::uint8_t graphic_control_label = 0xF9;
constexpr std::uint8_t has_colour_table = 0x80;
constexpr std::uint8_t interlaced = 0x40;
constexpr std::uint8_t colour_table_bits = 0x07;  // the table holds 2^(n+1) colours
constexpr std::uint8_t has_transparent_index = 0x01;
// Both LZW dialects stop at 12-bit codes: a table of 4,096 entries.
constexpr int largest_code_bits = 12;
constexpr unsigned table_size = 1U << largest_code_bits;
// PDF's LZW always codes bytes: 256 literals, then its clear and end codes, 9 bits to begin.
constexpr unsigned pdf_clear = 256;
constexpr unsigned pdf_end = 257;
constexpr unsigned pdf_first_free = 258;
constexpr int pdf_first_bits = 9;
// The GIF format's range of LZW minimum code sizes (bits a literal takes); 8 codes bytes.
constexpr int smallest_literal_bits = 2;
constexpr int largest_literal_bits = 8;

// Reads a GIF's bytes in order; any read past the end marks it short instead of throwing.
class cursor {
 public:
  explicit cursor(std::string_view bytes) : bytes_(bytes) {}
  bool short_read() const { return short_; }
  bool at_end() const { return at_ >= bytes_.size(); }
  std::uint8_t byte() {
    if (at_ >= bytes_.size()) {
      short_ = true;
      return 0;
    }
    return static_cast<std::uint8_t>(bytes_[at_++]);
  }
  std::uint16_t le16() {
    const std::uint16_t low = byte();
    return static_cast<std::uint16_t>(low | byte() << 8);
  }
  std::string_view take(std::size_t size) {
    if (bytes_.size() - at_ < size) {
      short_ = true;
      at_ = bytes_.size();
      return {};
    }
    const std::string_view part = bytes_.substr(at_, size);
    at_ += size;
    return part;
  }
  // A chain of sub-blocks (a size byte, that many bytes; a zero size ends it), appended to `into`
  // when given.
  void sub_blocks(std::string* into) {
    for (std::uint8_t size = byte(); size != 0 && !short_; size = byte()) {
      const std::string_view block = take(size);
      if (into != nullptr) into->append(block);
    }
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
  bool short_ = false;
};

// GIF packs codes from each byte's low bits up. Bytes are taken seven at a time, so most codes
// are cut from bits already held.
class lsb_codes {
 public:
  explicit lsb_codes(std::string_view data) : data_(data) {}
  // False at the data's end.
  bool next(int bits, unsigned& code) {
    if (held_ < bits) {
      constexpr int room = 64 - 8;  // bits held before a byte no longer fits
      while (held_ <= room && at_ < data_.size()) {
        value_ |= std::uint64_t{static_cast<std::uint8_t>(data_[at_++])} << held_;
        held_ += 8;
      }
      if (held_ < bits) return false;
    }
    code = static_cast<unsigned>(value_ & ((1U << bits) - 1U));
    value_ >>= bits;
    held_ -= bits;
    return true;
  }

 private:
  std::string_view data_;
  std::size_t at_ = 0;
  std::uint64_t value_ = 0;
  int held_ = 0;
};

// PDF packs codes from each byte's high bits down; they leave four bytes at a time.
class msb_codes {
 public:
  explicit msb_codes(std::size_t expected) { out_.reserve(expected); }
  void put(unsigned code, int bits) {
    value_ = value_ << bits | code;
    held_ += bits;
    if (held_ >= 32) {
      held_ -= 32;
      const auto word = static_cast<std::uint32_t>(value_ >> held_);
      const char bytes[] = {static_cast<char>(word >> 24), static_cast<char>(word >> 16),
                            static_cast<char>(word >> 8), static_cast<char>(word)};
      out_.append(bytes, sizeof bytes);
      value_ &= (std::uint64_t{1} << held_) - 1U;
    }
  }
  std::string finish() {
    while (held_ >= 8) {
      held_ -= 8;
      out_.push_back(static_cast<char>(value_ >> held_ & 0xFFU));
    }
    if (held_ > 0) out_.push_back(static_cast<char>(value_ << (8 - held_) & 0xFFU));
    held_ = 0;
    return std::move(out_);
  }

 private:
  std::string out_;
  std::uint64_t value_ = 0;  // fewer than 32 bits between calls
  int held_ = 0;
};

// The frame's GIF codes as PDF codes: the same table built in the same order, so a code means the
// same string to both readers; only the numbering (PDF's literals are always bytes) and the packing
// differ. Walks the table as a decoder would, counting the pixels each code stands for, so data a
// decoder would stop on (a code not yet in the table, too few or too many pixels) is refused.
std::optional<std::string> repack_codes(std::string_view data, int literal_bits, unsigned colours,
                                        std::uint64_t pixels) {
  const unsigned clear = 1U << literal_bits;
  const unsigned end = clear + 1;
  const unsigned shift = pdf_first_free - (clear + 2);  // a table entry's PDF code less its GIF one
  std::vector<std::uint32_t> length(table_size, 1);     // pixels each code stands for
  lsb_codes in(data);
  msb_codes out(data.size() + data.size() / 8 + 16);
  int bits = literal_bits + 1;
  int pdf_bits = pdf_first_bits;
  unsigned next = clear + 2;
  constexpr unsigned no_code = table_size;  // no code read since the last clear
  unsigned previous = no_code;
  std::uint64_t made = 0;
  out.put(pdf_clear, pdf_bits);
  for (unsigned code = 0;;) {
    // Decoders end at the data's end without the end code too.
    if (!in.next(bits, code) || code == end) break;
    if (code == clear) {
      out.put(pdf_clear, pdf_bits);
      bits = literal_bits + 1;
      pdf_bits = pdf_first_bits;
      next = clear + 2;
      previous = no_code;
      continue;
    }
    if (code < clear && code >= colours) return std::nullopt;  // past the colour table
    if (previous == no_code) {
      if (code > clear) return std::nullopt;  // a table code before any entry
      out.put(code, pdf_bits);
      ++made;
      previous = code;
      continue;
    }
    // A GIF decoder keeps a full table until a clear; a PDF reader's behaviour then is its own.
    if (next + shift == table_size) return std::nullopt;
    if (code > next) return std::nullopt;
    out.put(code < clear ? code : code + shift, pdf_bits);
    length[next] = length[previous] + 1;
    made += length[code];  // for the code being defined now too: length[next] is set above
    if (made > pixels) return std::nullopt;
    ++next;
    // Both widen once the next entry needs another bit (GIF's rule, PDF's with EarlyChange 0).
    if (next == 1U << bits && bits < largest_code_bits) ++bits;
    if (next + shift == 1U << pdf_bits && pdf_bits < largest_code_bits) ++pdf_bits;
    previous = code;
  }
  if (made != pixels) return std::nullopt;
  out.put(pdf_end, pdf_bits);
  return out.finish();
}

}  // namespace

std::optional<gif_lzw_frame> repack_gif(std::string_view bytes) {
  cursor in(bytes);
  const std::string_view signature = in.take(signature_size);
  if (signature != "GIF87a" && signature != "GIF89a") return std::nullopt;
  gif_lzw_frame frame;
  const std::uint16_t screen_width = in.le16();
  const std::uint16_t screen_height = in.le16();
  const std::uint8_t screen_flags = in.byte();
  in.byte();  // background colour
  in.byte();  // pixel aspect ratio
  std::string_view global_table;
  if (screen_flags & has_colour_table) {
    global_table = in.take(3U << ((screen_flags & colour_table_bits) + 1));
  }
  std::optional<std::uint8_t> transparent;
  for (;;) {
    const std::uint8_t block = in.byte();
    if (in.short_read()) return std::nullopt;
    if (block == extension_introducer) {
      const std::uint8_t label = in.byte();
      if (label == graphic_control_label) {
        // Its first sub-block: flags, delay (2 bytes), transparent index; it rules the next frame.
        std::string control;
        in.sub_blocks(&control);
        transparent.reset();
        if (control.size() >= 4 && (control[0] & has_transparent_index)) {
          transparent = static_cast<std::uint8_t>(control[3]);
        }
      } else {
        in.sub_blocks(nullptr);
      }
      continue;
    }
    if (block != image_separator) return std::nullopt;  // the trailer, or damage: no frame
    break;
  }
  const std::uint16_t left = in.le16();
  const std::uint16_t top = in.le16();
  frame.width = in.le16();
  frame.height = in.le16();
  const std::uint8_t frame_flags = in.byte();
  std::string_view table = global_table;
  if (frame_flags & has_colour_table) {
    table = in.take(3U << ((frame_flags & colour_table_bits) + 1));
  }
  const int literal_bits = in.byte();
  std::string data;
  in.sub_blocks(&data);
  if (in.short_read() || table.empty() || (frame_flags & interlaced) != 0 || left != 0 ||
      top != 0 || frame.width != screen_width || frame.height != screen_height ||
      frame.width == 0 || frame.height == 0 || literal_bits < smallest_literal_bits ||
      literal_bits > largest_literal_bits) {
    return std::nullopt;
  }
  const auto colours = static_cast<unsigned>(table.size() / 3);
  auto codes = repack_codes(data, literal_bits, colours,
                            std::uint64_t{frame.width} * std::uint64_t{frame.height});
  if (!codes) return std::nullopt;
  frame.codes = std::move(*codes);
  frame.palette.assign(table);
  if (transparent && *transparent < colours) frame.transparent = transparent;
  // Another frame after this one makes an animation; anything else ends the look.
  while (!in.at_end() && !in.short_read()) {
    const std::uint8_t block = in.byte();
    if (block == image_separator) {
      frame.animated = true;
      break;
    }
    if (block != extension_introducer) break;
    in.byte();
    in.sub_blocks(nullptr);
  }
  return frame;
}

}  // namespace comicfetch::books
