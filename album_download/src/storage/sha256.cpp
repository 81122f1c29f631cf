/*
 * Keeps one OpenSSL digest context ready for input: construction starts it, updates feed it in
 * pieces of any size, and taking the digest starts it afresh for the next input. A step that
 * OpenSSL reports as failed throws, so no partial digest is returned.
 */
#include "storage/sha256.hpp"

#include <openssl/evp.h>

#include "comicfetch/comicfetch.hpp"

namespace comicfetch::storage {
namespace {

// A hash that cannot be computed leaves every page unverifiable: nothing can go on.
[[noreturn]] void hashing_failed(const char* step) {
  throw error(error_category::other, std::string{"cannot compute SHA-256 ("} + step +
                                         " failed in the OpenSSL library); check that the "
                                         "installed OpenSSL is whole and run again");
}

}  // namespace

void sha256::context_deleter::operator()(evp_md_ctx_st* context) const noexcept {
  EVP_MD_CTX_free(context);
}

sha256::sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_) hashing_failed("setting up");
  reset();
}

void sha256::reset() {
  if (EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
    hashing_failed("starting");
  }
}

void sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
    hashing_failed("reading bytes");
  }
}

std::string sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) {
    hashing_failed("finishing");
  }
  static const char* hex = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High four bits first, so byte 0x3a becomes "3a"; SHA-256's 32 bytes give 64 characters.
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  // A finalised context takes no more updates until initialised again; without this, the next
  // update would fail or hash wrongly.
  reset();
  return text;
}

std::string sha256_hex(std::string_view bytes) {
  sha256 hash;
  hash.update(bytes);
  return hash.hex_digest();
}

}  // namespace comicfetch::storage
