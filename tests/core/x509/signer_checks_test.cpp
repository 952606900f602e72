// Signer key acceptance by key kind and size, and the signer match by the
// subject's serialNumber with full and masked identity numbers.
#include "ravlek/core/x509/signer_checks.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <map>
#include <optional>

#include "ravlek/test/cert_builder.hpp"

namespace ravlek::core {
namespace {

using test::Der;
using test::TestKey;
namespace der = test::der;

// Keys are made once per test program: RSA generation is slow.
const TestKey& cached(const char* name, TestKey (*make)()) {
  // A std::map does not move its elements on insertion, so the references handed out stay valid
  // while more keys are added. The name alone selects the key: reusing a name with a different
  // maker would return the first key made under it.
  static std::map<std::string, TestKey> keys;
  auto it = keys.find(name);
  // make runs only on a miss, which is what saves the repeated generation.
  if (it == keys.end()) it = keys.emplace(name, make()).first;
  return it->second;
}
const TestKey& rsa2048() { return cached("rsa2048", [] { return TestKey::rsa(2048); }); }

// The key is a function and not a value because the rows are built before any test runs;
// generation then waits until the row's own test asks for it.
struct KeyRow {
  const char* name;
  const TestKey& (*key)();
  std::optional<SignerKeyType> expected;
  const char* error_text;  // display text when refused
};

// Keeps failure output to the row's name; the default would dump the struct's bytes, pointers
// included.
void PrintTo(const KeyRow& r, std::ostream* os) { *os << r.name; }

class SignerKey : public ::testing::TestWithParam<KeyRow> {};

TEST_P(SignerKey, AcceptsOrRefuses) {
  const KeyRow& row = GetParam();
  const auto r = check_signer_key(test::CertBuilder().subject("CN", "Signer").key(row.key()).build().der);
  if (row.expected) {
    ASSERT_TRUE(r.has_value()) << display(r.error());
    EXPECT_EQ(*r, *row.expected);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, WorkerErrorKind::UnsupportedKeyType);
    // error_text is just the tail of the message, as the fixed prefix is the same for all refused
    // rows.
    EXPECT_EQ(display(r.error()), std::string("unsupported signing key type: ") + row.error_text);
  }
}

// The two RSA sizes around the limit, 2047 and 2048, show that bits are counted and not bytes,
// since both moduli fill 256 bytes. Curves other than the three accepted ones are reported by
// identifier, and explicit P-256 parameters are refused although the curve itself is accepted
// under its name. RSA-PSS and Ed25519 fail on the algorithm identifier, before any size or curve
// matters.
INSTANTIATE_TEST_SUITE_P(
    Keys, SignerKey,
    ::testing::Values(
        KeyRow{"rsa_2048", rsa2048, SignerKeyType::Rsa, ""},
        KeyRow{"rsa_1024", []() -> const TestKey& { return cached("rsa1024", [] { return TestKey::rsa(1024); }); },
               std::nullopt, "RSA key of 1024 bits is under the 2048-bit minimum"},
        KeyRow{"rsa_2047", []() -> const TestKey& { return cached("rsa2047", [] { return TestKey::rsa(2047); }); },
               std::nullopt, "RSA key of 2047 bits is under the 2048-bit minimum"},
        KeyRow{"p256", []() -> const TestKey& { return cached("p256", [] { return TestKey::ec("P-256"); }); },
               SignerKeyType::EcP256, ""},
        KeyRow{"p384", []() -> const TestKey& { return cached("p384", [] { return TestKey::ec("P-384"); }); },
               SignerKeyType::EcP384, ""},
        KeyRow{"p521", []() -> const TestKey& { return cached("p521", [] { return TestKey::ec("P-521"); }); },
               SignerKeyType::EcP521, ""},
        KeyRow{"secp256k1", []() -> const TestKey& { return cached("k1", [] { return TestKey::ec("secp256k1"); }); },
               std::nullopt, "EC curve 1.3.132.0.10"},
        KeyRow{"brainpool", []() -> const TestKey& { return cached("bp", [] { return TestKey::ec("brainpoolP256r1"); }); },
               std::nullopt, "EC curve 1.3.36.3.3.2.8.1.1.7"},
        KeyRow{"explicit_ec_parameters",
               []() -> const TestKey& { return cached("explicit", [] { return TestKey::ec_explicit("P-256"); }); },
               std::nullopt, "EC key without a named curve"},
        KeyRow{"rsa_pss", []() -> const TestKey& { return cached("pss", [] { return TestKey::rsa_pss(2048); }); },
               std::nullopt, "public key algorithm 1.2.840.113549.1.1.10"},
        KeyRow{"ed25519", []() -> const TestKey& { return cached("ed25519", [] { return TestKey::ed25519(); }); },
               std::nullopt, "public key algorithm 1.3.101.112"}),
    [](const auto& info) { return std::string(info.param.name); });

// A certificate whose subjectPublicKeyInfo is written by hand: built, then
// its key replaced and the certificate signed again.
Der cert_with_spki(const std::string& alg, int param_type, void* param, const Der& key, int unused_bits = 0) {
  const auto built = test::CertBuilder().subject("CN", "Signer").key(rsa2048()).build();
  const unsigned char* p = built.der.data();
  // d2i_X509 advances the pointer it is given, so it gets a copy and not the vector's own.
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(built.der.size()));
  // The extra byte keeps the allocation non-empty for an empty key. It has to come from
  // OPENSSL_malloc because OpenSSL will release it.
  auto* bytes = static_cast<unsigned char*>(OPENSSL_malloc(key.size() + 1));
  std::copy(key.begin(), key.end(), bytes);
  // The certificate takes over the algorithm object, param and bytes, so none of them is freed
  // here and a caller must not reuse the param it passed.
  X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(x), OBJ_txt2obj(alg.c_str(), 1), param_type, param, bytes,
                         static_cast<int>(key.size()));
  if (unused_bits != 0) {
    auto* bs = const_cast<ASN1_BIT_STRING*>(X509_get0_pubkey_bitstr(x));
    // The low three bits of the flags hold the number of unused bits, 0 to 7, and OpenSSL uses
    // them only when ASN1_STRING_FLAG_BITS_LEFT is set. Without the flag it would work out the
    // count from the trailing zero bits of the data.
    bs->flags = (bs->flags & ~0x07L) | ASN1_STRING_FLAG_BITS_LEFT | unused_bits;
  }
  // Signs with the original RSA key, which no longer belongs to the key in the certificate. That
  // does not matter to the tests, which look at the key information. Signing also makes OpenSSL
  // encode the changed fields afresh.
  X509_sign(x, built.key.get(), EVP_sha256());
  unsigned char* out = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it is copied into the result
  // and then released with OPENSSL_free.
  const int n = i2d_X509(x, &out);
  Der result(out, out + n);
  OPENSSL_free(out);
  X509_free(x);
  return result;
}

