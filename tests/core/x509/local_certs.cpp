/*
 * Makes certificates in memory by filling an X509 from a CertSpec, signing it with a local P-256
 * key and returning the DER. Keys are generated on first request and kept in function-level
 * statics for the rest of the program, so callers borrow the pointers and must not free them. The
 * issuer key comes from the same cache as the default subject key, so a certificate with no key
 * given is signed by its own key although its issuer name differs.
 */
#include "local_certs.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include <map>
#include <memory>
#include <stdexcept>

namespace ravlek::test {

namespace {

// Returns a key the caller owns. params may be null for an algorithm with nothing to set; the
// steps are chained so that each runs only after the one before succeeded.
EVP_PKEY* generate(const char* alg, const OSSL_PARAM* params) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, alg, nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 ||
      (params != nullptr && EVP_PKEY_CTX_set_params(ctx, params) != 1) || EVP_PKEY_generate(ctx, &key) != 1) {
    throw std::runtime_error(std::string("key generation failed: ") + alg);
  }
  EVP_PKEY_CTX_free(ctx);
  return key;
}

EVP_PKEY* issuer_key() { return ec_key("P-256"); }

}  // namespace

EVP_PKEY* rsa_key(int bits) {
  static std::map<int, EVP_PKEY*> keys;
  // The entry starts as null and is filled below. If generation throws, it stays null and the next
  // call tries again.
  auto& k = keys[bits];
  if (k == nullptr) {
    // The parameter array holds a pointer to b, not its value, so b has to live until generate
    // returns.
    unsigned int b = static_cast<unsigned int>(bits);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &b), OSSL_PARAM_construct_end()};
    k = generate("RSA", params);
  }
  return k;
}

EVP_PKEY* ec_key(const char* curve_name) {
  // Keyed by the text given, so two spellings of one curve would get two separate keys.
  static std::map<std::string, EVP_PKEY*> keys;
  auto& k = keys[curve_name];
  if (k == nullptr) {
    // A length of 0 lets OpenSSL measure the string. The cast is needed because the constructor
    // takes a non-const pointer.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve_name), 0),
        OSSL_PARAM_construct_end()};
    k = generate("EC", params);
  }
  return k;
}

EVP_PKEY* ec_key_explicit_params() {
  static EVP_PKEY* k = nullptr;
  if (k == nullptr) {
    char group[] = "P-256";
    // Makes the public key carry the curve's full parameters in place of its identifier, so a
    // reader finds no curve name.
    char enc[] = "explicit";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_ENCODING, enc, 0),
                           OSSL_PARAM_construct_end()};
    k = generate("EC", params);
  }
  return k;
}

EVP_PKEY* rsa_pss_key() {
  static EVP_PKEY* k = nullptr;
  if (k == nullptr) {
    unsigned int b = 2048;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &b), OSSL_PARAM_construct_end()};
    k = generate("RSA-PSS", params);
  }
  return k;
}

EVP_PKEY* ed25519_key() {
  static EVP_PKEY* k = generate("ED25519", nullptr);
  return k;
}

std::vector<std::uint8_t> make_cert(const CertSpec& spec) {
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
  // The field counts from zero: 2 means version 3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 4242);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);

  X509_NAME* subject = X509_get_subject_name(x.get());
  for (const auto& a : spec.subject) {
    ASN1_OBJECT* o = OBJ_txt2obj(a.oid.c_str(), 1);
    // The value is stored byte for byte under a plain V_ASN1 type, with no conversion. The final
    // argument is -1 to join the previous RDN and 0 to start a new one.
    if (X509_NAME_add_entry_by_OBJ(subject, o, a.type, reinterpret_cast<const unsigned char*>(a.value.data()),
                                   static_cast<int>(a.value.size()), -1, a.same_rdn ? -1 : 0) != 1) {
      throw std::runtime_error("subject attribute " + a.oid);
    }
    ASN1_OBJECT_free(o);
  }
  X509_NAME* issuer = X509_get_issuer_name(x.get());
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test CA"), -1, -1, 0);

  for (const auto& e : spec.extensions) {
    ASN1_OBJECT* o = OBJ_txt2obj(e.oid.c_str(), 1);
    ASN1_OCTET_STRING* v = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(v, e.value.data(), static_cast<int>(e.value.size()));
    // The extension takes copies of o and v, and X509_add_ext copies the extension, so all three
    // are freed here. Nothing looks for duplicates: an identifier listed twice gives two
    // extensions.
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, o, e.critical ? 1 : 0, v);
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(v);
    ASN1_OBJECT_free(o);
  }

  X509_set_pubkey(x.get(), spec.key ? spec.key : ec_key("P-256"));
  // Runs after all other fields are set, so it can override them, and before signing, so the
  // signature covers its changes.
  if (spec.edit) spec.edit(x.get());
  if (X509_sign(x.get(), issuer_key(), EVP_sha256()) == 0) throw std::runtime_error("signing failed");
  // The first call measures and the second writes. i2d_X509 moves the pointer it is given, hence
  // the separate p.
  const int n = i2d_X509(x.get(), nullptr);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(x.get(), &p);
  return out;
}

}  // namespace ravlek::test
