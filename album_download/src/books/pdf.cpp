#include "books/pdf.hpp"

#include "books/colour_index.hpp"
#include "books/cores.hpp"
#include "books/gif_frame.hpp"
#include "books/image_pixels.hpp"
#include "text/join.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <podofo.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "storage/file_output.hpp"
#include "storage/files.hpp"
#include "text/utf8.hpp"

namespace comicfetch::books {
namespace {

using storage::image_kind;

// A PDF page may be at most 14,400 units on a side (and at least 3): a taller strip is scaled
// down to fit, keeping its proportions and every pixel of the image.
constexpr double largest_page_side = 14400;
// Digits of a page's size in its drawing: a point's thousandth on the largest page.
constexpr int most_size_digits = 8;
constexpr double smallest_page_side = 3;
// A description is cut well before any reader's patience, on a character.
constexpr std::size_t longest_info_bytes = 8192;
constexpr const char* creator_name = "comicfetch";
// The JPEG frames PDF's DCTDecode reads: baseline, extended sequential and progressive (Huffman).
constexpr std::uint8_t jpeg_baseline = 0xC0;
constexpr std::uint8_t jpeg_progressive = 0xC2;
// Flate's predictor 15: the rows are PNG rows, each led by the byte naming its own PNG filter.
constexpr PoDoFo::pdf_int64 png_predictors = 15;
// Decoded pixels are deflated at libdeflate's fastest level. At zlib's default level deflating was
// four fifths of the time an album PDF with a third of its pages decoded took to make (a minute on
// two cores); zlib's fastest took 21 ms for the fake's 730 x 1016 page of noise, into 26 % of its
// size, libdeflate's 7 ms, into 22 %. A reader inflates either as fast.
constexpr int pixel_deflate_level = 1;
// The largest plane of samples gathered whole for libdeflate (a page of 2,300 x 2,300 pixels in
// colour): a manga page is 2 to 6 MB decoded, and eight page threads at this size hold 128 MB at
// most. Past it a plane is deflated by zlib at its fastest level as it is decoded: a long strip,
// or a small file whose header claims a huge image, then costs memory in step with its strips.
constexpr std::size_t largest_gathered_plane = 16 * 1024 * 1024;
// WebP and GIF pages are prepared ahead of the writers by threads they share, one per core but one
// (left to the download, which goes on as the book is made, and to the writer), at least two (as
// many as ever: on two cores still faster than one), at most eight: remade typical_mixed took
// 1.5 s with four, 0.92 s with eight (zlib then); with libdeflate, 0.77 s with eight and 0.74 s
// with fourteen on 15 cores, for 0.4 s more CPU (the decoder's own locks) and peak RSS 335 MiB
// instead of 210 (each thread kept about 18 MiB with the allocator). With still WebP pages decoded
// by libwebp directly, typical_mixed's album took 0.66 s with eight (peak RSS 100 MB) and
// 0.56-0.73 s with fourteen (130-150 MB).
constexpr unsigned fewest_page_preparers = 2;
constexpr unsigned most_page_preparers = 8;
// Pages asked ahead and held until written: the one each thread is on and eight waiting, so none
// stands idle while the writer takes the next, nor while the writer is held up by a page it waits
// for; each holds its deflated pixels alone (2.2 MB of room for a 730 x 1016 page of noise, given
// back but for its 0.6 MB once deflated), so a few MB in all. Looked for as far ahead, over
// chapter ends, as the chapters foreseen go. By hand, typical_mixed's album made as it downloads:
// with two waiting the writer waited 74 ms in all for pages, with eight 35 ms; peak RSS the same.
constexpr std::size_t pages_waiting_per_book = 8;
// GIF pages are asked ahead too, in reading order among the WebP pages, but cost a millisecond or
// two: counted with those, they kept threads idle (remade typical_mixed, a GIF for each WebP page,
// took 1.55 s instead of 1.0). They are held apart, up to this many times the WebP pages, each its
// re-packed codes alone (about the size of the file: 300 KB for the fake's pages).
constexpr std::size_t quick_pages_per_costly_page = 4;

std::size_t page_preparers() {
  const unsigned cores = usable_cores();
  return std::clamp(cores > 1 ? cores - 1 : 0, fewest_page_preparers, most_page_preparers);
}

// Bookmarks and the document's description carry characters of the Basic Multilingual Plane;
// anything else (emoji, broken UTF-8) becomes U+FFFD, and control characters a space, so every
// reader shows the same text.
std::string pdf_text(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size() && out.size() < longest_info_bytes;) {
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    char32_t c = 0;
    const std::size_t length = utf8_sequence(text, at, &c);
    if (length == 0 || c > 0xFFFF) {
      out += replacement;
    } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      out += ' ';
    } else {
      out.append(text.substr(at, length));
    }
    at += length == 0 ? 1 : length;
  }
  return out;
}

PoDoFo::PdfString pdf_string(std::string_view text) {
  const std::string clean = pdf_text(text);
  return PoDoFo::PdfString(reinterpret_cast<const PoDoFo::pdf_utf8*>(clean.c_str()));
}

// A JPEG whose frame header says all a PDF reader needs: 8-bit samples in grey, RGB or CMYK.
bool plain_jpeg(const image_header& header) {
  constexpr std::uint8_t pdf_jpeg_precision = 8;
  const std::uint8_t c = header.jpeg_components;
  return header.jpeg_precision == pdf_jpeg_precision && (c == 1 || c == 3 || c == 4);
}

// Whether a PDF reader shows this image's own data: a JPEG's DCT data, or a PNG's (decoded by the
// library when a filter cannot read it as it is). Any other image is decoded and its pixels stored.
bool passes_through(const image_header& header) {
  if (header.kind == image_kind::png) return true;
  return header.kind == image_kind::jpeg && header.jpeg_frame >= jpeg_baseline &&
         header.jpeg_frame <= jpeg_progressive && plain_jpeg(header);
}

std::string refusal(const std::string& book_title, const std::string& place,
                    const std::filesystem::path& file, const std::string& problem) {
  return "cannot make a PDF of \"" + book_title + "\": " + place + " (" + file.string() + ") is " +
         problem + "; choose the cbz or epub format for this album, which keep every page as it is";
}

std::string page_place(const std::string& chapter, std::size_t number) {
  return "page " + std::to_string(number) + " of \"" + chapter + "\"";
}

struct memory_free {
  void operator()(unsigned char* memory) const noexcept { std::free(memory); }
};

// Samples deflated at our own level (the library would deflate at its default one), held in a
// buffer never cleared first: a decoded page is megabytes, and clearing it cost as much as copying.
struct deflated {
  std::unique_ptr<unsigned char, memory_free> data;
  std::size_t size = 0;
};

