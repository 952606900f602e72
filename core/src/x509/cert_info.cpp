// The CertInfo of a DER certificate: subject and issuer texts, validity
// times and the SHA-256 thumbprint.
#include "ravlek/core/x509/cert_info.hpp"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>

#include "ravlek/core/base/encoding.hpp"
#include "ravlek/core/base/openssl.hpp"
#include "ravlek/core/x509/cert_names.hpp"

namespace ravlek::core {
namespace {

// The null check is needed because ASN1_TIME_to_tm takes null as a request for the current time.
Result<std::string, std::string> time_text(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return fail(std::string("invalid validity time"));
  char buf[64];
  // tm counts years from 1900 and months from 0: 125 and 0 print as 2025-01. The Z is fixed
  // because the converted time is in GMT.
  std::snprintf(buf, sizeof buf, "%02d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf);
}

// Takes the oldest queued error, the one raised first; with an empty queue the text is just the
// given words.
std::string openssl_error_text(const char* what) {
  const auto reason = take_openssl_error(OpenSslErrorPick::Oldest);
  return reason ? std::string(what) + ": " + *reason : std::string(what);
}
}  // namespace

// Stops at the first part that cannot be read and returns its error text, so no half-filled
// CertInfo gets out. The ckaid, slot, handle and token are passed on unchecked.
Result<CertInfo, std::string> cert_info_from_der(std::vector<std::uint8_t> der, std::vector<std::uint8_t> ckaid,
                                                 std::uint64_t slot_id, std::uint64_t object_handle,
                                                 TokenIdentity token) {
  // d2i_X509 moves the pointer it is given, so it gets a separate one.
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

  // Hashes the bytes as given, not a new encoding of the parsed certificate. It must run before
  // der is moved into info below.
  std::string thumb = sha256_hex(der);
  // An empty text is how sha256_hex failing shows up here.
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
