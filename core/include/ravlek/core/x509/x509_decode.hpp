#pragma once
// Decoding of a certificate's DER with OpenSSL, an owning handle, and object
// identifiers as dotted-decimal text (the form every rule compares).
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "ravlek/core/base/openssl.hpp"
#include "ravlek/result.hpp"

namespace ravlek::core {

// Decodes one X.509 certificate from the start of der. Bytes after the
// certificate are allowed: some tokens return the value padded to their file
// size. The error is the decoder's text.
Result<X509Ptr, std::string> decode_certificate(std::span<const std::uint8_t> der);

// "2.5.29.32": arcs in decimal without leading zeros, never a name. The empty
// text for a null or unrenderable identifier.
std::string oid_text(const ASN1_OBJECT* oid);

}  // namespace ravlek::core
