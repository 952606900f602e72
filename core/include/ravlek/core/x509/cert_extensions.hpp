#pragma once
// Readers of a decoded certificate's extensions: the raw value of one
// extension, and the OCSP responder address of authorityInfoAccess.
#include <openssl/x509.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravlek::core {

// The contents of the extnValue OCTET STRING of the first extension whose
// extnID has the same encoded bytes as oid, in certificate order; nothing
// when no extension matches (or the certificate has none).
std::optional<std::vector<std::uint8_t>> find_extension(const X509* cert, const ASN1_OBJECT* oid);
// The same with the identifier as dotted text ("2.5.29.31"); a text that is
// no identifier matches nothing.
std::optional<std::vector<std::uint8_t>> find_extension(const X509* cert, std::string_view dotted_oid);

// The first id-ad-ocsp access description of authorityInfoAccess whose
// location is a URI, unchanged. Nothing when the extension is absent, does
// not decode strictly (an x400Address location or trailing bytes included),
// or holds no such description.
std::optional<std::string> ocsp_url(const X509* cert);

}  // namespace ravlek::core
