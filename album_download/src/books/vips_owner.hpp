// Owners of the image library's handles, shared by the decoder and the page processing, and the
// library's one start for the process.
#pragma once

#include <vips/vips.h>

#include <memory>

namespace comicfetch::books {

struct image_release {
  void operator()(VipsImage* image) const noexcept { g_object_unref(image); }
};
using image_handle = std::unique_ptr<VipsImage, image_release>;

struct memory_release {
  void operator()(void* memory) const noexcept { g_free(memory); }
};
using memory_handle = std::unique_ptr<void, memory_release>;

// Starts the library once for the process (one thread of its own, no operation cache). Throws
// undecodable_image when it cannot start.
void start_image_library();

}  // namespace comicfetch::books
