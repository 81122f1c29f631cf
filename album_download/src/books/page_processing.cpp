#include "books/page_processing.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>

#include "books/image_library.hpp"
#include "books/image_pixels.hpp"
#include "comicfetch/comicfetch.hpp"
#include "storage/files.hpp"
#include "storage/sha256.hpp"

namespace comicfetch::books {
namespace {

// A long strip's box has no height to speak of: the image library's own largest coordinate.
constexpr int unbounded_height = VIPS_MAX_COORD;
// The filter that keeps line art sharp when scaling down; the library's best for reduction.
constexpr VipsKernel scaling_filter = VIPS_KERNEL_LANCZOS3;
// zlib's usual balance: higher levels cost several times the time for a few percent.
constexpr int png_compression = 6;
// What a transparent pixel becomes: the white of the page around it.
constexpr double page_white = 255;

// The library's own words for what went wrong, from its (process-wide) error buffer.
[[noreturn]] void fail(const std::filesystem::path& source, const std::string& doing) {
  std::string why = vips().error_buffer();
  vips().error_clear();
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  std::replace(why.begin(), why.end(), '\n', ';');
  throw undecodable_image(source.filename().string() + " cannot be " + doing +
                          (why.empty() ? "" : ": " + why));
}

image_handle checked(const std::filesystem::path& source, VipsImage* image, int status,
                     const std::string& doing) {
  if (status != 0 || image == nullptr) {
    if (image != nullptr) vips().object_unref(image);
    fail(source, doing);
  }
  return image_handle(image);
}

// Scaled down to fit the box (never up), proportions kept. From a file, the library shrinks a JPEG
// while decoding it, so a large page never sits in memory at its full size.
image_handle fit_file(const std::filesystem::path& source, int width, int height) {
  VipsImage* out = nullptr;
  const int status = vips().thumbnail(source.c_str(), &out, width, "height", height, "size",
                                      VIPS_SIZE_DOWN, "no_rotate", TRUE, nullptr);
  return checked(source, out, status, "decoded");
}

image_handle fit_image(const std::filesystem::path& source, VipsImage* in, int width, int height) {
  const double scale = std::min({1.0, static_cast<double>(width) / vips().image_get_width(in),
                                 static_cast<double>(height) / vips().image_get_height(in)});
  if (scale >= 1.0) {
    vips().object_ref(in);
    return image_handle(in);
  }
  VipsImage* out = nullptr;
  const int status = vips().resize(in, &out, scale, "kernel", scaling_filter, nullptr);
  image_handle fitted = checked(source, out, status, "scaled");
  // Rounding may leave a pixel over the box; the box is the promise.
  const int w = std::min(width, vips().image_get_width(fitted.get()));
  const int h = std::min(height, vips().image_get_height(fitted.get()));
  if (w == vips().image_get_width(fitted.get()) && h == vips().image_get_height(fitted.get())) {
    return fitted;
  }
  VipsImage* cut = nullptr;
  return checked(source, cut, vips().extract_area(fitted.get(), &cut, 0, 0, w, h, nullptr),
                 "scaled");
}

// 8-bit grey or sRGB without transparency: what a JPEG holds and an e-reader shows.
image_handle plain_pixels(const std::filesystem::path& source, image_handle image, bool greyscale) {
  VipsImage* step = nullptr;
  if (vips().image_hasalpha(image.get())) {
    const std::array<double, 4> white = {page_white, page_white, page_white, page_white};
    VipsArrayDouble* background =
        vips().array_double_new(white.data(), std::min(vips().image_get_bands(image.get()) - 1, 4));
    const int status = vips().flatten(image.get(), &step, "background", background, nullptr);
    vips().area_unref(VIPS_AREA(background));
    image = checked(source, step, status, "flattened");
  }
  image = checked(
      source, step,
      vips().colourspace(image.get(), &step,
                         greyscale ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, nullptr),
      "converted to " + std::string(greyscale ? "grey" : "RGB"));
  if (vips().image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    image = checked(source, step, vips().cast_uchar(image.get(), &step, nullptr), "converted");
  }
  return image;
}

std::string encoded(const std::filesystem::path& source, VipsImage* image, bool png, int quality) {
  void* buffer = nullptr;
  std::size_t length = 0;
  const int status = png ? vips().pngsave_buffer(image, &buffer, &length, "compression",
                                                 png_compression, "strip", TRUE, nullptr)
                         : vips().jpegsave_buffer(image, &buffer, &length, "Q", quality,
                                                  "optimize_coding", TRUE, "strip", TRUE, nullptr);
  const memory_handle owned(buffer);
  if (status != 0 || buffer == nullptr) fail(source, png ? "written as PNG" : "written as JPEG");
  return std::string(static_cast<const char*>(buffer), length);
}

storage::page_entry write_page(const std::filesystem::path& source, image_handle image,
                               storage::image_kind kind, const device_target& target,
                               const std::filesystem::path& folder, const std::string& stem) {
  image = plain_pixels(source, std::move(image), target.greyscale);
  // The page is read from its file once, in order; its fitted pixels (a screen's worth) are kept
  // for the one or two encodings that follow.
  VipsImage* in_memory = vips().image_copy_memory(image.get());
  image = checked(source, in_memory, in_memory == nullptr ? -1 : 0, "decoded");
  std::string bytes = encoded(source, image.get(), false, target.quality);
  std::string extension = ".jpg";
  // Line art and flat tones compress better losslessly; photographs and screentone do not. Pages
  // served as JPEG are photographs to begin with.
  if (kind == storage::image_kind::png || kind == storage::image_kind::gif) {
    std::string lossless = encoded(source, image.get(), true, target.quality);
    if (lossless.size() < bytes.size()) {
      bytes = std::move(lossless);
      extension = ".png";
    }
  }
  const std::string name = stem + extension;
  storage::write_file_atomically(folder / name, bytes, storage::durability::not_needed);
  return {name, bytes.size(), storage::sha256_hex(bytes)};
}

}  // namespace

std::vector<storage::page_entry> fit_page(const std::filesystem::path& source,
                                          const image_header& header, const page_shape& shape,
                                          const device_target& target,
                                          const std::filesystem::path& folder,
                                          const std::string& stem) {
  const int height = shape.long_strip ? unbounded_height : target.height;
  if (!shape.spread || target.spreads == spread_handling::keep) {
    return {write_page(source, fit_file(source, target.width, height), header.kind, target, folder,
                       stem)};
  }
  if (target.spreads == spread_handling::rotate) {
    // Fitted on its side, then turned so the half read first is on top: a left-to-right spread a
    // quarter clockwise, a right-to-left one a quarter anticlockwise.
    image_handle fitted = fit_file(source, target.height, target.width);
    VipsImage* turned = nullptr;
    const int status = vips().rot(fitted.get(), &turned,
                                  shape.right_to_left ? VIPS_ANGLE_D270 : VIPS_ANGLE_D90, nullptr);
    return {write_page(source, checked(source, turned, status, "turned"), header.kind, target,
                       folder, stem)};
  }
  // Split: each half a page of its own, the half read first first.
  VipsImage* loaded = nullptr;
  loaded = vips().image_new_from_file(source.c_str(), nullptr);
  const image_handle whole = checked(source, loaded, loaded == nullptr ? -1 : 0, "decoded");
  const int width = vips().image_get_width(whole.get());
  const int left_width = width / 2;
  const std::array<std::pair<int, int>, 2> halves = {std::pair{0, left_width},
                                                     std::pair{left_width, width - left_width}};
  std::vector<storage::page_entry> pages;
  for (int i = 0; i < 2; ++i) {
    const auto [left, w] = halves[static_cast<std::size_t>(shape.right_to_left ? 1 - i : i)];
    VipsImage* half = nullptr;
    const int status = vips().extract_area(whole.get(), &half, left, 0, w,
                                           vips().image_get_height(whole.get()), nullptr);
    const image_handle cut = checked(source, half, status, "split");
    pages.push_back(write_page(source, fit_image(source, cut.get(), target.width, target.height),
                               header.kind, target, folder, stem + (i == 0 ? "a" : "b")));
  }
  return pages;
}

fitted_chapter fit_chapter(const book_chapter& chapter, book_layout layout,
                           const device_target& target, const std::filesystem::path& folder) {
  storage::make_folder(folder);
  std::vector<image_header> headers;
  headers.reserve(chapter.pages.size());
  std::size_t landscape = 0;
  for (const auto& page : chapter.pages) {
    headers.push_back(read_image_header(chapter.folder / page.file));
    if (headers.back().width > headers.back().height) ++landscape;
  }
  // A series drawn in landscape has no spreads; nor has a strip, nor a screen held sideways.
  const bool portrait_series = landscape * 2 < chapter.pages.size();
  const bool portrait_screen = target.height >= target.width;
  fitted_chapter fitted;
  fitted.chapter.title = chapter.title;
  fitted.chapter.folder = folder;
  for (std::size_t i = 0; i < chapter.pages.size(); ++i) {
    const auto source = chapter.folder / chapter.pages[i].file;
    const page_shape shape{layout != book_layout::long_strip && portrait_series &&
                               portrait_screen && headers[i].width > headers[i].height,
                           layout == book_layout::right_to_left, layout == book_layout::long_strip};
    const std::string stem = std::filesystem::path{chapter.pages[i].file}.stem().string();
    try {
      for (auto& page : fit_page(source, headers[i], shape, target, folder, stem)) {
        fitted.chapter.pages.push_back(std::move(page));
      }
    } catch (const undecodable_image& why) {
      // The book still shows it as the service sent it; whether its format can hold that is for
      // the book's writer to say.
      std::error_code failed;
      std::filesystem::copy_file(source, folder / chapter.pages[i].file,
                                 std::filesystem::copy_options::overwrite_existing, failed);
      if (failed) throw storage::storage_failure("copy the page", source, failed.value());
      fitted.chapter.pages.push_back(chapter.pages[i]);
      if (fitted.kept_as_served++ == 0) {
        // With why: a decoder that could not be loaded at all is for the person to mend.
        fitted.first_kept =
            "page " + std::to_string(i + 1) + " of " + chapter.title + ": " + why.what();
      }
    }
  }
  return fitted;
}

std::optional<std::filesystem::path> fit_cover(const std::filesystem::path& cover,
                                               const device_target& target,
                                               const std::filesystem::path& folder) {
  storage::make_folder(folder);
  try {
    const auto header = read_image_header(cover);
    const auto pages = fit_page(cover, header, {}, target, folder, "cover");
    return folder / pages.front().file;
  } catch (const undecodable_image&) {
    return std::nullopt;
  } catch (const error& unreadable) {
    if (unreadable.category() == error_category::storage) throw;
    return std::nullopt;
  }
}

}  // namespace comicfetch::books
