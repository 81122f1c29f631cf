#include "books/image_library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "books/image_pixels.hpp"

namespace comicfetch::books {
namespace {

// The run-time name (soname) of the library the program was compiled against, read from it by
// the build: its functions are the ones the header declares.
constexpr const char* library_file = COMICFETCH_VIPS_SONAME;
// The Debian package that installs that file, for the person told to install it.
constexpr const char* library_package = COMICFETCH_VIPS_PACKAGE;
// Our book thread is the worker: the decoder's own pool would only add threads that compete with
// the download for the machine.
constexpr int decoder_threads = 1;
// Each page is decoded once: a cache of operations would only hold memory.
constexpr int cached_operations = 0;
// vips_version's questions: the library's version, and the interface (ABI) it implements, which
// is its current interface less the age it stays compatible for.
constexpr int version_major = 0;
constexpr int version_minor = 1;
constexpr int version_micro = 2;
constexpr int interface_current = 3;
constexpr int interface_age = 5;

std::string how_to_mend() { return std::string("install the Debian package ") + library_package; }

struct library_close {
  void operator()(void* library) const noexcept { dlclose(library); }
};
using library_handle = std::unique_ptr<void, library_close>;

template <typename function>
void resolve(void* library, const char* file, const char* name, function& into) {
  void* found = dlsym(library, name);
  if (found == nullptr) {
    const char* why = dlerror();
    throw undecodable_image(std::string("the image decoder ") + file + " lacks " + name + " (" +
                            (why == nullptr ? "no such function" : why) +
                            "): it is not the " VIPS_VERSION
                            " (or later) this program was built with; " +
                            how_to_mend());
  }
  into = reinterpret_cast<function>(found);
}

// What VIPS_INIT does, with the mismatch as an exception rather than warnings printed by GLib.
void start(const vips_functions& api) {
  const int interface = api.version(interface_current) - api.version(interface_age);
  if (interface != VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE) {
    throw undecodable_image(std::string("the image decoder ") + library_file + " is version " +
                            std::to_string(api.version(version_major)) + "." +
                            std::to_string(api.version(version_minor)) + "." +
                            std::to_string(api.version(version_micro)) +
                            ", whose interface is not the one of the " +
                            VIPS_VERSION " this program was built with; " + how_to_mend());
  }
  if (api.init("comicfetch") != 0) {
    throw undecodable_image("the image decoder could not start: " +
                            std::string(api.error_buffer()));
  }
  api.concurrency_set(decoder_threads);
  api.cache_set_max(cached_operations);
}

// Written once, under `loaded`, before any handle exists; only read after.
vips_functions loaded_functions;
std::once_flag loaded;

}  // namespace

vips_functions load_vips(const char* file) {
  // RTLD_NOW: a missing function fails here, with a message, not at the first call to it.
  // RTLD_LOCAL: its many libraries' names stay out of the program's own look-ups.
  library_handle library(dlopen(file, RTLD_NOW | RTLD_LOCAL));
  if (!library) {
    const char* why = dlerror();
    throw undecodable_image(std::string("the image decoder cannot be loaded (") +
                            (why == nullptr ? file : why) + "): " + how_to_mend());
  }
  vips_functions api;
  resolve(library.get(), file, "vips_version", api.version);
  resolve(library.get(), file, "vips_init", api.init);
  resolve(library.get(), file, "vips_concurrency_set", api.concurrency_set);
  resolve(library.get(), file, "vips_cache_set_max", api.cache_set_max);
  resolve(library.get(), file, "vips_error_buffer", api.error_buffer);
  resolve(library.get(), file, "vips_error_clear", api.error_clear);
  resolve(library.get(), file, "vips_image_new_from_buffer", api.image_new_from_buffer);
  resolve(library.get(), file, "vips_image_new_from_file", api.image_new_from_file);
  resolve(library.get(), file, "vips_image_get_width", api.image_get_width);
  resolve(library.get(), file, "vips_image_get_height", api.image_get_height);
  resolve(library.get(), file, "vips_image_get_bands", api.image_get_bands);
  resolve(library.get(), file, "vips_image_get_format", api.image_get_format);
  resolve(library.get(), file, "vips_image_get_interpretation", api.image_get_interpretation);
  resolve(library.get(), file, "vips_image_get_n_pages", api.image_get_n_pages);
  resolve(library.get(), file, "vips_image_hasalpha", api.image_hasalpha);
  resolve(library.get(), file, "vips_image_copy_memory", api.image_copy_memory);
  resolve(library.get(), file, "vips_region_new", api.region_new);
  resolve(library.get(), file, "vips_region_prepare", api.region_prepare);
  resolve(library.get(), file, "vips_colourspace", api.colourspace);
  resolve(library.get(), file, "vips_cast_uchar", api.cast_uchar);
  resolve(library.get(), file, "vips_thumbnail", api.thumbnail);
  resolve(library.get(), file, "vips_resize", api.resize);
  resolve(library.get(), file, "vips_extract_area", api.extract_area);
  resolve(library.get(), file, "vips_flatten", api.flatten);
  resolve(library.get(), file, "vips_rot", api.rot);
  resolve(library.get(), file, "vips_pngsave_buffer", api.pngsave_buffer);
  resolve(library.get(), file, "vips_jpegsave_buffer", api.jpegsave_buffer);
  resolve(library.get(), file, "vips_array_double_new", api.array_double_new);
  resolve(library.get(), file, "vips_area_unref", api.area_unref);
  // GLib's, found among the libraries this one loaded.
  resolve(library.get(), file, "g_object_ref", api.object_ref);
  resolve(library.get(), file, "g_object_unref", api.object_unref);
  resolve(library.get(), file, "g_free", api.free_memory);
  // Kept for the process's life on purpose: once started, the library has threads and registered
  // types of its own that unloading it would leave pointing at nothing.
  static_cast<void>(library.release());
  return api;
}

const vips_functions& vips() {
  std::call_once(loaded, [] {
    const vips_functions api = load_vips(library_file);
    start(api);
    loaded_functions = api;
  });
  return loaded_functions;
}

// A handle exists only once vips() has returned, so the functions are there to release it.
void image_release::operator()(VipsImage* image) const noexcept {
  loaded_functions.object_unref(image);
}

void region_release::operator()(VipsRegion* region) const noexcept {
  loaded_functions.object_unref(region);
}

void memory_release::operator()(void* memory) const noexcept {
  loaded_functions.free_memory(memory);
}

}  // namespace comicfetch::books
