// Cheap, valid, deterministic images of a requested size.
//
// Every generator spends its time on memcpy-speed work (pseudo-random bytes, pre-encoded blocks),
// so that an 8 MB page takes a few milliseconds, yet the result decodes with ordinary decoders:
// - PNG: 8-bit RGB, one IDAT holding a zlib stream of stored (uncompressed) deflate blocks.
// - JPEG: baseline, grayscale, one DC and one small AC Huffman table; the scan is a sequence of
//   blocks picked from a table of pre-encoded, byte-aligned blocks (so no bit shuffling per page).
// - GIF: GIF89a with a 256-colour table; LZW data made of literal 9-bit codes and a clear code
//   every 250 literals (the classic "uncompressed GIF"), in 255-byte sub-blocks.
// - WebP: lossless VP8L with "simple" prefix codes of two symbols for green, red and blue (one bit
//   each) and one symbol for alpha, so any bit string is valid pixel data.
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "catalogue.hpp"

namespace fake_service {

namespace {

struct splitmix {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

void fill_random(splitmix& rng, unsigned char* out, std::size_t n) {
  while (n >= 8) {
    const std::uint64_t v = rng.next();
    std::memcpy(out, &v, 8);
    out += 8;
    n -= 8;
  }
  if (n > 0) {
    const std::uint64_t v = rng.next();
    std::memcpy(out, &v, n);
  }
}

void put_be32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xff));
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}
void put_be16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}
void put_le16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put_le32(std::string& out, std::uint32_t v) {
  put_le16(out, v & 0xffff);
  put_le16(out, (v >> 16) & 0xffff);
}

std::size_t clamp_size(double v, std::size_t lo, std::size_t hi) {
  if (!(v > static_cast<double>(lo))) return lo;
  if (v > static_cast<double>(hi)) return hi;
  return static_cast<std::size_t>(v);
}

// ---------------------------------------------------------------- PNG
std::string make_png(std::size_t target, std::uint64_t seed) {
  splitmix rng{seed};
  const std::size_t budget = target > 400 ? target - 100 : 300;
  const std::size_t width =
      clamp_size(std::sqrt(static_cast<double>(budget) / 3.0 * 0.72), 4, 1600);
  const std::size_t row = 1 + 3 * width;
  const std::size_t height = std::max<std::size_t>(
      1, static_cast<std::size_t>(static_cast<double>(budget) /
                                  (static_cast<double>(row) * (1.0 + 5.0 / 65535.0))));
  const std::size_t raw_len = row * height;
  const std::size_t blocks = (raw_len + 65534) / 65535;
  const std::size_t zlen = 2 + raw_len + 5 * blocks + 4;
  if (zlen > 0x7fffffffU) throw std::length_error("png too large");

  // One allocation of the final size, written in place (page faults cost more than the work).
  std::string out;
  out.reserve(8 + 25 + 12 + zlen + 12);
  out.append("\x89PNG\r\n\x1a\n", 8);
  auto chunk = [&out](const char* type, const std::string& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.append(type, 4);
    out.append(data);
    const auto crc =
        crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const unsigned char*>(out.data() + start),
                out.size() - start);
    put_be32(out, static_cast<std::uint32_t>(crc));
  };
  std::string ihdr;
  put_be32(ihdr, static_cast<std::uint32_t>(width));
  put_be32(ihdr, static_cast<std::uint32_t>(height));
  ihdr.append("\x08\x02\x00\x00\x00", 5);  // 8-bit, RGB, deflate, adaptive filter, no interlace
  chunk("IHDR", ihdr);

  put_be32(out, static_cast<std::uint32_t>(zlen));
  const std::size_t idat_start = out.size();
  out.append("IDAT", 4);
  out.push_back('\x78');  // zlib header: deflate, 32K window, no dictionary
  out.push_back('\x01');
  auto adler = static_cast<std::uint32_t>(adler32_z(0, nullptr, 0));
  for (std::size_t done = 0; done < raw_len;) {
    const std::size_t n = std::min<std::size_t>(65535, raw_len - done);
    out.push_back(done + n >= raw_len ? '\x01' : '\x00');  // stored block, final or not
    put_le16(out, static_cast<unsigned>(n));
    put_le16(out, static_cast<unsigned>(~n & 0xffff));
    const std::size_t at = out.size();
    out.resize(at + n);
    auto* p = reinterpret_cast<unsigned char*>(out.data() + at);
    fill_random(rng, p, n);
    // Each scanline starts with its filter type: 0 (none).
    for (std::size_t r = (done + row - 1) / row * row; r < done + n; r += row) p[r - done] = 0;
    adler = static_cast<std::uint32_t>(adler32_z(adler, p, n));
    done += n;
  }
  put_be32(out, adler);
  const auto crc = crc32_z(crc32_z(0, nullptr, 0),
                           reinterpret_cast<const unsigned char*>(out.data() + idat_start),
                           out.size() - idat_start);
  put_be32(out, static_cast<std::uint32_t>(crc));
  chunk("IEND", std::string());
  return out;
}

