/*
 * Computes SHA-256 digests and empties OpenSSL's per-thread error queue into one text.
 */
#include "ravlek/core/base/openssl.hpp"

#include <openssl/err.h>

#include "ravlek/core/base/encoding.hpp"

namespace ravlek::core {

std::optional<Sha256> sha256(std::span<const std::uint8_t> bytes) {
  Sha256 md{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr) != 1 || len != md.size())
    return std::nullopt;
  return md;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  const auto md = sha256(bytes);
  // An empty string means that hashing failed; empty input still has a digest.
  return md ? hex_encode(*md) : std::string();
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> take_openssl_error(OpenSslErrorPick pick) {
  unsigned long picked = ERR_get_error();
  if (picked == 0) return std::nullopt;
  // ERR_get_error pops the oldest entry, so reading on until 0 leaves the newest in picked. Both
  // branches end with an empty queue, so no stale entry is reported for a later call.
  if (pick == OpenSslErrorPick::Newest) {
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) picked = code;
  } else {
    ERR_clear_error();
  }
  char buf[256];
  ERR_error_string_n(picked, buf, sizeof buf);
  return std::string(buf);
}

}  // namespace ravlek::core
