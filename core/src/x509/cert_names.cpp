// Names of a certificate: the subject and issuer texts (RFC 4514 with our
// short-name table; OpenSSL's own RFC 2253/4514 printer uses its own short
// names and escapes, so the form is written here) and the readers of single
// subject attributes.
#include "ravlek/core/x509/cert_names.hpp"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <vector>

#include "name_attributes.hpp"
#include "ravlek/core/base/encoding.hpp"
#include "ravlek/core/base/openssl.hpp"
#include "ravlek/core/base/utf8.hpp"
#include "ravlek/core/x509/x509_decode.hpp"

namespace ravlek::core {

namespace x509 {

// The oid must be in dotted form, since the comparison is on text. A null attribute matches
// nothing.
bool attribute_type_is(const X509_NAME_ENTRY* attribute, std::string_view oid) {
  return attribute != nullptr && oid_text(X509_NAME_ENTRY_get_object(attribute)) == oid;
}

// Returns a view into the attribute, valid only as long as the name that owns it. A missing value
// gives an empty view.
der::Bytes attribute_content(const X509_NAME_ENTRY* attribute) {
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(attribute);
  if (value == nullptr) return {};
  const der::Bytes bytes(ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value)));
  // OpenSSL keeps a SEQUENCE or SET value as its whole encoding; the other
  // types as their content bytes already.
  const int type = ASN1_STRING_type(value);
  // Strips tag and length so that these types also yield content bytes. If the encoding cannot be
  // read, the whole bytes are returned below.
  if (type == V_ASN1_SEQUENCE || type == V_ASN1_SET) {
    if (auto t = der::read_single(bytes)) return t->content;
  }
  return bytes;
}

// Accepts just two string types and checks the bytes against the declared one. No conversion is
// needed, because PrintableString characters are ASCII and so already UTF-8.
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

