// Subject and issuer texts (RFC 4514 with our short-name table), validity
// times and the CertInfo of a DER certificate. OpenSSL's own RFC 2253/4514
// printer uses its own short names and escapes, so the form is written here.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>

#include "../x509/der_reader.hpp"
#include "ravlek/core/base/encoding.hpp"
#include "ravlek/core/base/openssl.hpp"
#include "ravlek/core/certs.hpp"
#include "ravlek/core/utf8.hpp"

namespace ravlek::core {
namespace {

struct ShortName {
  const char* oid;
  const char* name;
};

// Types outside this table are still printed, but as a dotted OID with the value in hex, so adding
// a row changes the text of existing names.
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

// Dotted form of an object identifier, or an empty string when OpenSSL cannot print it. The last
// argument 1 asks for numbers even where OpenSSL knows a name, which the lookup in kShortNames
// depends on.
std::string oid_text(const ASN1_OBJECT* obj) {
  char buf[256];
  const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n <= 0) return {};
  // OBJ_obj2txt returns the full text length without the terminator, even when it had to cut the
  // text. A length of 300 does not fit in 256, so a buffer of 301 is filled and then cut back to
  // 300 to drop the terminator.
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  OBJ_obj2txt(big.data(), static_cast<int>(big.size()), obj, 1);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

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
  const std::string_view bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                               static_cast<std::size_t>(ASN1_STRING_length(v)));
  // No value means that name_text writes the hex form instead, so an undecodable string is kept
  // exactly rather than repaired. Types not listed, such as BMPString, go the same way.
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

// Hex of the complete DER element with its tag and length, which the "#" form of an attribute
// value calls for. A UTF8String "A" is encoded as the bytes 0x0C 0x01 0x41.
std::optional<std::string> value_der_hex(const ASN1_STRING* v) {
  Asn1TypePtr t(ASN1_TYPE_new());
  if (!t || !ASN1_TYPE_set1(t.get(), ASN1_STRING_type(v), v)) return std::nullopt;
  unsigned char* der = nullptr;
  const int n = i2d_ASN1_TYPE(t.get(), &der);
  if (n <= 0) return std::nullopt;
  // i2d_ASN1_TYPE allocates the buffer because der was null, so ownership is taken here, before
  // hex_encode can throw.
  const OpenSslMem<unsigned char> owned(der);
  return hex_encode(std::span<const std::uint8_t>(der, static_cast<std::size_t>(n)));
}

// Writes the RDNs last to first, as RFC 4514 wants, but keeps the stored order inside a
// multi-valued RDN. Stored C=DE followed by the set O=X, OU=Y gives "O=X+OU=Y,C=DE". A name
// without entries gives an empty text, not an error.
Result<std::string, std::string> name_text(const X509_NAME* name) {
  const int count = X509_NAME_entry_count(name);
  // Group the entries by their RDN (set) index, keeping the stored order.
  std::vector<std::vector<std::string>> rdns;
  // Set indexes start at 0, so -1 makes the first entry open a group and rdns.back() is valid from
  // then on.
  int last_set = -1;
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(e);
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
      if (!hex) return fail(std::string("cannot encode attribute value of ") + oid);
      rdns.back().push_back(oid + "=#" + *hex);
    }
  }
  std::string out;
  for (auto it = rdns.rbegin(); it != rdns.rend(); ++it) {
    if (!out.empty()) out += ',';
    for (std::size_t k = 0; k < it->size(); ++k) {
      if (k) out += '+';
      out += (*it)[k];
    }
  }
  return out;
}

Result<std::string, std::string> time_text(const ASN1_TIME* t) {
  struct tm tm {};
  // The null check must come first, since ASN1_TIME_to_tm reads a null time as the current time
  // and would report success.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return fail(std::string("invalid validity time"));
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01. The converted time
  // is in GMT, hence the fixed Z.
  std::snprintf(buf, sizeof buf, "%02d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf);
}

std::string openssl_error_text(const char* what) {
  const auto reason = take_openssl_error(OpenSslErrorPick::Oldest);
  return reason ? std::string(what) + ": " + *reason : std::string(what);
}

}  // namespace

Result<std::string, std::string> name_text_from_der(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())));
  if (!name) return fail(std::string("not a DER Name"));
  return name_text(name.get());
}

Result<CertInfo, std::string> cert_info_from_der(std::vector<std::uint8_t> der, std::vector<std::uint8_t> ckaid,
                                                 std::uint64_t slot_id, std::uint64_t object_handle,
                                                 TokenIdentity token) {
  // d2i_X509 moves the pointer it is given past what it read, so it gets this copy and der itself
  // stays whole for the hash and the result.
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return fail(openssl_error_text("DER is not an X.509 certificate"));
  auto subject = name_text(X509_get_subject_name(cert.get()));
  if (!subject) return fail(subject.error());
  auto issuer = name_text(X509_get_issuer_name(cert.get()));
  if (!issuer) return fail(issuer.error());
  auto from = time_text(X509_get0_notBefore(cert.get()));
  if (!from) return fail(from.error());
  auto to = time_text(X509_get0_notAfter(cert.get()));
  if (!to) return fail(to.error());

  // The thumbprint covers the bytes as they were passed in, not a re-encoding, and has to be taken
  // before der is moved into info. An empty text is how sha256_hex reports failure.
  std::string thumb = sha256_hex(der);
  if (thumb.empty()) return fail(std::string("SHA-256 unavailable"));
  CertInfo info;
  info.thumbprint = std::move(thumb);
  info.subject = std::move(*subject);
  info.issuer = std::move(*issuer);
  info.valid_from = std::move(*from);
  info.valid_to = std::move(*to);
  info.der = std::move(der);
  info.ckaid = std::move(ckaid);
  info.slot_id = slot_id;
  info.object_handle = object_handle;
  info.token = std::move(token);
  return info;
}

}  // namespace ravlek::core