struct compressor_free {
  void operator()(libdeflate_compressor* compressor) const noexcept {
    libdeflate_free_compressor(compressor);
  }
};

// zlib's stream, ended with its owner.
struct deflate_end {
  void operator()(z_stream* stream) const noexcept {
    deflateEnd(stream);
    delete stream;
  }
};

// Gives back what a deflated plane does not fill: it is held until the writer takes it, among a
// dozen others (a page of noise deflates to a fifth of the bound, real pages to far less).
void shrink_to_fit(deflated& out) {
  if (auto* shrunk = static_cast<unsigned char*>(std::realloc(out.data.get(), out.size))) {
    static_cast<void>(out.data.release());
    out.data.reset(shrunk);
  }
}

// zlib's stream at its fastest level, samples given in pieces: room for the worst case is
// reserved and not touched, so only what the deflated data fills is ever paged in.
class zlib_deflater {
 public:
  zlib_deflater(std::size_t total, int strategy) : stream_(new z_stream{}) {
    if (deflateInit2(stream_.get(), Z_BEST_SPEED, Z_DEFLATED, MAX_WBITS, zlib_memory_level,
                     strategy) != Z_OK) {
      throw std::bad_alloc();
    }
    out_.size = deflateBound(stream_.get(), static_cast<uLong>(total));
    out_.data.reset(static_cast<unsigned char*>(std::malloc(out_.size)));
    if (!out_.data) throw std::bad_alloc();
    stream_->next_out = out_.data.get();
    stream_->avail_out = static_cast<uInt>(out_.size);
  }
  void add(const char* samples, std::size_t count) { run(samples, count, Z_NO_FLUSH); }
  deflated finish() {
    run(nullptr, 0, Z_FINISH);
    out_.size = stream_->total_out;
    shrink_to_fit(out_);
    return std::move(out_);
  }

 private:
  // zlib's own default: the memory its deflateInit takes.
  static constexpr int zlib_memory_level = 8;
  void run(const char* samples, std::size_t count, int flush) {
    stream_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(samples));
    stream_->avail_in = static_cast<uInt>(count);
    const int status = deflate(stream_.get(), flush);
    // With room for the bound, zlib fails for want of memory alone, and finishes in one call.
    if (status == Z_STREAM_ERROR || stream_->avail_in != 0 ||
        (flush == Z_FINISH && status != Z_STREAM_END)) {
      throw std::bad_alloc();
    }
  }

  std::unique_ptr<z_stream, deflate_end> stream_;
  deflated out_;
};

// A plane whose bytes repeat too little for a search for repeats to pay (noise, a scan's grain)
// is Huffman coded alone, by zlib: by hand, on the 4-bit indexes of 40 of the fake's WebP pages,
// libdeflate's fastest level took 2.83 ms a page into 0.752 of their size, Huffman coding alone
// 1.64 ms into 0.753. Whether they repeat is judged on a few slices spread over the plane: one
// that repeats (a white margin, a flat tone) keeps the search for the whole plane, so a page that
// is only partly noise is never coded worse for it. Smaller planes are searched whatever they hold.
constexpr std::size_t probe_slices = 4;
constexpr std::size_t probe_slice_bytes = 4096;
constexpr std::size_t smallest_probed_plane = 16 * probe_slices * probe_slice_bytes;
// A slice that libdeflate deflates to less than this share of what Huffman coding alone would need
// has repeats: a slice of noise comes out at that size and its code tables, over the whole of it.
constexpr double repeats_pay_below = 0.95;

// Whether libdeflate's search for repeats pays on these samples (see probe_slices).
bool repeats_pay(libdeflate_compressor* compressor, const unsigned char* samples,
                 std::size_t count) {
  if (count < smallest_probed_plane) return true;
  std::vector<unsigned char> out(libdeflate_deflate_compress_bound(compressor, probe_slice_bytes));
  for (std::size_t s = 0; s < probe_slices; ++s) {
    const unsigned char* slice = samples + (count - probe_slice_bytes) * s / (probe_slices - 1);
    std::array<std::uint32_t, 256> seen{};
    for (std::size_t i = 0; i < probe_slice_bytes; ++i) ++seen[slice[i]];
    // What Huffman coding alone needs at least: the bytes' entropy, and a bit for each byte.
    double huffman_bits = 0;
    for (const std::uint32_t n : seen) {
      if (n > 0) huffman_bits -= n * std::log2(static_cast<double>(n) / probe_slice_bytes);
    }
    huffman_bits = std::max(huffman_bits, static_cast<double>(probe_slice_bytes));
    const std::size_t size =
        libdeflate_deflate_compress(compressor, slice, probe_slice_bytes, out.data(), out.size());
    if (size > 0 && static_cast<double>(size) < repeats_pay_below * huffman_bits / 8) return true;
  }
  return false;
}

// Samples Huffman coded alone, by zlib, in the zlib format libdeflate gives too.
deflated huffman_coded(const unsigned char* samples, std::size_t count) {
  zlib_deflater coder(count, Z_HUFFMAN_ONLY);
  coder.add(reinterpret_cast<const char*>(samples), count);  // at most largest_gathered_plane
  return coder.finish();
}

// Samples held whole, deflated by libdeflate at our level, or Huffman coded alone where its
// search for repeats would find none.
deflated deflate_whole(const unsigned char* samples, std::size_t count) {
  const std::unique_ptr<libdeflate_compressor, compressor_free> compressor(
      libdeflate_alloc_compressor(pixel_deflate_level));
  if (!compressor) throw std::bad_alloc();
  if (!repeats_pay(compressor.get(), samples, count)) return huffman_coded(samples, count);
  deflated out;
  const std::size_t room = libdeflate_zlib_compress_bound(compressor.get(), count);
  out.data.reset(static_cast<unsigned char*>(std::malloc(room)));
  if (!out.data) throw std::bad_alloc();
  out.size = libdeflate_zlib_compress(compressor.get(), samples, count, out.data.get(), room);
  // Given room for the bound, the compressor always fits what it makes.
  if (out.size == 0) throw std::logic_error("the pixels did not fit their deflate bound");
  shrink_to_fit(out);
  return out;
}