// ---------------------------------------------------------------- JPEG
struct msb_writer {
  std::string bytes;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t total_bits = 0;
  void put(std::uint32_t code, int len) {
    for (int i = len - 1; i >= 0; --i) {
      acc = (acc << 1) | ((code >> i) & 1U);
      ++total_bits;
      if (++bits == 8) {
        bytes.push_back(static_cast<char>(acc & 0xff));
        acc = 0;
        bits = 0;
      }
    }
  }
};

struct jpeg_blocks {
  std::vector<std::string> blocks;  // 256 byte-aligned, byte-stuffed encodings of one 8x8 block
  double average = 0;
};

const jpeg_blocks& jpeg_block_table() {
  static const jpeg_blocks table = [] {
    jpeg_blocks t;
    splitmix rng{0x4a504547ULL};
    // AC table (see make_jpeg): symbol (run 0, size s) for s = 1..5, and EOB.
    const std::array<std::pair<std::uint32_t, int>, 6> ac = {
        {{0b1101, 4}, {0b00, 2}, {0b01, 2}, {0b100, 3}, {0b101, 3}, {0b1100, 4}}};
    std::size_t sum = 0;
    for (int b = 0; b < 256; ++b) {
      msb_writer w;
      w.put(0b00, 2);                                        // DC difference category 0
      const int n = 20 + static_cast<int>(rng.next() % 36);  // AC coefficients before padding
      for (int i = 0; i < n; ++i) {
        const int s = 1 + static_cast<int>(rng.next() % 5);
        w.put(ac[static_cast<std::size_t>(s)].first, ac[static_cast<std::size_t>(s)].second);
        w.put(static_cast<std::uint32_t>(rng.next()) & ((1U << s) - 1U), s);
      }
      // Pad with (0,1) coefficients (3 bits each) until the block plus EOB ends on a byte.
      int k = 0;
      while ((w.total_bits + 3 * static_cast<std::size_t>(k) + 4) % 8 != 0) ++k;
      for (int i = 0; i < k; ++i) {
        w.put(ac[1].first, ac[1].second);
        w.put(static_cast<std::uint32_t>(rng.next() & 1U), 1);
      }
      w.put(ac[0].first, ac[0].second);  // EOB
      std::string stuffed;
      for (char c : w.bytes) {
        stuffed.push_back(c);
        if (static_cast<unsigned char>(c) == 0xff) stuffed.push_back('\0');
      }
      sum += stuffed.size();
      t.blocks.push_back(std::move(stuffed));
    }
    t.average = static_cast<double>(sum) / 256.0;
    return t;
  }();
  return table;
}

