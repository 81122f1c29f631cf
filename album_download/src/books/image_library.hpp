// The image library (libvips), loaded the first time a page is decoded or processed: most runs
// never decode an image, and linking it would map its ~90 libraries into every run. Its header
// serves for types, enums and macros; its functions are called through vips() alone. Also the
// owners of its handles.
#pragma once

#include <vips/vips.h>

#include <memory>

namespace comicfetch::books {

// The library's functions this program calls, each typed from the header's own declaration (so a
// call is checked as a direct one would be) and resolved by that declaration's name.
struct vips_functions {
  decltype(&::vips_version) version = nullptr;
  decltype(&::vips_init) init = nullptr;
  decltype(&::vips_concurrency_set) concurrency_set = nullptr;
  decltype(&::vips_cache_set_max) cache_set_max = nullptr;
  decltype(&::vips_error_buffer) error_buffer = nullptr;
  decltype(&::vips_error_clear) error_clear = nullptr;
  decltype(&::vips_image_new_from_buffer) image_new_from_buffer = nullptr;
  decltype(&::vips_image_new_from_file) image_new_from_file = nullptr;
  decltype(&::vips_image_get_width) image_get_width = nullptr;
  decltype(&::vips_image_get_height) image_get_height = nullptr;
  decltype(&::vips_image_get_bands) image_get_bands = nullptr;
  decltype(&::vips_image_get_format) image_get_format = nullptr;
  decltype(&::vips_image_get_interpretation) image_get_interpretation = nullptr;
  decltype(&::vips_image_get_n_pages) image_get_n_pages = nullptr;
  decltype(&::vips_image_hasalpha) image_hasalpha = nullptr;
  decltype(&::vips_image_copy_memory) image_copy_memory = nullptr;
  decltype(&::vips_region_new) region_new = nullptr;
  decltype(&::vips_region_prepare) region_prepare = nullptr;
  decltype(&::vips_colourspace) colourspace = nullptr;
  decltype(&::vips_cast_uchar) cast_uchar = nullptr;
  decltype(&::vips_thumbnail) thumbnail = nullptr;
  decltype(&::vips_resize) resize = nullptr;
  decltype(&::vips_extract_area) extract_area = nullptr;
  decltype(&::vips_flatten) flatten = nullptr;
  decltype(&::vips_rot) rot = nullptr;
  decltype(&::vips_pngsave_buffer) pngsave_buffer = nullptr;
  decltype(&::vips_jpegsave_buffer) jpegsave_buffer = nullptr;
  decltype(&::vips_array_double_new) array_double_new = nullptr;
  decltype(&::vips_area_unref) area_unref = nullptr;
  // GLib's, which the library loads with it.
  decltype(&::g_object_ref) object_ref = nullptr;
  decltype(&::g_object_unref) object_unref = nullptr;
  decltype(&::g_free) free_memory = nullptr;
};

// Loads the library file `file` (kept loaded for the process's life) and resolves every function
// above, without starting it. Throws undecodable_image saying what is missing and how to mend it.
vips_functions load_vips(const char* file);

// The library the program was built against: loaded and started (one thread of its own, no
// operation cache) on the first call, on whichever thread makes it. Throws undecodable_image when
// it cannot be loaded or started (and tries again on the next call).
const vips_functions& vips();

struct image_release {
  void operator()(VipsImage* image) const noexcept;
};
using image_handle = std::unique_ptr<VipsImage, image_release>;

struct region_release {
  void operator()(VipsRegion* region) const noexcept;
};
using region_handle = std::unique_ptr<VipsRegion, region_release>;

struct memory_release {
  void operator()(void* memory) const noexcept;
};
using memory_handle = std::unique_ptr<void, memory_release>;

}  // namespace comicfetch::books