// The modulus is the raw INTEGER content, so the caller decides on the sign byte. The exponent is
// always 65537.
Der rsa_public_key(const Der& modulus) { return der::seq({der::tlv(0x02, modulus), der::tlv(0x02, {0x01, 0x00, 0x01})}); }

TEST(SignerKey, RsaSizeFromTheEncodedModulus) {
  // 257 bytes: the sign byte 00, then 256 bytes of ab. The top bit of ab is set, so the value has
  // 256 * 8 = 2048 bits.
  Der m2048(257, 0xab);
  m2048[0] = 0x00;  // sign byte before a top bit
  Der m2047(256, 0xab);
  // 7f has its top bit clear, so the modulus has 7 + 255 * 8 = 2047 bits and needs no sign byte.
  m2047[0] = 0x7f;
  // A key whose size cannot be read is reported as 0 bits and so falls under the same minimum.
  // That covers a modulus with its top bit set and no sign byte, bytes that are no RSAPublicKey, a
  // trailing byte, and a bit string with unused bits, even where the modulus inside is 2048 bits
  // long.
  struct Case {
    const char* name;
    Der key;
    int unused_bits;
    const char* expected;  // nullptr: Rsa
  } cases[] = {
      {"2048 bits with sign byte", rsa_public_key(m2048), 0, nullptr},
      {"2047 bits", rsa_public_key(m2047), 0, "RSA key of 2047 bits is under the 2048-bit minimum"},
      {"zero modulus", rsa_public_key({0x00}), 0, "RSA key of 0 bits is under the 2048-bit minimum"},
      {"negative modulus", rsa_public_key(Der(256, 0xab)), 0, "RSA key of 0 bits is under the 2048-bit minimum"},
      {"no RSAPublicKey", {0x01, 0x02, 0x03}, 0, "RSA key of 0 bits is under the 2048-bit minimum"},
      {"trailing bytes", der::cat({rsa_public_key(m2048), {0x00}}), 0, "RSA key of 0 bits is under the 2048-bit minimum"},
      {"unused bits", rsa_public_key(m2048), 3, "RSA key of 0 bits is under the 2048-bit minimum"},
  };
  for (const auto& c : cases) {
    const auto r = check_signer_key(cert_with_spki("1.2.840.113549.1.1.1", V_ASN1_NULL, nullptr, c.key, c.unused_bits));
    if (c.expected == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      // text is the bare reason, without the prefix that display adds.
      EXPECT_EQ(r.error().text, c.expected) << c.name;
    }
  }
}