std::string make_jpeg(std::size_t target, std::uint64_t seed) {
  splitmix rng{seed};
  const auto& table = jpeg_block_table();
  const std::size_t header = 200;
  const double n =
      std::max(1.0, (static_cast<double>(target > header ? target - header : 1)) / table.average);
  const std::size_t wb = clamp_size(std::sqrt(n * 0.72), 1, 4000);
  const std::size_t hb =
      std::min<std::size_t>(8000, std::max<std::size_t>(1, static_cast<std::size_t>(n) / wb));

  std::string out;
  out.reserve(target + 1024);
  out.append("\xff\xd8", 2);                                                       // SOI
  out.append("\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x48\x00\x48\x00\x00", 18);  // APP0
  out.append("\xff\xdb\x00\x43\x00", 5);                                           // DQT
  for (int i = 0; i < 64; ++i) out.push_back(static_cast<char>(2 + (i / 8)));
  out.append("\xff\xc0\x00\x0b\x08", 5);  // SOF0, 8-bit
  put_be16(out, static_cast<unsigned>(hb * 8));
  put_be16(out, static_cast<unsigned>(wb * 8));
  out.append("\x01\x01\x11\x00", 4);  // one component: id 1, 1x1, table 0
  // DHT, DC table 0: the standard luminance DC table.
  out.append("\xff\xc4\x00\x1f\x00", 5);
  out.append("\x00\x01\x05\x01\x01\x01\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00", 16);
  for (int i = 0; i < 12; ++i) out.push_back(static_cast<char>(i));
  // DHT, AC table 0: (0,1) (0,2) -> 2 bits, (0,3) (0,4) -> 3 bits, (0,5) EOB -> 4 bits.
  out.append("\xff\xc4\x00\x19\x10", 5);
  out.append("\x00\x02\x02\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16);
  out.append("\x01\x02\x03\x04\x05\x00", 6);
  out.append("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 10);  // SOS
  const std::size_t count = wb * hb;
  std::uint64_t bits = 0;
  int left = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (left == 0) {
      bits = rng.next();
      left = 8;
    }
    out.append(table.blocks[bits & 0xff]);
    bits >>= 8;
    --left;
  }
  out.append("\xff\xd9", 2);  // EOI
  return out;
}

// ---------------------------------------------------------------- GIF
struct lsb_writer {
  std::string out;
  std::uint64_t acc = 0;
  int bits = 0;
  void put(std::uint64_t value, int len) {
    acc |= value << bits;
    bits += len;
    while (bits >= 8) {
      out.push_back(static_cast<char>(acc & 0xff));
      acc >>= 8;
      bits -= 8;
    }
  }
  void flush() {
    if (bits > 0) out.push_back(static_cast<char>(acc & 0xff));
    acc = 0;
    bits = 0;
  }
};

std::string make_gif(std::size_t target, std::uint64_t seed) {
  splitmix rng{seed};
  const std::size_t fixed = 800;
  const double pixels = std::max(16.0, static_cast<double>(target > fixed ? target - fixed : 16) *
                                           8.0 / 9.0 * 250.0 / 251.0 * 255.0 / 256.0);
  const std::size_t width = clamp_size(std::sqrt(pixels * 0.72), 4, 8000);
  const std::size_t height = std::min<std::size_t>(
      60000, std::max<std::size_t>(1, static_cast<std::size_t>(pixels) / width));

  lsb_writer lzw;
  lzw.out.reserve(width * height * 9 / 8 + 1024);
  const std::uint64_t clear = 256, eoi = 257;
  lzw.put(clear, 9);
  int since_clear = 0;
  std::uint64_t r = 0;
  int left = 0;
  for (std::size_t i = 0; i < width * height; ++i) {
    if (since_clear == 250) {
      lzw.put(clear, 9);
      since_clear = 0;
    }
    if (left == 0) {
      r = rng.next();
      left = 8;
    }
    lzw.put(r & 0xff, 9);
    r >>= 8;
    --left;
    ++since_clear;
  }
  lzw.put(eoi, 9);
  lzw.flush();

  std::string out;
  out.reserve(lzw.out.size() + lzw.out.size() / 255 + 1024);
  out.append("GIF89a", 6);
  put_le16(out, static_cast<unsigned>(width));
  put_le16(out, static_cast<unsigned>(height));
  out.append("\xf7\x00\x00", 3);  // global colour table of 256 entries
  for (int i = 0; i < 256; ++i) {
    out.push_back(static_cast<char>(i));
    out.push_back(static_cast<char>((i * 7) & 0xff));
    out.push_back(static_cast<char>(255 - i));
  }
  // Graphic control extension: colour 0 is transparent.
  out.append("\x21\xf9\x04\x01\x00\x00\x00\x00", 8);
  out.push_back(',');  // image descriptor
  put_le16(out, 0);
  put_le16(out, 0);
  put_le16(out, static_cast<unsigned>(width));
  put_le16(out, static_cast<unsigned>(height));
  out.push_back('\0');
  out.push_back('\x08');  // LZW minimum code size
  for (std::size_t i = 0; i < lzw.out.size(); i += 255) {
    const std::size_t n = std::min<std::size_t>(255, lzw.out.size() - i);
    out.push_back(static_cast<char>(n));
    out.append(lzw.out, i, n);
  }
  out.push_back('\0');  // block terminator
  out.push_back(';');   // trailer
  return out;
}

// ---------------------------------------------------------------- WebP (lossless)
std::string make_webp(std::size_t target, std::uint64_t seed) {
  splitmix rng{seed};
  const double pixels =
      std::max(16.0, static_cast<double>(target > 64 ? target - 64 : 16) * 8.0 / 3.0);
  const std::size_t width = clamp_size(std::sqrt(pixels * 0.72), 1, 16384);
  const std::size_t height = std::min<std::size_t>(
      16384, std::max<std::size_t>(1, static_cast<std::size_t>(pixels) / width));

  lsb_writer w;
  w.out.reserve(width * height * 3 / 8 + 64);
  w.put(0x2f, 8);  // VP8L signature
  w.put(width - 1, 14);
  w.put(height - 1, 14);
  w.put(0, 1);  // alpha_is_used
  w.put(0, 3);  // version
  w.put(0, 1);  // no transform
  w.put(0, 1);  // no colour cache
  w.put(0, 1);  // no meta prefix codes
  auto two_symbols = [&w](unsigned a, unsigned b) {
    w.put(1, 1);  // simple code
    w.put(1, 1);  // two symbols
    w.put(1, 1);  // first symbol on 8 bits
    w.put(a, 8);
    w.put(b, 8);
  };
  two_symbols(0x30, 0xd0);  // green
  two_symbols(0x50, 0xe8);  // red
  two_symbols(0x20, 0xb0);  // blue
  w.put(1, 1);              // alpha: simple, one symbol, 8 bits: 255
  w.put(0, 1);
  w.put(1, 1);
  w.put(0xff, 8);
  w.put(1, 1);  // distance: simple, one symbol, 1 bit: 0
  w.put(0, 1);
  w.put(0, 1);
  w.put(0, 1);
  // Pixels: 3 bits each, and any bit string is valid, so random bytes will do.
  std::size_t bits = width * height * 3;
  const int head = (8 - w.bits) % 8;  // complete the partial byte first
  if (head > 0) {
    const std::size_t n = std::min<std::size_t>(bits, static_cast<std::size_t>(head));
    w.put(rng.next() & ((1ULL << n) - 1ULL), static_cast<int>(n));
    bits -= n;
  }
  w.flush();
  const std::size_t whole = bits / 8;
  const std::size_t at = w.out.size();
  w.out.resize(at + whole);
  fill_random(rng, reinterpret_cast<unsigned char*>(w.out.data() + at), whole);
  if (bits % 8) w.out.push_back(static_cast<char>(rng.next() & ((1U << (bits % 8)) - 1U)));

  std::string out;
  const std::size_t chunk = w.out.size();
  const std::size_t padded = chunk + (chunk & 1U);
  out.reserve(20 + padded);
  out.append("RIFF", 4);
  put_le32(out, static_cast<std::uint32_t>(4 + 8 + padded));
  out.append("WEBPVP8L", 8);
  put_le32(out, static_cast<std::uint32_t>(chunk));
  out.append(w.out);
  if (chunk & 1U) out.push_back('\0');
  return out;
}

}  // namespace

