// The PDF's file output: what a library writes through it, seeks back included, is what the file
// holds once settled, and a failed write is remembered rather than lost on the writing thread.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>

#include "book_samples.hpp"
#include "storage/file_output.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace comicfetch;

storage::file_descriptor new_file(const std::filesystem::path& path) {
  return storage::file_descriptor{
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
}

// The bytes as a file holds them after each write at a position: overwritten, or grown.
void put(std::string& model, std::size_t at, const std::string& bytes) {
  if (model.size() < at + bytes.size()) model.resize(at + bytes.size(), '\0');
  model.replace(at, bytes.size(), bytes);
}

// Writes of every size (a few bytes, as the library's dictionaries; megabytes, as its images),
// seeks back a few bytes (as the library does at each stream), back into what was already handed
// over, forward again and to the end, flushes and writeback marks: several times the output's
// rooms, so each is handed over and taken again.
TEST(file_output, the_file_holds_what_was_written_where_it_was_sought) {
  test_support::temp_dir dir;
  const auto path = dir.path() / "book.pdf.part";
  std::mt19937 random(20270105);
  std::string model;
  std::size_t here = 0;
  {
    storage::file_output output(new_file(path));
    std::ostream stream(&output);
    for (int step = 0; step < 1500; ++step) {
      const unsigned kind = random() % 10;
      if (kind < 6) {
        const unsigned scale = random() % 100;
        const std::size_t size = scale == 0   ? random() % (3 << 20)
                                 : scale < 20 ? random() % (100 << 10)
                                              : random() % 300;
        std::string bytes(size, '\0');
        for (char& c : bytes) c = static_cast<char>('a' + random() % 26);
        stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        put(model, here, bytes);
        here += size;
      } else if (kind == 6) {
        here -= std::min<std::size_t>(here, 7);
        stream.seekp(static_cast<std::streamoff>(here));
      } else if (kind == 7) {
        here = model.empty() ? 0 : random() % model.size();
        stream.seekp(static_cast<std::streamoff>(here));
      } else if (kind == 8) {
        here = model.size();
        stream.seekp(0, std::ios_base::end);
      } else if (random() % 2 == 0) {
        stream.flush();
      } else {
        stream.flush();
        output.start_writeback();
      }
      ASSERT_TRUE(stream.good()) << "step " << step;
      ASSERT_EQ(static_cast<std::size_t>(stream.tellp()), here) << "step " << step;
    }
    stream.flush();
    output.settle();
    EXPECT_EQ(output.failure(), 0);
  }
  ASSERT_GT(model.size(), std::size_t{8} << 20) << "too few rooms handed over to show anything";
  EXPECT_TRUE(test_support::read_file(path) == model) << "the file differs from what was written";
}

// The write fails on the writing thread, as a full disk does: the failure is told, with its
// errno, and nothing written after it reports success.
TEST(file_output, a_failed_write_is_told_once_settled_and_fails_what_follows) {
  test_support::temp_dir dir;
  const book_samples::file_size_limit limit(64 * 1024);
  storage::file_output output(new_file(dir.path() / "book.pdf.part"));
  std::ostream stream(&output);
  const std::string bytes(256 * 1024, 'x');
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  stream.flush();
  output.settle();
  EXPECT_EQ(output.failure(), EFBIG);
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  stream.flush();
  EXPECT_FALSE(stream.good());
}

}  // namespace
