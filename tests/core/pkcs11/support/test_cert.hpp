/*
 * Builds a throwaway P-256 certificate in memory with OpenSSL and returns its DER bytes; the key
 * is freed on return.
 */
#pragma once
// A small self-signed certificate for tests that only need some X.509 DER.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ravlek::test {

inline std::vector<std::uint8_t> self_signed_der(const std::string& cn) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, void (*)(X509*)> x(X509_new(), &X509_free);
  // Version numbers are stored from 0, so 2 means X.509 v3.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                             static_cast<int>(cn.size()), -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_pubkey(x.get(), key.get());
  // Signing comes last because the signature covers the fields set above.
  X509_sign(x.get(), key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_X509 allocates the buffer itself, so it must be released
  // with OPENSSL_free.
  const int n = i2d_X509(x.get(), &der);
  std::vector<std::uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

}  // namespace ravlek::test
