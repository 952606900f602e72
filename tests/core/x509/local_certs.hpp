#pragma once
// Certificates for the rule tests, built with OpenSSL: chosen subject
// attributes (any string type, multi-valued RDNs), raw extension values and
// subject keys of every kind the signer-key rules tell apart.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "der_build.hpp"

namespace ravlek::test {

struct NameAttr {
  std::string oid;          // dotted text
  int type;                 // V_ASN1_UTF8STRING, V_ASN1_BMPSTRING, ...
  std::string value;        // content bytes as stored
  bool same_rdn = false;    // join the previous attribute's RDN
};

struct RawExtension {
  std::string oid;
  der::Bytes value;  // extnValue contents
  bool critical = false;
};

struct CertSpec {
  std::vector<NameAttr> subject;
  std::vector<RawExtension> extensions;
  EVP_PKEY* key = nullptr;  // subject key; a shared P-256 key when null
  // Last changes before signing (a hand-written public key, say).
  std::function<void(X509*)> edit;
};

std::vector<std::uint8_t> make_cert(const CertSpec& spec);

// Shared keys, generated once per test program.
EVP_PKEY* rsa_key(int bits);
EVP_PKEY* ec_key(const char* curve_name);  // "P-256", "secp256k1", ...
EVP_PKEY* ec_key_explicit_params();        // P-256 written with explicit parameters
EVP_PKEY* rsa_pss_key();
EVP_PKEY* ed25519_key();

inline NameAttr utf8_attr(std::string oid, std::string v, bool same_rdn = false) {
  return {std::move(oid), V_ASN1_UTF8STRING, std::move(v), same_rdn};
}
inline NameAttr printable_attr(std::string oid, std::string v, bool same_rdn = false) {
  return {std::move(oid), V_ASN1_PRINTABLESTRING, std::move(v), same_rdn};
}

}  // namespace ravlek::test