TEST(SignerKey, EcParametersMustBeANamedCurve) {
  // 65 bytes is the length of an uncompressed P-256 point, where P-384 would need 97, so
  // acceptance below shows that the curve name alone decides.
  const Der point(65, 0x04);
  // V_ASN1_UNDEF leaves the parameters out entirely, while V_ASN1_NULL writes an explicit NULL.
  // Neither names a curve, and both give the same refusal.
  auto absent = check_signer_key(cert_with_spki("1.2.840.10045.2.1", V_ASN1_UNDEF, nullptr, point));
  auto null = check_signer_key(cert_with_spki("1.2.840.10045.2.1", V_ASN1_NULL, nullptr, point));
  // The point itself is not looked at: a named P-384 curve is enough.
  auto named = check_signer_key(cert_with_spki("1.2.840.10045.2.1", V_ASN1_OBJECT, OBJ_txt2obj("1.3.132.0.34", 1), point));
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().text, "EC key without a named curve");
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(null.error().text, "EC key without a named curve");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(*named, SignerKeyType::EcP384);
}

TEST(SignerKey, UndecodableCertificateIsDerParse) {
  // Empty input, a header cut off inside its length bytes, and plain text. Failing to decode has
  // its own error kind, so it is not mistaken for an unsupported key.
  for (const auto& bytes : {Der{}, Der{0x30, 0x82, 0x01}, der::bytes("garbage")}) {
    const auto r = check_signer_key(bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, WorkerErrorKind::DerParse);
    // rfind from position 0 returns 0 only if the text starts with the prefix. What follows it is
    // left open, since that part describes the particular failure.
    EXPECT_EQ(display(r.error()).rfind("DER parse error: signer certificate: ", 0), 0u) << display(r.error());
  }
}

TEST(SignerKey, WordsAndDigestLengths) {
  EXPECT_EQ(key_type_word(SignerKeyType::Rsa), "rsa");
  EXPECT_EQ(key_type_word(SignerKeyType::EcP256), "ec-p256");
  EXPECT_EQ(key_type_word(SignerKeyType::EcP384), "ec-p384");
  EXPECT_EQ(key_type_word(SignerKeyType::EcP521), "ec-p521");
  // The lengths are those of SHA-256, SHA-384 and SHA-512. For P-521 that is 64 bytes, not the 66
  // bytes of the curve's field.
  EXPECT_EQ(expected_digest_len(SignerKeyType::Rsa), 32u);
  EXPECT_EQ(expected_digest_len(SignerKeyType::EcP256), 32u);
  EXPECT_EQ(expected_digest_len(SignerKeyType::EcP384), 48u);
  EXPECT_EQ(expected_digest_len(SignerKeyType::EcP521), 64u);
}

