#pragma once
// The key types we sign with: one table read by the signer checks (which
// curve a certificate names) and by sign-worker (the word on its command
// line, the curve a token key must carry, the digest length).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ravlek::core {

// The key of an accepted signer certificate.
enum class SignerKeyType : std::uint8_t {
  Rsa = 0,     // rsaEncryption, modulus of at least 2048 bits
  EcP256 = 1,  // named curve 1.2.840.10045.3.1.7
  EcP384 = 2,  // named curve 1.3.132.0.34
  EcP521 = 3,  // named curve 1.3.132.0.35
};

struct KeyTypeInfo {
  SignerKeyType type;
  std::string_view word;                    // sign-worker's key-type word
  std::string_view curve_oid;               // the named curve, dotted; empty for RSA
  std::span<const std::uint8_t> ec_params;  // CKA_EC_PARAMS: the curve's DER OBJECT IDENTIFIER; empty for RSA
  std::size_t digest_len;                   // bytes of the digest the key signs
};

namespace key_type_detail {
inline constexpr std::array<std::uint8_t, 10> kP256Params{0x06, 0x08, 0x2a, 0x86, 0x48,
                                                          0xce, 0x3d, 0x03, 0x01, 0x07};
inline constexpr std::array<std::uint8_t, 7> kP384Params{0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};
inline constexpr std::array<std::uint8_t, 7> kP521Params{0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23};
}  // namespace key_type_detail

// In the order of SignerKeyType.
inline constexpr std::array<KeyTypeInfo, 4> KEY_TYPES{{
    {SignerKeyType::Rsa, "rsa", "", {}, 32},
    {SignerKeyType::EcP256, "ec-p256", "1.2.840.10045.3.1.7", key_type_detail::kP256Params, 32},
    {SignerKeyType::EcP384, "ec-p384", "1.3.132.0.34", key_type_detail::kP384Params, 48},
    {SignerKeyType::EcP521, "ec-p521", "1.3.132.0.35", key_type_detail::kP521Params, 64},
}};

constexpr const KeyTypeInfo& key_type_info(SignerKeyType t) { return KEY_TYPES[static_cast<std::size_t>(t)]; }
// The key-type word the sign-worker takes: "rsa", "ec-p256", "ec-p384", "ec-p521".
constexpr std::string_view key_type_word(SignerKeyType t) { return key_type_info(t).word; }
// The digest length the key signs: 32, 32, 48, 64 bytes.
constexpr std::size_t expected_digest_len(SignerKeyType t) { return key_type_info(t).digest_len; }

// The entry of a key-type word (exact bytes), or null.
constexpr const KeyTypeInfo* find_key_type(std::string_view word) {
  for (const KeyTypeInfo& k : KEY_TYPES)
    if (k.word == word) return &k;
  return nullptr;
}

// The elliptic-curve entry of a named curve's dotted OID, or null.
constexpr const KeyTypeInfo* find_curve(std::string_view oid) {
  for (const KeyTypeInfo& k : KEY_TYPES)
    if (!k.curve_oid.empty() && k.curve_oid == oid) return &k;
  return nullptr;
}

}  // namespace ravlek::core