// One plane of samples, deflated. A plane up to largest_gathered_plane is gathered as the decoder
// gives it and deflated whole with libdeflate, which takes a whole buffer: gathering a page (2.2 MB
// for the fake's page of noise, copied once) costs a fraction of what its speed saves. A larger one
// (a long strip, or an image whose header claims far more pixels than its bytes hold) is deflated
// with zlib strip by strip as the decoder gives them, so it costs its strips and what it deflates
// to, whatever size it claims.
class sample_deflater {
 public:
  explicit sample_deflater(std::size_t total) : total_(total) {
    if (total <= largest_gathered_plane) {
      samples_.reset(static_cast<unsigned char*>(std::malloc(total == 0 ? 1 : total)));
      if (!samples_) throw std::bad_alloc();
      return;
    }
    stream_.emplace(total, Z_DEFAULT_STRATEGY);
  }
  void add(const char* samples, std::size_t count) {
    if (count > total_ - gathered_) {
      throw std::logic_error("the decoder gave more samples than the image's size holds");
    }
    if (stream_) {
      stream_->add(samples, count);
    } else {
      std::copy(samples, samples + count, samples_.get() + gathered_);
    }
    gathered_ += count;
  }
  deflated finish() {
    if (stream_) return stream_->finish();
    deflated out = deflate_whole(samples_.get(), gathered_);
    samples_.reset();
    return out;
  }
  // The samples gathered whole, for a finisher that stores them otherwise; null for a streamed
  // plane, which holds none.
  const unsigned char* gathered() const { return stream_ ? nullptr : samples_.get(); }

 private:
  std::size_t total_;
  std::size_t gathered_ = 0;
  std::unique_ptr<unsigned char, memory_free> samples_;  // a gathered plane
  std::optional<zlib_deflater> stream_;                  // a streamed one
};

// A decoded page as the PDF stores it: 8 bits a sample, or indexes into a table of its colours,
// deflated; coverage other than opaque as its own deflated plane.
struct deflated_pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int colours = 0;
  std::string palette;  // RGB, 3 bytes a colour: `pixels` are indexes into it (empty: samples)
  unsigned bits = 8;    // a sample's or an index's
  deflated pixels;
  std::optional<deflated> alpha;
  bool animated = false;
};

// Each strip the decoder gives is deflated as it comes, straight from the decoder's memory; with
// coverage, the strip's colours and coverage are split into two planes a strip at a time.
deflated_pixels decode_and_deflate(const std::string& bytes) {
  image_shape shape;
  std::optional<sample_deflater> pixels;
  std::optional<sample_deflater> alpha;
  std::string colour_strip;
  std::string alpha_strip;
  bool opaque = true;
  decode_image_rows(
      bytes,
      [&](const image_shape& told) {
        shape = told;
        const std::size_t count = std::size_t{shape.width} * shape.height;
        pixels.emplace(count * static_cast<std::size_t>(shape.colours));
        alpha.reset();
        if (shape.alpha) alpha.emplace(count);
        opaque = true;
      },
      [&](std::string_view samples, std::uint32_t) {
        if (!shape.alpha) {
          pixels->add(samples.data(), samples.size());
          return;
        }
        colour_strip.clear();
        alpha_strip.clear();
        split_coverage(samples, shape.colours, colour_strip, alpha_strip, opaque);
        pixels->add(colour_strip.data(), colour_strip.size());
        alpha->add(alpha_strip.data(), alpha_strip.size());
      });
  deflated_pixels out{shape.width, shape.height, shape.colours, {},
                      8,           {},           std::nullopt,  shape.animated};
  std::optional<indexed_image> indexed;
  if (shape.colours == 3 && pixels->gathered() != nullptr) {
    indexed = index_colours(pixels->gathered(), shape.width, shape.height);
  }
  if (indexed) {
    out.palette = std::move(indexed->palette);
    out.bits = indexed->bits;
    out.pixels = deflate_whole(reinterpret_cast<const unsigned char*>(indexed->rows.data()),
                               indexed->rows.size());
  } else {
    out.pixels = pixels->finish();
  }
  pixels.reset();
  if (alpha && !opaque) out.alpha = alpha->finish();
  return out;
}

// One page read and, when its data cannot pass through, re-packed or decoded and deflated: all
// that writing it needs, so a page that cannot go in is known before any of it is written, and
// the costly part runs apart from the writer.
struct page_image {
  image_header header;
  std::string bytes;
  std::optional<gif_lzw_frame> gif;        // a GIF whose codes a PDF reader can take re-packed
  std::optional<deflated_pixels> decoded;  // any other image that cannot pass through
  double width() const { return gif ? gif->width : decoded ? decoded->width : header.width; }
  double height() const { return gif ? gif->height : decoded ? decoded->height : header.height; }
  bool animated() const { return gif ? gif->animated : decoded && decoded->animated; }
};

// Throws undecodable_image, and error(unmakeable_book) when the file is not an image with a size.
// Touches nothing shared: pages are prepared on threads of their own.
page_image read_page_image(const std::filesystem::path& file) {
  page_image page{read_image_header(file), read_image_bytes(file), std::nullopt, std::nullopt};
  if (passes_through(page.header)) return page;
  if (page.header.kind == image_kind::gif) page.gif = repack_gif(page.bytes);
  if (!page.gif) page.decoded = decode_and_deflate(page.bytes);
  // Re-packed or decoded, the file's bytes are not written: a page held ahead keeps its own data
  // alone.
  page.bytes = std::string();
  return page;
}

std::string chapter_name(const book_chapter& chapter, std::size_t number) {
  return chapter.title.empty() ? "Chapter " + std::to_string(number) : chapter.title;
}

// The compressed pixels of a PNG a PDF reader can take as they are: one image, no transparency,
// not interlaced, at most 8 bits a sample. Its IDAT data is a zlib stream of rows, each led by its
// PNG filter, which is what PDF's Flate filter with PNG predictors reads.
struct plain_png {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int depth = 0;
  int colour_type = 0;
  std::string palette;
  std::string data;
};

std::uint32_t be32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

std::optional<plain_png> plain_png_of(std::string_view bytes) {
  constexpr std::size_t signature_bytes = 8;
  constexpr std::size_t chunk_frame_bytes = 12;  // length, type, CRC
  constexpr int greyscale = 0, truecolour = 2, indexed = 3;
  constexpr int most_plain_depth = 8;
  plain_png png;
  bool header_seen = false;
  for (std::size_t at = signature_bytes; at + chunk_frame_bytes <= bytes.size();) {
    const std::size_t length = be32(bytes, at);
    const std::string_view type = bytes.substr(at + 4, 4);
    if (length > bytes.size() - at - chunk_frame_bytes) return std::nullopt;
    const std::string_view data = bytes.substr(at + 8, length);
    if (type == "IHDR") {
      if (length < 13) return std::nullopt;
      png.width = be32(data, 0);
      png.height = be32(data, 4);
      png.depth = static_cast<unsigned char>(data[8]);
      png.colour_type = static_cast<unsigned char>(data[9]);
      const bool interlaced = data[12] != 0;
      if (interlaced || png.depth > most_plain_depth ||
          (png.colour_type != greyscale && png.colour_type != truecolour &&
           png.colour_type != indexed)) {
        return std::nullopt;
      }
      header_seen = true;
    } else if (type == "PLTE") {
      png.palette = data;
    } else if (type == "tRNS") {
      return std::nullopt;  // transparency needs the pixels decoded into a mask
    } else if (type == "IDAT") {
      png.data.append(data);
    } else if (type == "IEND") {
      break;
    }
    at += chunk_frame_bytes + length;
  }
  const bool palette_fits =
      png.colour_type != indexed || (!png.palette.empty() && png.palette.size() % 3 == 0 &&
                                     png.palette.size() / 3 <= (std::size_t{1} << png.depth));
  if (!header_seen || png.data.empty() || !palette_fits) return std::nullopt;
  return png;
}