TEST(SignerMatch, MaskedIdShape) {
  // The shape is exactly three digits, six stars and two digits, 11 characters in all, with no
  // surrounding space. A full number is not a masked one. The last case begins with a digit
  // outside ASCII, which does not count as a digit.
  const std::pair<const char*, bool> cases[] = {
      {"123******01", true},  {"000******00", true},  {"12345678901", false}, {"123*****01", false},
      {"123*******1", false}, {"12*******01", false}, {"123******0a", false}, {"123******01 ", false},
      {" 123******0", false}, {"", false},            {"١23******01", false}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_masked_signer_id(text), expected) << text;
}

TEST(SignerMatch, BySubjectSerialNumber) {
  using test::CertBuilder;
  const int PS = V_ASN1_PRINTABLESTRING;
  const Der one = CertBuilder().subject("CN", "Ali Veli").subject("serialNumber", "12345678901", PS).build().der;
  // The repeated number sits in the same RDN as the CN, so the search has to look inside
  // multi-valued RDNs as well. Equal values leave no doubt about the holder and still match.
  const Der two_equal = CertBuilder()
                            .subject("serialNumber", "12345678901", PS)
                            .subject("CN", "A")
                            .subject_same_rdn("serialNumber", "12345678901")
                            .build()
                            .der;
  // With two different numbers the holder is ambiguous, so not even the one that equals the signer
  // may match.
  const Der two_different = CertBuilder()
                                .subject("serialNumber", "12345678901", PS)
                                .subject("serialNumber", "12345678902", PS)
                                .build()
                                .der;
  // The number appears only in the common name, which must not be searched.
  const Der none = CertBuilder().subject("CN", "Ali Veli 12345678901").build().der;
  const Der prefixed = CertBuilder().subject("serialNumber", "PNOTR-12345678901", PS).build().der;
  // Paired below with a signer of the same ten digits: the texts are equal, yet the match is
  // refused because a full number has 11 digits.
  const Der ten = CertBuilder().subject("serialNumber", "1234567890", PS).build().der;
  // A serialNumber that is not UTF-8 is skipped, the next one still counts.
  const Der skipped = CertBuilder()
                          .subject("serialNumber", "\xff\xfe", V_ASN1_T61STRING)
                          .subject("serialNumber", "12345678901", PS)
                          .build()
                          .der;
  // Content bytes as they are: UTF-16 is not the digits.
  const Der bmp_serial = CertBuilder().subject("serialNumber", "12345678901", V_ASN1_BMPSTRING).build().der;

  // The cases point at the certificates above, which must outlive the loop. Several refused
  // signers have the right length of 11 but the wrong shape: "123*****901" has five stars and
  // "1234567890*" has its star in the wrong place.
  struct Case {
    const char* name;
    const Der* cert;
    const char* signer;
    bool expected;
  } cases[] = {
      {"full id", &one, "12345678901", true},
      {"masked id", &one, "123******01", true},
      {"one visible digit differs", &one, "123******02", false},
      {"full id differs", &one, "12345678902", false},
      {"ten digits", &one, "1234567890", false},
      {"letter", &one, "1234567890a", false},
      {"five stars", &one, "123*****901", false},
      {"stars elsewhere", &one, "1234567890*", false},
      {"two equal serials", &two_equal, "12345678901", true},
      {"two different serials", &two_different, "12345678901", false},
      {"no serial", &none, "12345678901", false},
      {"prefixed serial", &prefixed, "12345678901", false},
      {"ten-digit serial", &ten, "1234567890", false},
      {"non-UTF-8 serial skipped", &skipped, "12345678901", true},
      {"BMPString serial bytes", &bmp_serial, "12345678901", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cert_matches_signer(*c.cert, c.signer), c.expected) << c.name;
  // A certificate that cannot be decoded is simply no match; this function has no error to report.
  EXPECT_FALSE(cert_matches_signer(der::bytes("no certificate"), "12345678901"));
}

}  // namespace
}  // namespace ravlek::core
