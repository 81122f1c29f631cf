// The image library is loaded at run time: when it cannot be, the failure is the decoder's own
// (books then keep pages as served or refuse them), saying what is wrong and how to mend it.
#include "books/image_library.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "books/image_pixels.hpp"

namespace {

struct unloadable {
  const char* file;
  std::string says;
};

TEST(image_library, an_unloadable_library_is_an_undecodable_image_saying_how_to_mend_it) {
  const std::vector<unloadable> cases = {
      {"libcomicfetch-absent.so.0", "libcomicfetch-absent.so.0"},
      // zlib's soname, stable for decades and loaded in every test process: a real library
      // without the decoder's functions.
      {"libz.so.1", "libz.so.1 lacks vips_version"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.file);
    try {
      comicfetch::books::load_vips(row.file);
      ADD_FAILURE() << "loaded";
    } catch (const comicfetch::books::undecodable_image& failure) {
      const std::string what = failure.what();
      EXPECT_NE(what.find(row.says), std::string::npos) << what;
      EXPECT_NE(what.find("install the Debian package lib"), std::string::npos) << what;
    }
  }
}

}  // namespace
