// A disk failure's message says what to do about that failure, not about another one.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <tuple>

#include "comicfetch/comicfetch.hpp"
#include "storage/files.hpp"

namespace {

TEST(storage_failure, advice_fits_the_cause) {
  // Each row must deduce to the same tuple of int and const char*, or the braced list has no
  // single element type and the loop won't compile.
  for (const auto& [code, advice] :
       {std::tuple{ENOSPC, "free some space"}, std::tuple{EDQUOT, "free some space"},
        std::tuple{EACCES, "fix its permissions"}, std::tuple{EROFS, "choose a writable folder"},
        std::tuple{EMFILE, "ulimit -n"}, std::tuple{ENFILE, "ulimit -n"},
        std::tuple{EIO, "check the folder"}}) {
    // The error number is passed in as an argument, so no real disk fault is needed.
    const auto failure = comicfetch::storage::storage_failure("write", "/album/001.png", code);
    const std::string message = failure.what();
    EXPECT_EQ(failure.category(), comicfetch::error_category::storage);
    EXPECT_NE(message.find("cannot write /album/001.png"), std::string::npos) << message;
    // Printing the code identifies the failing row, and EXPECT lets the later rows still run.
    EXPECT_NE(message.find(advice), std::string::npos) << code << ": " << message;
  }
}

}  // namespace
