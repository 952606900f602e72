/*
 * Wraps the OpenSSL calls that decode a certificate and render object identifiers as text.
 * Failures come back as values, an error text or an empty string, and the failing OpenSSL calls
 * have their queued errors cleared.
 */
#include "ravlek/core/x509/x509_decode.hpp"

#include <openssl/err.h>
#include <openssl/objects.h>

#include <climits>
#include <vector>

namespace ravlek::core {

namespace {

// The first (innermost) error of OpenSSL's queue as text; clears the queue
// so that nothing is left behind for the next caller on this thread.
std::string take_openssl_error() {
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  const char* reason = first != 0 ? ERR_reason_error_string(first) : nullptr;
  const char* lib = first != 0 ? ERR_lib_error_string(first) : nullptr;
  std::string text = "X.509 decoding failed";
  if (reason != nullptr) text += std::string(" (") + (lib ? std::string(lib) + ": " : "") + reason + ")";
  return text;
}

}  // namespace

Result<X509Ptr, std::string> decode_certificate(std::span<const std::uint8_t> der) {
  if (der.empty()) return fail(std::string("empty input"));
  // d2i_X509 takes its length as a long, so this keeps the cast below from overflowing.
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) return fail(std::string("input too large"));
  // Drops older errors, so a failure text describes this decoding.
  ERR_clear_error();
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return fail(take_openssl_error());
  ERR_clear_error();
  return cert;
}

std::string oid_text(const ASN1_OBJECT* oid) {
  if (oid == nullptr) return {};
  char small[96];
  // The final 1 forces dotted numbers even for identifiers OpenSSL has names for; callers compare
  // against dotted constants.
  const int n = OBJ_obj2txt(small, sizeof small, oid, 1);
  if (n <= 0) {
    ERR_clear_error();
    return {};
  }
  // The return value is the full length even when the text was cut: 95 characters fit beside the
  // terminator, 96 need the larger buffer.
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::vector<char> big(static_cast<std::size_t>(n) + 1);
  const int m = OBJ_obj2txt(big.data(), static_cast<int>(big.size()), oid, 1);
  if (m != n) return {};
  return std::string(big.data(), static_cast<std::size_t>(m));
}

}  // namespace ravlek::core
