// Streaming SHA-256 over OpenSSL's EVP interface.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace comicfetch::storage {

class sha256 {
 public:
  sha256();
  void update(std::string_view bytes);
  // Lower-case hex of everything given since construction or the last reset().
  std::string hex_digest();
  void reset();

 private:
  struct context_deleter {
    void operator()(evp_md_ctx_st* context) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, context_deleter> context_;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace comicfetch::storage
