#pragma once
// Shared reading of one subject attribute's value for the name helpers.
#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>

#include "der_reader.hpp"

namespace ravlek::core::x509 {

// True when the attribute's type renders as the dotted text oid.
bool attribute_type_is(const X509_NAME_ENTRY* attribute, std::string_view oid);

// The content bytes of the attribute's value, whatever its type.
der::Bytes attribute_content(const X509_NAME_ENTRY* attribute);

// The value when it is a UTF8String of valid UTF-8 or a PrintableString of
// PrintableString characters; other string types are passed over.
std::optional<std::string> utf8_or_printable_value(const X509_NAME_ENTRY* attribute);

}  // namespace ravlek::core::x509