// What preparing a page on another thread gave: the page, or its failure as plain values. An
// exception object handed between threads is counted inside the C++ runtime, where the race
// checker cannot see the order of its last uses, so the writer throws the failure anew.
class prepared_page {
 public:
  static prepared_page of(const std::filesystem::path& file) {
    prepared_page out;
    try {
      out.page_ = read_page_image(file);
    } catch (const undecodable_image& problem) {
      out.failure_ = failure::undecodable;
      out.message_ = problem.what();
    } catch (const error& problem) {
      out.failure_ = failure::component;
      out.category_ = problem.category();
      out.message_ = problem.what();
    } catch (const std::bad_alloc&) {
      out.failure_ = failure::memory;
    } catch (const std::exception& problem) {
      out.failure_ = failure::other;
      out.message_ = problem.what();
    }
    return out;
  }

  // The page, or the failure thrown as it was thrown where the page was prepared.
  page_image take() {
    switch (failure_) {
      case failure::undecodable:
        throw undecodable_image(message_);
      case failure::component:
        throw error(category_, message_);
      case failure::memory:
        throw std::bad_alloc();
      case failure::other:
        throw std::runtime_error(message_);
      case failure::none:
        break;
    }
    return std::move(*page_);
  }

 private:
  enum class failure { none, undecodable, component, memory, other };
  std::optional<page_image> page_;
  failure failure_ = failure::none;
  error_category category_ = error_category::other;
  std::string message_;
};

// Threads that prepare pages, in the order asked, shared by every PDF being written: volume books
// are made side by side, and threads of their own for each would be cores times cores. Held by
// the writers (see preparation_share): the last to go joins the threads, so none outlives the
// books.
class page_preparation {
 public:
  page_preparation() {
    try {
      for (std::size_t i = 0; i < page_preparers(); ++i) threads_.emplace_back([this] { work(); });
    } catch (...) {
      stop();  // the threads already started end before the failure goes on
      throw;
    }
  }
  ~page_preparation() { stop(); }
  page_preparation(const page_preparation&) = delete;
  page_preparation& operator=(const page_preparation&) = delete;

  // The threads of the PDFs being written now, started for the first of them.
  static std::shared_ptr<page_preparation> shared() {
    static std::mutex lock;
    static std::weak_ptr<page_preparation> current;
    const std::lock_guard hold(lock);
    auto found = current.lock();
    if (!found) {
      found = std::make_shared<page_preparation>();
      current = found;
    }
    return found;
  }

  std::size_t threads() const { return threads_.size(); }
  // How many writers hold the threads now, so each asks ahead for its share of them.
  std::size_t holders() const { return holders_; }
  void held() { ++holders_; }
  // The writer goes: what it asked and no thread began is dropped (nobody waits for it any more).
  void let_go(const void* holder) {
    {
      const std::lock_guard lock(mutex_);
      std::erase_if(queue_, [&](const asked& a) { return a.holder == holder; });
    }
    --holders_;
  }

  std::future<prepared_page> prepare(const void* holder, std::filesystem::path file) {
    std::packaged_task<prepared_page()> task(
        [file = std::move(file)] { return prepared_page::of(file); });
    std::future<prepared_page> prepared = task.get_future();
    {
      const std::lock_guard lock(mutex_);
      queue_.push_back({holder, std::move(task)});
    }
    ready_.notify_one();
    return prepared;
  }

 private:
  // A task throws nothing but what making its result may (memory), which the packaged task keeps
  // for the future: nothing escapes the thread.
  void work() {
    for (;;) {
      std::packaged_task<prepared_page()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        task = std::move(queue_.front().task);
        queue_.pop_front();
      }
      task();
    }
  }

  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  struct asked {
    const void* holder;  // the writer that asked
    std::packaged_task<prepared_page()> task;
  };
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<asked> queue_;
  bool stopping_ = false;
  std::atomic<std::size_t> holders_{0};
  std::vector<std::thread> threads_;
};

// One writer's hold on the shared page threads.
class preparation_share {
 public:
  preparation_share() : threads_{page_preparation::shared()} { threads_->held(); }
  ~preparation_share() { threads_->let_go(this); }
  preparation_share(const preparation_share&) = delete;
  preparation_share& operator=(const preparation_share&) = delete;

  // The writer's share of the threads (at least one), for how far it asks ahead: writers side by
  // side together keep the threads busy without each holding pages for all of them.
  std::size_t threads() const {
    const std::size_t holders = std::max<std::size_t>(threads_->holders(), 1);
    return std::max<std::size_t>((threads_->threads() + holders - 1) / holders, 1);
  }
  std::future<prepared_page> prepare(std::filesystem::path file) {
    return threads_->prepare(this, std::move(file));
  }

 private:
  std::shared_ptr<page_preparation> threads_;
};

// A finished PDF ends with "startxref", the offset of its cross-reference table, and "%%EOF":
// check the end is there and points at the table, so a write that went astray is never named.
void check_whole(const std::filesystem::path& file) {
  constexpr std::size_t tail_bytes = 64;
  constexpr std::string_view end_marker = "%%EOF";
  constexpr std::string_view offset_marker = "startxref";
  constexpr std::string_view table_marker = "xref";
  const int raw = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) throw storage::storage_failure("write", file, errno);
  storage::file_descriptor fd{raw};
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  const auto read_at = [&](off_t at, std::size_t count) {
    std::string bytes(count, '\0');
    const ssize_t got = ::pread(fd.get(), bytes.data(), count, at);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
  };
  const std::size_t tail_size = std::min<std::size_t>(tail_bytes, size > 0 ? size : 0);
  std::string tail = read_at(size - static_cast<off_t>(tail_size), tail_size);
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
  bool whole = tail.ends_with(end_marker);
  const std::size_t offset_at = tail.rfind(offset_marker);
  if (whole && offset_at != std::string::npos) {
    std::size_t start = offset_at + offset_marker.size();
    while (start < tail.size() && (tail[start] == '\n' || tail[start] == '\r')) ++start;
    long long offset = -1;
    std::from_chars(tail.data() + start, tail.data() + tail.size(), offset);
    whole = offset >= 0 && offset < size &&
            read_at(static_cast<off_t>(offset), table_marker.size()) == table_marker;
  } else {
    whole = false;
  }
  if (!whole) throw storage::storage_failure("write", file, EIO);
}

