#pragma once
// Size of an RSA key from its RSAPublicKey encoding. Read with our DER reader
// because a key OpenSSL refuses to load must still be measured (as 0 bits)
// rather than fail the whole certificate.
#include <cstddef>
#include <optional>

#include "der_reader.hpp"

namespace ravlek::core::x509::der {

// RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }, both
// non-negative and minimally encoded, nothing after them. The modulus size in
// bits: eight per byte (without the leading zero sign byte) minus the leading
// zero bits of the first byte. Nothing when the bytes do not decode.
std::optional<std::size_t> rsa_modulus_bits(Bytes rsa_public_key);

}  // namespace ravlek::core::x509::der
