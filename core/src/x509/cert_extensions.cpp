/*
 * Finds certificate extensions by OID and reads the OCSP responder address from one of them. The
 * text form of find_extension converts its OID and calls the object form, which returns a copy of
 * the value bytes. ocsp_url passes that copy to the strict authorityInfoAccess reader.
 */
#include "ravlek/core/x509/cert_extensions.hpp"

#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstring>
#include <memory>

#include "authority_info_access.hpp"
#include "ravlek/core/base/openssl.hpp"

namespace ravlek::core {

namespace {
constexpr const char* AUTHORITY_INFO_ACCESS = "1.3.6.1.5.5.7.1.1";
constexpr const char* ID_AD_OCSP = "1.3.6.1.5.5.7.48.1";
}  // namespace

std::optional<std::vector<std::uint8_t>> find_extension(const X509* cert, const ASN1_OBJECT* oid) {
  if (cert == nullptr || oid == nullptr) return std::nullopt;
  const int want_len = OBJ_length(oid);
  const unsigned char* want = OBJ_get0_data(oid);
  const int count = X509_get_ext_count(cert);
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    const ASN1_OBJECT* id = X509_EXTENSION_get_object(ext);
    const int len = OBJ_length(id);
    const unsigned char* data = OBJ_get0_data(id);
    // Compares the encoded OID bytes, so it also works for OIDs that OpenSSL has no name for. The
    // first match is returned.
    if (len != want_len || (len > 0 && std::memcmp(data, want, static_cast<std::size_t>(len)) != 0)) continue;
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    const unsigned char* v = ASN1_STRING_get0_data(value);
    return std::vector<std::uint8_t>(v, v + ASN1_STRING_length(value));
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> find_extension(const X509* cert, std::string_view dotted_oid) {
  const std::string text(dotted_oid);
  // The 1 makes OpenSSL accept only dotted numbers, not names.
  Asn1ObjectPtr oid(OBJ_txt2obj(text.c_str(), 1));
  if (!oid) {
    // Keeps this failure out of the thread's error queue, where a later call could report it as
    // its own.
    ERR_clear_error();
    return std::nullopt;
  }
  return find_extension(cert, oid.get());
}

std::optional<std::string> ocsp_url(const X509* cert) {
  auto value = find_extension(cert, AUTHORITY_INFO_ACCESS);
  if (!value) return std::nullopt;
  auto descriptions = x509::der::read_authority_info_access(*value);
  // One descriptor that does not decode gives no address, even if another holds a good one.
  if (!descriptions) return std::nullopt;
  for (const auto& d : *descriptions) {
    if (d.method == ID_AD_OCSP && d.form == x509::der::GeneralNameForm::UniformResourceIdentifier) {
      // Copied, because the location points into the local value.
      return std::string(d.location.begin(), d.location.end());
    }
  }
  return std::nullopt;
}

}  // namespace ravlek::core