// PoDoFo 0.9's SetLanguage puts a copy of an object it allocates into the catalog and never frees
// the original; the catalog is reached here to set /Lang without that leak.
class streamed_document : public PoDoFo::PdfStreamedDocument {
 public:
  using PoDoFo::PdfStreamedDocument::PdfStreamedDocument;
  void set_language(const std::string& language) {
    GetCatalog()->GetDictionary().AddKey(PoDoFo::PdfName("Lang"), PoDoFo::PdfString(language));
  }
};

// PoDoFo dates a new document through localtime(), whose one buffer (and tzset's state) every
// thread shares: PDFs begun at once on two book threads take turns there.
std::mutex& document_dating_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

struct pdf_writer::state {
  state(const book& header, const std::filesystem::path& target, storage::stop_check stop)
      : title(shelf_title(header)),
        stopping(std::move(stop)),
        target(target),
        part(target),
        output(open_part(part.path())),
        stream(&output),
        device(&stream),
        dating(document_dating_lock()),
        document(&device) {
    dating.unlock();
  }

  static storage::file_descriptor open_part(const std::filesystem::path& path) {
    const int raw =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (raw < 0) throw storage::storage_failure("write", path, errno);
    return storage::file_descriptor{raw};
  }

  // A write the disk refused ends the book as soon as it is known (the output writes on a thread
  // of its own), not when the book ends: the download stops with it.
  void stop_if_write_failed() const {
    if (output.failure() != 0)
      throw storage::storage_failure("write", part.path(), output.failure());
  }

  // Turns what the PDF library threw into a storage error: the disk's own reason when a write
  // failed, else the library's.
  [[noreturn]] void fail(const std::string& what, const std::filesystem::path& subject,
                         const PoDoFo::PdfError& problem) const {
    stop_if_write_failed();
    const char* name = PoDoFo::PdfError::ErrorName(problem.GetError());
    // The disk did not fail, so the library refused what it was given: this book's own trouble.
    throw error(error_category::unmakeable_book,
                "cannot " + what + " " + subject.string() + ": PDF library error " +
                    (name ? name : "?") + "; choose the cbz or epub format for this album");
  }

  // The library records each object it writes in a block of the cross-reference table; an object
  // not next to a block opens one, and every block is then sorted, copied one by one. Streams are
  // written at once and the small objects between them (a page's dictionary, a stream's length)
  // only at the end, so an album's pages would open a block each and cost the square of their
  // number (10 s for 4,800 pages). Numbers for those small objects are set aside a chapter at a
  // time, just below the chapter's streams, which then follow each other.
  void set_aside_numbers(std::size_t count) {
    fill_set_aside();
    PoDoFo::PdfVecObjects& objects = *document.GetObjects();
    next_set_aside = static_cast<PoDoFo::pdf_objnum>(objects.GetObjectCount());
    set_aside_end = next_set_aside + static_cast<PoDoFo::pdf_objnum>(count);
    if (count == 0) return;
    // Freeing the last number moves the next new number past them all; forgetting the free list
    // then keeps them for give_set_aside_number alone.
    objects.AddFreeObject(PoDoFo::PdfReference(set_aside_end - 1, 0));
    objects.SetCanReuseObjectNumbers(false);
    objects.SetCanReuseObjectNumbers(true);
  }
  // The next object made takes the next number set aside (a new one when none is left).
  void give_set_aside_number() {
    if (next_set_aside == set_aside_end) return;
    document.GetObjects()->AddFreeObject(PoDoFo::PdfReference(next_set_aside++, 0));
  }
  // Numbers set aside and not taken become empty objects, so the table has no hole.
  void fill_set_aside() {
    while (next_set_aside != set_aside_end) {
      give_set_aside_number();
      document.GetObjects()->CreateObject(PoDoFo::PdfVariant());
    }
  }

  void add_page(const page_image& source, const std::string& place,
                const std::optional<std::string>& bookmark) {
    PoDoFo::PdfImage image(&document);
    const std::string& bytes = source.bytes;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    give_set_aside_number();  // the image's length
    if (source.animated() && animated_pages++ == 0) first_animated = place;
    if (source.gif) {
      embed_gif(image, *source.gif);
    } else if (source.decoded) {
      embed_pixels(image, *source.decoded);
    } else if (source.header.kind == image_kind::jpeg) {
      embed_jpeg(image, source.header, bytes);
    } else if (auto png = plain_png_of(bytes)) {
      embed_plain_png(image, *png);
    } else {
      image.LoadFromPngData(data, static_cast<PoDoFo::pdf_long>(bytes.size()));
    }
    const double width = source.width();
    const double height = source.height();
    const double scale = std::min(1.0, largest_page_side / std::max(width, height));
    const double page_width = std::max(smallest_page_side, width * scale);
    const double page_height = std::max(smallest_page_side, height * scale);
    // Made here and hung under the chapter's node: the library's own page insertion walks the
    // whole page list each time, which grows as the square of an album's pages.
    give_set_aside_number();  // the page (its contents stream comes next, with a new number)
    PoDoFo::PdfPage made(PoDoFo::PdfRect(0, 0, page_width, page_height), &document);
    PoDoFo::PdfPage* page = &made;
    page->GetObject()->GetDictionary().AddKey(PoDoFo::PdfName("Parent"), node->Reference());
    node_kids.push_back(page->GetObject()->Reference());
    draw_whole_page(*page, image, page_width, page_height);
    if (bookmark) {
      give_set_aside_number();  // the destination
      const PoDoFo::PdfDestination destination(page);
      if (document.GetOutlines(PoDoFo::ePdfDontCreateObject) == nullptr) give_set_aside_number();
      give_set_aside_number();  // the bookmark
      const PoDoFo::PdfString text = pdf_string(*bookmark);
      last_bookmark = last_bookmark != nullptr
                          ? last_bookmark->CreateNext(text, destination)
                          : document.GetOutlines()->CreateChild(text, destination);
    }
  }

  // The page's contents: the image over the whole page, the one operator the library's painter
  // would write. Put through the library's stream with no filter rather than through the painter,
  // which deflates every contents stream: a few dozen bytes here, and the deflater's quarter of a
  // megabyte allocated, cleared and freed on each page cost more than all the rest of the page.
  void draw_whole_page(PoDoFo::PdfPage& page, const PoDoFo::PdfImage& image, double width,
                       double height) {
    page.AddResource(image.GetIdentifier(), image.GetObjectReference(), PoDoFo::PdfName("XObject"));
    PoDoFo::PdfObject* object = page.GetContentsForAppending();  // with a new number
    give_set_aside_number();  // the stream's length, made with the stream
    PoDoFo::PdfStream* contents = object->GetStream();
    std::ostringstream drawing;
    drawing.imbue(std::locale::classic());
    drawing.precision(most_size_digits);  // the page's own size, as its media box states it
    drawing << "q " << width << " 0 0 " << height << " 0 0 cm /" << image.GetIdentifier().GetName()
            << " Do Q\n";
    contents->BeginAppend(PoDoFo::TVecFilters{});
    contents->Append(drawing.str());
    contents->EndAppend();
  }

