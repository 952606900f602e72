/*
 * Hashes a byte string with OpenSSL and returns the digest as 64 lowercase hex digits.
 */
#include "ravlek/test/sha256.hpp"

#include <openssl/sha.h>

#include <cstdio>

namespace ravlek::test {

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  char text[2 * SHA256_DIGEST_LENGTH + 1];
  // Each call writes two digits and a NUL, which the next pass overwrites.
  for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(text + 2 * i, 3, "%02x", md[i]);
  return std::string(text, 2 * SHA256_DIGEST_LENGTH);
}

}  // namespace ravlek::test