std::string animate_gif(const std::string& gif) {
  if (gif.empty() || gif.back() != ';') throw std::invalid_argument("not a GIF");
  std::string frame("\x21\xf9\x04\x00\x0a\x00\x00\x00", 8);   // shown after 0.1 s
  frame.append(",\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);  // 1 x 1 at the corner
  // LZW, 9-bit codes: clear (256), colour 5, end (257).
  lsb_writer lzw;
  lzw.put(256, 9);
  lzw.put(5, 9);
  lzw.put(257, 9);
  lzw.flush();
  frame.push_back('\x08');
  frame.push_back(static_cast<char>(lzw.out.size()));
  frame.append(lzw.out);
  frame.push_back('\0');
  return gif.substr(0, gif.size() - 1) + frame + ";";
}

std::string twelve_bit_jpeg(const std::string& jpeg) {
  const std::string baseline("\xff\xc0\x00\x0b\x08", 5);
  const std::size_t at = jpeg.find(baseline);
  if (at == std::string::npos) throw std::invalid_argument("no baseline frame header");
  std::string out = jpeg;
  out.replace(at, baseline.size(), std::string("\xff\xc1\x00\x0b\x0c", 5));
  return out;
}

std::string generate_image(image_format format, std::size_t target_size, std::uint64_t seed) {
  switch (format) {
    case image_format::png:
      return make_png(target_size, seed);
    case image_format::jpeg:
      return make_jpeg(target_size, seed);
    case image_format::gif:
      return make_gif(target_size, seed);
    case image_format::webp:
      return make_webp(target_size, seed);
  }
  throw std::invalid_argument("unknown image format");
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

std::string content_type(image_format format) {
  switch (format) {
    case image_format::png:
      return "image/png";
    case image_format::jpeg:
      return "image/jpeg";
    case image_format::gif:
      return "image/gif";
    case image_format::webp:
      return "image/webp";
  }
  return "application/octet-stream";
}

std::string extension(image_format format) {
  switch (format) {
    case image_format::png:
      return "png";
    case image_format::jpeg:
      return "jpg";
    case image_format::gif:
      return "gif";
    case image_format::webp:
      return "webp";
  }
  return "bin";
}

}  // namespace fake_service
