#include "ravlek/core/cert_names.hpp"

#include "name_attributes.hpp"
#include "ravlek/core/x509_decode.hpp"
#include "ravlek/core/utf8.hpp"

namespace ravlek::core {

namespace x509 {

bool attribute_type_is(const X509_NAME_ENTRY* attribute, std::string_view oid) {
  return attribute != nullptr && oid_text(X509_NAME_ENTRY_get_object(attribute)) == oid;
}

der::Bytes attribute_content(const X509_NAME_ENTRY* attribute) {
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(attribute);
  if (value == nullptr) return {};
  const der::Bytes bytes(ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value)));
  // OpenSSL keeps a SEQUENCE or SET value as its whole encoding; the other
  // types as their content bytes already.
  const int type = ASN1_STRING_type(value);
  if (type == V_ASN1_SEQUENCE || type == V_ASN1_SET) {
    if (auto t = der::read_single(bytes)) return t->content;
  }
  return bytes;
}

std::optional<std::string> utf8_or_printable_value(const X509_NAME_ENTRY* attribute) {
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(attribute);
  if (value == nullptr) return std::nullopt;
  const der::Bytes bytes = attribute_content(attribute);
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING:
      if (!is_valid_utf8(der::as_text(bytes))) return std::nullopt;
      break;
    case V_ASN1_PRINTABLESTRING:
      if (!der::is_printable_string(bytes)) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace x509

namespace {
constexpr std::string_view SERIAL_NUMBER = "2.5.4.5";
constexpr std::string_view ORGANIZATION_NAME = "2.5.4.10";
}  // namespace

std::optional<std::string> subject_serial_number(const X509_NAME_ENTRY* attribute) {
  if (!x509::attribute_type_is(attribute, SERIAL_NUMBER)) return std::nullopt;
  const auto bytes = x509::attribute_content(attribute);
  if (!is_valid_utf8(x509::der::as_text(bytes))) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

std::optional<std::string> first_serial_number(SubjectCursor& cursor) {
  if (cursor.name == nullptr) return std::nullopt;
  const int count = X509_NAME_entry_count(cursor.name);
  while (cursor.next < count) {
    const X509_NAME_ENTRY* attribute = X509_NAME_get_entry(cursor.name, cursor.next++);
    if (auto text = subject_serial_number(attribute)) return text;
  }
  return std::nullopt;
}

std::optional<std::string> organization_value(const X509_NAME_ENTRY* attribute) {
  if (!x509::attribute_type_is(attribute, ORGANIZATION_NAME)) return std::nullopt;
  return x509::utf8_or_printable_value(attribute);
}

}  // namespace ravlek::core
