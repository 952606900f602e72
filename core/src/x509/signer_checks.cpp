/*
 * Checks a signer's certificate in two independent ways: whether its public key is of a supported
 * kind and size, and whether its subject carries an expected identity number. Both entry points
 * take DER bytes and decode them afresh, so they can be called in either order. The key check
 * reports why it refused, while the identity check answers false for malformed input and mismatch
 * alike.
 */
#include "ravlek/core/x509/signer_checks.hpp"

#include <openssl/x509.h>

#include <string>
#include <vector>

#include "ravlek/core/x509/cert_names.hpp"
#include "ravlek/core/x509/x509_decode.hpp"
#include "rsa_public_key.hpp"

namespace ravlek::core {

namespace {

constexpr std::string_view RSA_ENCRYPTION = "1.2.840.113549.1.1.1";
constexpr std::string_view EC_PUBLIC_KEY = "1.2.840.10045.2.1";
// The refusal text in check_signer_key spells this number out as a literal, so the two must change
// together.
constexpr std::size_t MIN_RSA_BITS = 2048;
constexpr std::size_t ID_LEN = 11;

WorkerError unsupported(std::string text) {
  return WorkerError::with_text(WorkerErrorKind::UnsupportedKeyType, std::move(text));
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// True for empty text too; the callers test the length alongside it.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// Bits of the RSA modulus in the subjectPublicKey BIT STRING; 0 when the
// string has unused bits or its content is no RSAPublicKey.
std::size_t rsa_bits(const X509* cert) {
  const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(cert);
  if (key == nullptr) return 0;
  // The low three flag bits hold the unused-bit count, and only when BITS_LEFT is set. An
  // RSAPublicKey is whole bytes, so a non-zero count rules it out.
  if ((key->flags & ASN1_STRING_FLAG_BITS_LEFT) != 0 && (key->flags & 0x07) != 0) return 0;
  const x509::der::Bytes bytes(ASN1_STRING_get0_data(key), static_cast<std::size_t>(ASN1_STRING_length(key)));
  return x509::der::rsa_modulus_bits(bytes).value_or(0);
}

}  // namespace

// Chooses by algorithm identifier: RSA is judged by modulus size, EC by its named curve, and
// anything else is refused.
Result<SignerKeyType, WorkerError> check_signer_key(std::span<const std::uint8_t> der) {
  auto cert = decode_certificate(der);
  if (!cert) return fail(WorkerError::der_parse("signer certificate: " + cert.error()));

  ASN1_OBJECT* algorithm = nullptr;
  X509_ALGOR* params = nullptr;
  // The pointers handed back belong to the certificate and must not be freed here.
  if (X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, &params, X509_get_X509_PUBKEY(cert->get())) != 1) {
    return fail(WorkerError::der_parse("signer certificate: no subject public key"));
  }
  const std::string alg = oid_text(algorithm);
  if (alg == RSA_ENCRYPTION) {
    // A key that cannot be measured counts as 0 bits, so it is refused as too short rather than as
    // a parse error.
    const std::size_t bits = rsa_bits(cert->get());
    if (bits >= MIN_RSA_BITS) return SignerKeyType::Rsa;
    return fail(unsupported("RSA key of " + std::to_string(bits) + " bits is under the 2048-bit minimum"));
  }
  if (alg != EC_PUBLIC_KEY) return fail(unsupported("public key algorithm " + alg));

  int param_type = V_ASN1_UNDEF;
  const void* param_value = nullptr;
  X509_ALGOR_get0(nullptr, &param_type, &param_value, params);
  // EC parameters may also be explicit or absent. Only the object type makes param_value an
  // identifier, which the cast below depends on.
  if (param_type != V_ASN1_OBJECT || param_value == nullptr) {
    return fail(unsupported("EC key without a named curve"));
  }
  const std::string curve = oid_text(static_cast<const ASN1_OBJECT*>(param_value));
  if (const KeyTypeInfo* k = find_curve(curve)) return k->type;
  return fail(unsupported("EC curve " + curve));
}

// Three digits, six asterisks, two digits, as in "123******45".
bool is_masked_signer_id(std::string_view text) {
  if (text.size() != ID_LEN) return false;
  for (std::size_t i = 0; i < ID_LEN; ++i) {
    const bool masked_position = i >= 3 && i < 9;
    if (masked_position ? text[i] != '*' : !is_ascii_digit(text[i])) return false;
  }
  return true;
}

bool cert_matches_signer(std::span<const std::uint8_t> der, std::string_view signer) {
  // Also guarantees that signer has ID_LEN characters, which the indexing in the last loop needs.
  if (!(signer.size() == ID_LEN && all_digits(signer)) && !is_masked_signer_id(signer)) return false;
  auto cert = decode_certificate(der);
  if (!cert) return false;

  SubjectCursor cursor{X509_get_subject_name(cert->get()), 0};
  std::vector<std::string> serials;
  while (auto s = first_serial_number(cursor)) serials.push_back(std::move(*s));
  // Several serial numbers are accepted only when all are equal; differing ones leave the identity
  // ambiguous and give no match.
  if (serials.empty()) return false;
  const std::string& serial = serials.front();
  for (const auto& s : serials) {
    if (s != serial) return false;
  }
  if (serial.size() != ID_LEN || !all_digits(serial)) return false;
  for (std::size_t i = 0; i < ID_LEN; ++i) {
    // Masked positions match any digit: "123******45" matches "12345678945" but not "12345678946".
    if (signer[i] != '*' && signer[i] != serial[i]) return false;
  }
  return true;
}

}  // namespace ravlek::core
