#pragma once
// Names of a certificate: the RFC 4514 text of a subject or issuer, and
// readers of single subject attributes (the serialNumber texts a signer is
// matched by, the organization a holder name is shown with).
#include <openssl/x509.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ravlek/result.hpp"

namespace ravlek::core {

// The RFC 4514 text form of a Name, as written in subject and issuer; fails
// when an attribute value cannot be encoded.
Result<std::string, std::string> name_text(const X509_NAME* name);
// The RFC 4514 text form of a DER Name (the SEQUENCE of RDNs), as written in
// subject and issuer; fails when the bytes are not a Name.
Result<std::string, std::string> name_text_from_der(std::span<const std::uint8_t> name_der);

// serialNumber ("2.5.4.5"): the value's content bytes as they are, whatever
// its string type, when they are valid UTF-8; nothing for any other
// attribute type or for bytes that are not UTF-8.
std::optional<std::string> subject_serial_number(const X509_NAME_ENTRY* attribute);

// Position of a walk over a subject's attributes in RDN order and, within an
// RDN, attribute order (OpenSSL keeps them flattened in that order).
struct SubjectCursor {
  const X509_NAME* name = nullptr;
  int next = 0;
};

// The next serialNumber text from the cursor on, or nothing when no further
// one exists; the cursor moves past the attribute returned (or to the end).
std::optional<std::string> first_serial_number(SubjectCursor& cursor);

// organizationName ("2.5.4.10") whose value is a UTF8String of valid UTF-8,
// or else a PrintableString of PrintableString characters; nothing otherwise.
std::optional<std::string> organization_value(const X509_NAME_ENTRY* attribute);

}  // namespace ravlek::core
