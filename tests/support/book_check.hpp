// The outside validators that judge a book: epubcheck for EPUB, qpdf for PDF.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace test_support {

// Runs a checking tool by its full path, with a clear way out when it is missing.
inline process_result run_tool(const std::string& program, const std::vector<std::string>& args) {
  if (!std::filesystem::exists(program)) {
    throw std::runtime_error(program + " is missing: run bash scripts/install-deps --tests");
  }
  process_options options;
  options.args = args;
  return run_process(program, options);
}

// Set by the sanitizer stages of scripts/test: epubcheck judges the bytes of a book, which their
// builds write exactly as the plain build does (whose stage runs it), and its JVM took over half
// of each stage's CPU (about 4 s a book, fifty books).
inline constexpr const char* epubcheck_left_to_plain_build = "COMICFETCH_TEST_EPUBCHECK_ELSEWHERE";

// epubcheck's verdict: an empty string when it found nothing at all to report.
inline std::string epubcheck(const std::filesystem::path& file) {
  if (const char* elsewhere = std::getenv(epubcheck_left_to_plain_build);
      elsewhere != nullptr && std::string_view{elsewhere} == "1") {
    return {};
  }
  const std::string jar = "/usr/share/java/epubcheck.jar";
  if (!std::filesystem::exists(jar)) {
    throw std::runtime_error(jar + " is missing: run bash scripts/install-deps --tests");
  }
  // The JVM's start-up dominates a check this small: the quick compiler alone and the simplest
  // collector halve its CPU time.
  const auto result = run_tool(
      "/usr/bin/java", {"-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC", "-jar", jar, file.string()});
  const bool clean =
      result.exit_code == 0 &&
      result.out.find("Messages: 0 fatals / 0 errors / 0 warnings") != std::string::npos;
  return clean ? std::string() : result.out + result.err;
}

// What qpdf --check says of the file; holds qpdf_clean when the file is sound.
inline constexpr const char* qpdf_clean = "No syntax or stream encoding errors found";
inline std::string qpdf_check(const std::filesystem::path& file) {
  const auto check = run_tool("/usr/bin/qpdf", {"--check", file.string()});
  return check.exit_code == 0
             ? check.out
             : "exit " + std::to_string(check.exit_code) + ": " + check.out + check.err;
}

}  // namespace test_support