  // A node of the page tree for each chapter (and the cover), under the tree's root. Its small
  // objects: the node, each page's dictionary and two lengths, and for a bookmarked node the
  // destination and the item (and the bookmarks' root, the first time).
  void begin_node(std::size_t pages, bool bookmarked) {
    const bool first_bookmark = document.GetOutlines(PoDoFo::ePdfDontCreateObject) == nullptr;
    set_aside_numbers(1 + 3 * pages + (bookmarked ? (first_bookmark ? 3 : 2) : 0));
    give_set_aside_number();
    node = document.GetObjects()->CreateObject("Pages");
    node_kids.clear();
  }
  void end_node() {
    if (node == nullptr) return;
    auto& dictionary = node->GetDictionary();
    dictionary.AddKey(PoDoFo::PdfName("Kids"), node_kids);
    dictionary.AddKey(PoDoFo::PdfName("Count"),
                      PoDoFo::PdfVariant(static_cast<PoDoFo::pdf_int64>(node_kids.size())));
    dictionary.AddKey(PoDoFo::PdfName("Parent"), pages_root()->Reference());
    root_kids.push_back(node->Reference());
    pages += node_kids.size();
    node = nullptr;
    fill_set_aside();
  }
  PoDoFo::PdfObject* pages_root() { return document.GetPagesTree()->GetObject(); }
  void end_tree() {
    auto& dictionary = pages_root()->GetDictionary();
    dictionary.AddKey(PoDoFo::PdfName("Kids"), root_kids);
    dictionary.AddKey(PoDoFo::PdfName("Count"),
                      PoDoFo::PdfVariant(static_cast<PoDoFo::pdf_int64>(pages)));
  }

  // The JPEG file is the image's data as it is (DCTDecode reads it whole), described from its
  // frame header: no decoder runs, which for a progressive JPEG would read every scan.
  void embed_jpeg(PoDoFo::PdfImage& image, const image_header& header, const std::string& bytes) {
    using PoDoFo::PdfName;
    auto& dictionary = image.GetObject()->GetDictionary();
    const std::uint8_t components = header.jpeg_components;
    dictionary.AddKey(PdfName("ColorSpace"), PdfName(components == 1   ? "DeviceGray"
                                                     : components == 3 ? "DeviceRGB"
                                                                       : "DeviceCMYK"));
    if (components == 4) {
      // CMYK JPEGs are written inverted (Adobe's convention): the decode array turns them back.
      PoDoFo::PdfArray decode;
      for (int i = 0; i < 4; ++i) {
        decode.push_back(PoDoFo::PdfVariant(static_cast<PoDoFo::pdf_int64>(1)));
        decode.push_back(PoDoFo::PdfVariant(static_cast<PoDoFo::pdf_int64>(0)));
      }
      dictionary.AddKey(PdfName("Decode"), decode);
    }
    dictionary.AddKey(PdfName::KeyFilter, PdfName("DCTDecode"));
    PoDoFo::PdfMemoryInputStream data(bytes.data(), static_cast<PoDoFo::pdf_long>(bytes.size()));
    image.SetImageDataRaw(header.width, header.height, header.jpeg_precision, &data);
  }

  void embed_plain_png(PoDoFo::PdfImage& image, const plain_png& png) {
    using PoDoFo::PdfName;
    using PoDoFo::PdfVariant;
    auto& dictionary = image.GetObject()->GetDictionary();
    const PoDoFo::pdf_int64 colours = png.colour_type == 2 ? 3 : 1;
    if (png.colour_type == 3) {
      dictionary.AddKey(PdfName("ColorSpace"), indexed_colours(png.palette));
    } else {
      dictionary.AddKey(PdfName("ColorSpace"),
                        PdfName(png.colour_type == 2 ? "DeviceRGB" : "DeviceGray"));
    }
    PoDoFo::PdfDictionary parameters;
    parameters.AddKey(PdfName("Predictor"), PdfVariant(png_predictors));
    parameters.AddKey(PdfName("Colors"), PdfVariant(colours));
    parameters.AddKey(PdfName("BitsPerComponent"),
                      PdfVariant(static_cast<PoDoFo::pdf_int64>(png.depth)));
    parameters.AddKey(PdfName("Columns"), PdfVariant(static_cast<PoDoFo::pdf_int64>(png.width)));
    dictionary.AddKey(PdfName::KeyFilter, PdfName("FlateDecode"));
    dictionary.AddKey(PdfName("DecodeParms"), parameters);
    PoDoFo::PdfMemoryInputStream data(png.data.data(),
                                      static_cast<PoDoFo::pdf_long>(png.data.size()));
    image.SetImageDataRaw(png.width, png.height, static_cast<unsigned>(png.depth), &data);
  }

  // A colour table (3 bytes a colour) as an indexed colour space over RGB.
  static PoDoFo::PdfArray indexed_colours(const std::string& palette) {
    PoDoFo::PdfArray indexed;
    indexed.push_back(PoDoFo::PdfName("Indexed"));
    indexed.push_back(PoDoFo::PdfName("DeviceRGB"));
    indexed.push_back(PoDoFo::PdfVariant(static_cast<PoDoFo::pdf_int64>(palette.size() / 3 - 1)));
    indexed.push_back(
        PoDoFo::PdfString(palette.data(), static_cast<PoDoFo::pdf_long>(palette.size()), true));
    return indexed;
  }

  // A GIF frame's own codes, re-packed: an indexed image LZWDecode reads, every pixel as the GIF
  // has it; its transparent colour masked by its index, as the GIF draws it.
  void embed_gif(PoDoFo::PdfImage& image, const gif_lzw_frame& gif) {
    using PoDoFo::PdfName;
    using PoDoFo::PdfVariant;
    constexpr unsigned index_bits = 8;  // the codes stand for byte-sized indexes
    auto& dictionary = image.GetObject()->GetDictionary();
    dictionary.AddKey(PdfName("ColorSpace"), indexed_colours(gif.palette));
    if (gif.transparent) {
      PoDoFo::PdfArray key;
      key.push_back(PdfVariant(static_cast<PoDoFo::pdf_int64>(*gif.transparent)));
      key.push_back(PdfVariant(static_cast<PoDoFo::pdf_int64>(*gif.transparent)));
      dictionary.AddKey(PdfName("Mask"), key);
    }
    PoDoFo::PdfDictionary parameters;
    parameters.AddKey(PdfName("EarlyChange"),
                      PdfVariant(static_cast<PoDoFo::pdf_int64>(gif_lzw_early_change)));
    dictionary.AddKey(PdfName::KeyFilter, PdfName("LZWDecode"));
    dictionary.AddKey(PdfName("DecodeParms"), parameters);
    PoDoFo::PdfMemoryInputStream data(gif.codes.data(),
                                      static_cast<PoDoFo::pdf_long>(gif.codes.size()));
    image.SetImageDataRaw(gif.width, gif.height, index_bits, &data);
  }