// Looser than organization_value: the string type is not checked, only that the content is valid
// UTF-8.
std::optional<std::string> subject_serial_number(const X509_NAME_ENTRY* attribute) {
  if (!x509::attribute_type_is(attribute, SERIAL_NUMBER)) return std::nullopt;
  const auto bytes = x509::attribute_content(attribute);
  if (!is_valid_utf8(x509::der::as_text(bytes))) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

// The cursor moves past each entry it looks at, so a further call continues after the last match.
// With a common name at 0 and serial numbers at 1 and 2, the first call returns entry 1 and leaves
// next at 2, the second returns entry 2, the third nothing.
std::optional<std::string> first_serial_number(SubjectCursor& cursor) {
  if (cursor.name == nullptr) return std::nullopt;
  const int count = X509_NAME_entry_count(cursor.name);
  while (cursor.next < count) {
    const X509_NAME_ENTRY* attribute = X509_NAME_get_entry(cursor.name, cursor.next++);
    if (auto text = subject_serial_number(attribute)) return text;
  }
  return std::nullopt;
}

// Gives nullopt both for another attribute type and for an organization whose value is not
// readable, so callers can try each entry in turn.
std::optional<std::string> organization_value(const X509_NAME_ENTRY* attribute) {
  if (!x509::attribute_type_is(attribute, ORGANIZATION_NAME)) return std::nullopt;
  return x509::utf8_or_printable_value(attribute);
}


namespace {

struct ShortName {
  const char* oid;
  const char* name;
};

// Adding or renaming a row changes the text of names that hold that OID: without a row they are
// written as the dotted OID with a hex value.
constexpr ShortName kShortNames[] = {
    {"2.5.4.3", "CN"},
    {"2.5.4.4", "SN"},
    {"2.5.4.5", "SERIALNUMBER"},
    {"2.5.4.6", "C"},
    {"2.5.4.7", "L"},
    {"2.5.4.8", "ST"},
    {"2.5.4.9", "STREET"},
    {"2.5.4.10", "O"},
    {"2.5.4.11", "OU"},
    {"2.5.4.12", "TITLE"},
    {"2.5.4.13", "DESCRIPTION"},
    {"2.5.4.15", "BUSINESSCATEGORY"},
    {"2.5.4.17", "POSTALCODE"},
    {"2.5.4.20", "TELEPHONENUMBER"},
    {"2.5.4.42", "GIVENNAME"},
    {"2.5.4.43", "INITIALS"},
    {"2.5.4.44", "GENERATIONQUALIFIER"},
    {"2.5.4.46", "DNQUALIFIER"},
    {"2.5.4.65", "PSEUDONYM"},
    {"1.2.840.113549.1.9.1", "EMAIL"},
    {"0.9.2342.19200300.100.1.1", "UID"},
    {"0.9.2342.19200300.100.1.25", "DC"},
};

// The OID must match a row exactly; nullptr sends name_text to the hex form.
const char* short_name(const std::string& oid) {
  for (const auto& s : kShortNames)
    if (oid == s.oid) return s.name;
  return nullptr;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// The value as text when its string type is one we write by name and its
// bytes decode cleanly.
std::optional<std::string> clean_value(const ASN1_STRING* v) {
  // The length comes from the string object, not from a terminator, so zero bytes inside a value
  // are kept and later escaped.
  const std::string_view bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                               static_cast<std::size_t>(ASN1_STRING_length(v)));
  switch (ASN1_STRING_type(v)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_T61STRING:  // read as UTF-8, as the token makers' CAs write it
      if (is_valid_utf8(bytes)) return std::string(bytes);
      return std::nullopt;
    case V_ASN1_PRINTABLESTRING:
      // The same character set the holder name reads it by.
      if (x509::der::is_printable_string(
              {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}))
        return std::string(bytes);
      return std::nullopt;
    case V_ASN1_IA5STRING:
      if (is_ascii(bytes)) return std::string(bytes);
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::string escape_value(const std::string& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (i == 0 && c == '#') {
      out += "\\#";
    } else if (c == ' ' && (i == 0 || i + 1 == v.size())) {
      out += "\\ ";
    } else if (c == '"' || c == '+' || c == ',' || c == ';' || c == '<' || c == '>' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += '\\';
      append_hex(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Encodes the value with its tag and length, so its string type is not lost: a PrintableString "A"
// gives 130141.
std::optional<std::string> value_der_hex(const ASN1_STRING* v) {
  Asn1TypePtr t(ASN1_TYPE_new());
  if (!t || !ASN1_TYPE_set1(t.get(), ASN1_STRING_type(v), v)) return std::nullopt;
  unsigned char* der = nullptr;
  const int n = i2d_ASN1_TYPE(t.get(), &der);
  if (n <= 0) return std::nullopt;
  // i2d_ASN1_TYPE allocated the buffer, and this owner frees it after the hex text is made.
  const OpenSslMem<unsigned char> owned(der);
  return hex_encode(std::span<const std::uint8_t>(der, static_cast<std::size_t>(n)));
}
}  // namespace

// Writes the name with its last RDN first, as RFC 4514 asks: stored C=TR, O=X, CN=Ali becomes
// "CN=Ali,O=X,C=TR". An empty name gives an empty text, not an error.
Result<std::string, std::string> name_text(const X509_NAME* name) {
  const int count = X509_NAME_entry_count(name);
  // Group the entries by their RDN (set) index, keeping the stored order.
  std::vector<std::vector<std::string>> rdns;
  // Set indexes start at 0, so -1 makes the first entry open a group, and rdns.back() is valid
  // from then on.
  int last_set = -1;
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(e);
    // Entries of one RDN stand next to each other, so comparing with the previous index is enough.
    if (set != last_set) {
      rdns.emplace_back();
      last_set = set;
    }
    const std::string oid = oid_text(X509_NAME_ENTRY_get_object(e));
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    const char* sn = short_name(oid);
    auto text = clean_value(v);
    if (sn && text) {
      rdns.back().push_back(std::string(sn) + "=" + escape_value(*text));
    } else {
      auto hex = value_der_hex(v);
      // One value that cannot be encoded fails the whole name, so no text with a missing attribute
      // is returned.
      if (!hex) return fail(std::string("cannot encode attribute value of ") + oid);
      rdns.back().push_back(oid + "=#" + *hex);
    }
  }
  std::string out;
  for (auto it = rdns.rbegin(); it != rdns.rend(); ++it) {
    if (!out.empty()) out += ',';
    for (std::size_t k = 0; k < it->size(); ++k) {
      // Only the RDNs are reversed; attributes within one keep their stored order and are joined
      // by a plus sign.
      if (k) out += '+';
      out += (*it)[k];
    }
  }
  return out;
}

// Goes through name_text, so a Name given on its own gets the same form as the subject and issuer
// of a CertInfo.
Result<std::string, std::string> name_text_from_der(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())));
  if (!name) return fail(std::string("not a DER Name"));
  return name_text(name.get());
}

}  // namespace ravlek::core
