#pragma once
// OpenSSL objects owned by unique_ptr with one deleter, SHA-256 as hex, and
// the text of OpenSSL's error queue.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ravlek::core {

// Frees whichever OpenSSL object it is handed; null is allowed for each.
struct OpenSslFree {
  void operator()(ASN1_OBJECT* p) const noexcept { ASN1_OBJECT_free(p); }
  void operator()(ASN1_STRING* p) const noexcept { ASN1_STRING_free(p); }  // also ASN1_TIME, ASN1_OCTET_STRING
  void operator()(ASN1_TYPE* p) const noexcept { ASN1_TYPE_free(p); }
  void operator()(BIGNUM* p) const noexcept { BN_free(p); }
  void operator()(BIO* p) const noexcept { BIO_free(p); }
  void operator()(ECDSA_SIG* p) const noexcept { ECDSA_SIG_free(p); }
  void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
  void operator()(GENERAL_NAMES* p) const noexcept { GENERAL_NAMES_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const noexcept { PKCS8_PRIV_KEY_INFO_free(p); }
  void operator()(X509* p) const noexcept { X509_free(p); }
  void operator()(X509_EXTENSION* p) const noexcept { X509_EXTENSION_free(p); }
  void operator()(X509_NAME* p) const noexcept { X509_NAME_free(p); }
};

template <class T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

using Asn1ObjectPtr = OpenSslPtr<ASN1_OBJECT>;
using Asn1StringPtr = OpenSslPtr<ASN1_STRING>;
using Asn1TypePtr = OpenSslPtr<ASN1_TYPE>;
using BignumPtr = OpenSslPtr<BIGNUM>;
using BioPtr = OpenSslPtr<BIO>;
using EcdsaSigPtr = OpenSslPtr<ECDSA_SIG>;
using MdCtxPtr = OpenSslPtr<EVP_MD_CTX>;
using PkeyPtr = OpenSslPtr<EVP_PKEY>;
using PkeyCtxPtr = OpenSslPtr<EVP_PKEY_CTX>;
using GeneralNamesPtr = OpenSslPtr<GENERAL_NAMES>;
using Pkcs8Ptr = OpenSslPtr<PKCS8_PRIV_KEY_INFO>;
using X509Ptr = OpenSslPtr<X509>;
using X509ExtensionPtr = OpenSslPtr<X509_EXTENSION>;
using X509NamePtr = OpenSslPtr<X509_NAME>;

// Memory OpenSSL allocated for us (i2d output, PEM texts).
struct OpenSslMemFree {
  void operator()(void* p) const noexcept { OPENSSL_free(p); }
};
template <class T>
using OpenSslMem = std::unique_ptr<T, OpenSslMemFree>;

using Sha256 = std::array<std::uint8_t, 32>;

// Absent only when OpenSSL cannot compute the digest.
std::optional<Sha256> sha256(std::span<const std::uint8_t> bytes);
// Lowercase hex, 64 digits; the empty text when the digest cannot be
// computed, which equals no digest.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// Which entry of the error queue names the failure.
enum class OpenSslErrorPick { Oldest, Newest };

// Empties this thread's OpenSSL error queue and gives the text of the oldest
// or the newest entry; absent when the queue was empty.
std::optional<std::string> take_openssl_error(OpenSslErrorPick pick);

}  // namespace ravlek::core