  // Decoded pixels, 8 bits a sample, deflated: every pixel kept. Coverage other than opaque goes
  // into a soft mask, written first, since the image's dictionary is written with its data.
  void embed_pixels(PoDoFo::PdfImage& image, const deflated_pixels& decoded) {
    if (decoded.alpha) {
      PoDoFo::PdfImage mask(&document);
      mask.SetImageColorSpace(PoDoFo::ePdfColorSpace_DeviceGray);
      embed_deflated(mask, decoded, *decoded.alpha);
      image.SetImageSoftmask(&mask);
    }
    if (!decoded.palette.empty()) {
      image.GetObject()->GetDictionary().AddKey(PoDoFo::PdfName("ColorSpace"),
                                                indexed_colours(decoded.palette));
    } else {
      image.SetImageColorSpace(decoded.colours == 1 ? PoDoFo::ePdfColorSpace_DeviceGray
                                                    : PoDoFo::ePdfColorSpace_DeviceRGB);
    }
    embed_deflated(image, decoded, decoded.pixels, decoded.bits);
  }

  static void embed_deflated(PoDoFo::PdfImage& image, const deflated_pixels& decoded,
                             const deflated& samples, unsigned sample_bits = 8) {
    image.GetObject()->GetDictionary().AddKey(PoDoFo::PdfName::KeyFilter,
                                              PoDoFo::PdfName("FlateDecode"));
    PoDoFo::PdfMemoryInputStream data(reinterpret_cast<const char*>(samples.data.get()),
                                      static_cast<PoDoFo::pdf_long>(samples.size));
    image.SetImageDataRaw(decoded.width, decoded.height, sample_bits, &data);
  }

  void describe(const book& b) {
    PoDoFo::PdfInfo* info = document.GetInfo();
    std::vector<std::string> people = b.authors;
    for (const std::string& artist : b.artists) {
      if (std::find(people.begin(), people.end(), artist) == people.end()) people.push_back(artist);
    }
    std::string subject = b.series;
    if (!subject.empty() && b.volume_index) {
      subject += ", volume " + std::to_string(*b.volume_index);
    }
    if (!subject.empty() && b.volume) subject += ", volume " + *b.volume;
    if (!subject.empty() && b.chapter_number) subject += ", chapter " + *b.chapter_number;
    const std::string credits = credit_line(b);
    if (!credits.empty()) subject += (subject.empty() ? "" : ". ") + credits;
    if (!b.source_url.empty()) subject += (subject.empty() ? "" : " ") + b.source_url;
    std::vector<std::string> keywords = {b.series};
    keywords.insert(keywords.end(), b.credits.begin(), b.credits.end());
    info->SetTitle(pdf_string(shelf_title(b)));
    if (!people.empty()) info->SetAuthor(pdf_string(join(people)));
    if (!subject.empty()) info->SetSubject(pdf_string(subject));
    if (!join(keywords).empty()) info->SetKeywords(pdf_string(join(keywords)));
    info->SetCreator(pdf_string(creator_name));
    // The language of the text, for screen readers and hyphenation.
    if (!b.language.empty()) document.set_language(b.language);
    document.SetPageMode(PoDoFo::ePdfPageModeUseBookmarks);
    document.SetPageLayout(b.layout == book_layout::long_strip ? PoDoFo::ePdfPageLayoutOneColumn
                                                               : PoDoFo::ePdfPageLayoutSinglePage);
    if (b.layout == book_layout::right_to_left) {
      // Viewers pair facing pages right to left when the document says so.
      PoDoFo::PdfName right_to_left("R2L");
      document.SetBindingDirection(right_to_left);
    }
  }

  std::string title;
  storage::stop_check stopping;
  std::filesystem::path target;
  storage::pending_file part;
  storage::file_output output;
  std::ostream stream;
  PoDoFo::PdfOutputDevice device;
  std::unique_lock<std::mutex> dating;  // held while the document is made, which dates it
  streamed_document document;
  PoDoFo::PdfOutlineItem* last_bookmark = nullptr;
  PoDoFo::PdfObject* node = nullptr;
  PoDoFo::PdfArray node_kids;
  PoDoFo::PdfArray root_kids;
  std::size_t pages = 0;
  std::size_t chapters_with_pages = 0;
  std::size_t animated_pages = 0;
  std::string first_animated;
  std::optional<std::string> cover_left_out;
  PoDoFo::pdf_objnum next_set_aside = 0;
  PoDoFo::pdf_objnum set_aside_end = 0;
  // WebP pages (decoded and deflated) and GIF pages (their codes re-packed: 1.7 ms a page of
  // typical_mixed's, which was three fifths of the writer's own time) are prepared apart; JPEG and
  // PNG pages pass through, read on the writer's thread. The name says what the service sent.
  static bool decoded_apart(const storage::page_entry& page) {
    return std::filesystem::path(page.file).extension() == ".webp";
  }
  static bool prepared_apart(const storage::page_entry& page) {
    return decoded_apart(page) || std::filesystem::path(page.file).extension() == ".gif";
  }
  // Asks the preparers for the WebP and GIF pages of the chapters to come, in reading order, up to
  // the pages held at once: those being prepared and a few waiting.
  void ask_ahead() {
    const std::size_t most_costly = preparation.threads() + pages_waiting_per_book;
    const std::size_t most_held = most_costly * quick_pages_per_costly_page;
    while (costly_ahead < most_costly && ahead.size() < most_held) {
      if (asking_chapter == coming.size() && !foresee_more()) return;
      // Foreseeing more only adds at the back, which leaves this reference good.
      const book_chapter& chapter = coming[asking_chapter];
      if (asking_page == chapter.pages.size()) {
        ++asking_chapter;
        asking_page = 0;
        continue;
      }
      const storage::page_entry& page = chapter.pages[asking_page++];
      if (!prepared_apart(page)) continue;
      const bool costly = decoded_apart(page);
      ahead.push_back({preparation.prepare(chapter.folder / page.file), costly});
      if (costly) ++costly_ahead;
    }
  }
  // Whether the one who foresees chapters told of more.
  bool foresee_more() {
    if (!look_further) return false;
    const std::size_t foreseen = coming.size();
    look_further();
    return coming.size() > foreseen;
  }
  // The first chapter to come is in: the asking goes on from where it is in the others.
  void chapter_written() {
    coming.pop_front();
    if (asking_chapter > 0) {
      --asking_chapter;
    } else {
      asking_page = 0;
    }
  }

