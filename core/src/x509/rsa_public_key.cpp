#include "rsa_public_key.hpp"

#include <bit>

namespace ravlek::core::x509::der {

namespace {

// The magnitude bytes of a DER INTEGER that must not be negative.
std::optional<Bytes> unsigned_integer(const std::optional<Tlv>& t) {
  if (!t || !t->is(TagClass::Universal, false, TAG_INTEGER) || t->content.empty()) return std::nullopt;
  Bytes c = t->content;
  if (c[0] & 0x80) return std::nullopt;  // negative
  if (c.size() > 1 && c[0] == 0) {
    if ((c[1] & 0x80) == 0) return std::nullopt;  // not minimal
    c = c.subspan(1);                              // the sign byte
  }
  return c;
}

}  // namespace

std::optional<std::size_t> rsa_modulus_bits(Bytes rsa_public_key) {
  auto seq = read_single(rsa_public_key);
  if (!seq || !seq->is_sequence()) return std::nullopt;
  Reader r(seq->content);
  auto modulus = unsigned_integer(r.next());
  auto exponent = unsigned_integer(r.next());
  if (!modulus || !exponent || !r.at_end()) return std::nullopt;
  return modulus->size() * 8 - static_cast<std::size_t>(std::countl_zero((*modulus)[0]));
}

}  // namespace ravlek::core::x509::der