  // The chapters foreseen and not yet written, the one being written first; the pages asked of
  // the preparers and not yet written, in reading order; and the next page to ask, page
  // `asking_page` of coming[asking_chapter].
  std::deque<book_chapter> coming;
  struct asked_page {
    std::future<prepared_page> prepared;
    bool costly = false;
  };
  std::deque<asked_page> ahead;
  std::size_t costly_ahead = 0;  // WebP pages in `ahead`
  std::size_t asking_chapter = 0;
  std::size_t asking_page = 0;
  std::function<void()> look_further;  // see look_further_with
  preparation_share preparation;       // last: what it asked is dropped before anything else goes
};

pdf_writer::pdf_writer(const book& header, const std::filesystem::path& target,
                       storage::stop_check stopping) {
  try {
    state_ = std::make_unique<state>(header, target, std::move(stopping));
  } catch (const PoDoFo::PdfError& problem) {
    throw error(error_category::storage,
                "cannot start the PDF " + target.string() + ": PDF library error " +
                    PoDoFo::PdfError::ErrorName(problem.GetError()) + "; check the disk");
  }
  try {
    state_->describe(header);
    if (header.cover) {
      // The cover is the series' picture, not a page of the book: one no PDF can hold is left out
      // (it stays in the title folder) rather than costing the book.
      std::optional<page_image> cover;
      try {
        cover = read_page_image(*header.cover);
      } catch (const undecodable_image& problem) {
        state_->cover_left_out =
            "the cover (" + header.cover->string() + ") cannot be decoded: " + problem.what();
      } catch (const error& problem) {
        if (problem.category() != error_category::unmakeable_book) throw;
        state_->cover_left_out = problem.what();
      }
      if (cover) {
        state_->begin_node(1, false);
        state_->add_page(*cover, "the cover", std::nullopt);
        state_->end_node();
      }
    }
  } catch (const PoDoFo::PdfError& problem) {
    state_->fail("put into the PDF the cover", header.cover.value_or(target), problem);
  }
}

pdf_writer::~pdf_writer() = default;

std::optional<std::string> pdf_writer::add_chapter(const book_chapter& chapter,
                                                   std::size_t number) {
  const std::string name = chapter_name(chapter, number);
  if (state_->coming.empty()) foresee(chapter);
  const book_chapter& told = state_->coming.front();
  if (told.folder != chapter.folder || told.pages.size() != chapter.pages.size()) {
    throw std::logic_error("the PDF's chapter " + chapter.folder.string() +
                           " is not the one foreseen next, " + told.folder.string());
  }
  if (chapter.pages.empty()) {
    state_->chapter_written();
    return std::nullopt;
  }
  state_->begin_node(chapter.pages.size(), true);
  // WebP and GIF pages are prepared ahead by other threads while the writer puts earlier pages
  // in: decoding and deflating a WebP page costs tens of milliseconds, re-packing a GIF's codes a
  // millisecond or two, writing either little. JPEG and PNG pages are read here as they come: they
  // pass through, and handing each to a thread cost more than reading it. Pages asked and left on
  // a return or a throw are dropped with the book, or prepared and thrown away.
  for (std::size_t i = 0; i < chapter.pages.size(); ++i) {
    storage::give_up_if_stopping(state_->stopping, state_->target);
    state_->stop_if_write_failed();
    const auto file = chapter.folder / chapter.pages[i].file;
    const std::string place = page_place(name, i + 1);
    state_->ask_ahead();
    std::optional<std::future<prepared_page>> prepared;
    if (state::prepared_apart(chapter.pages[i])) {
      // Asked in reading order, so the first asked and not yet written is this one.
      state::asked_page& asked = state_->ahead.front();
      prepared = std::move(asked.prepared);
      if (asked.costly) --state_->costly_ahead;
      state_->ahead.pop_front();
    }
    std::optional<page_image> page;
    try {
      page = prepared ? prepared->get().take() : read_page_image(file);
    } catch (const undecodable_image& problem) {
      return refusal(state_->title, place, file,
                     std::string("an image that cannot be decoded (") + problem.what() + ")");
    } catch (const error& problem) {
      if (problem.category() != error_category::unmakeable_book) throw;
      return refusal(state_->title, place, file, std::string("unusable: ") + problem.what());
    }
    try {
      state_->add_page(*page, place, i == 0 ? std::optional<std::string>(name) : std::nullopt);
    } catch (const PoDoFo::PdfError& problem) {
      state_->fail("put into the PDF the page", file, problem);
    }
  }
  state_->end_node();
  state_->chapter_written();
  ++state_->chapters_with_pages;
  // The chapter's bytes start for the disk once written, so the sync at the end waits for the last
  // alone.
  state_->stream.flush();
  state_->output.start_writeback();
  return std::nullopt;
}

void pdf_writer::settle() {
  state_->stream.flush();
  state_->output.settle();
  state_->stop_if_write_failed();
}

void pdf_writer::foresee(const book_chapter& chapter) { state_->coming.push_back(chapter); }

void pdf_writer::look_further_with(std::function<void()> look) {
  state_->look_further = std::move(look);
}

std::size_t pdf_writer::animated_pages() const { return state_->animated_pages; }

const std::string& pdf_writer::first_animated_page() const { return state_->first_animated; }

const std::optional<std::string>& pdf_writer::cover_left_out() const {
  return state_->cover_left_out;
}

void pdf_writer::finish() {
  if (state_->chapters_with_pages == 0) {
    throw error(error_category::other,
                "the book \"" + state_->title + "\" has no page: give it at least one chapter");
  }
  try {
    state_->end_tree();
    state_->document.Close();
  } catch (const PoDoFo::PdfError& problem) {
    state_->fail("write", state_->part.path(), problem);
  }
  settle();
  state_->output.fd().close(state_->part.path());
  check_whole(state_->part.path());
  state_->part.publish();
}

void write_pdf(const book& b, const std::filesystem::path& target) {
  book_pages(b);  // every page is there, and there is at least one
  pdf_writer writer(b, target);
  for (const book_chapter& chapter : b.chapters) writer.foresee(chapter);
  for (std::size_t c = 0; c < b.chapters.size(); ++c) {
    if (auto problem = writer.add_chapter(b.chapters[c], c + 1)) {
      throw error(error_category::unmakeable_book, *problem);
    }
  }
  writer.finish();
}

}  // namespace comicfetch::books
