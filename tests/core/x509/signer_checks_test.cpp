// Signer key acceptance by key kind and size, and the signer match by the
// subject's serialNumber with full and masked identity numbers.
#include "ravlek/core/signer_checks.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <optional>

#include "der_build.hpp"
#include "local_certs.hpp"

namespace ravlek::core {
namespace {

namespace d = test::der;
using test::NameAttr;

struct KeyRow {
  const char* name;
  EVP_PKEY* (*key)();
  std::optional<SignerKeyType> expected;
  const char* error_text;  // display text when refused
};

void PrintTo(const KeyRow& r, std::ostream* os) { *os << r.name; }

class SignerKey : public ::testing::TestWithParam<KeyRow> {};

TEST_P(SignerKey, AcceptsOrRefuses) {
  const KeyRow& row = GetParam();
  const auto der = test::make_cert({{test::utf8_attr("2.5.4.3", "Signer")}, {}, row.key()});
  const auto r = check_signer_key(der);
  if (row.expected) {
    ASSERT_TRUE(r.has_value()) << display(r.error());
    EXPECT_EQ(*r, *row.expected);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, WorkerErrorKind::UnsupportedKeyType);
    EXPECT_EQ(display(r.error()), std::string("unsupported signing key type: ") + row.error_text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SignerKey,
    ::testing::Values(
        KeyRow{"rsa_2048", [] { return test::rsa_key(2048); }, SignerKeyType::Rsa, ""},
        KeyRow{"rsa_1024", [] { return test::rsa_key(1024); }, std::nullopt,
               "RSA key of 1024 bits is under the 2048-bit minimum"},
        KeyRow{"rsa_2047", [] { return test::rsa_key(2047); }, std::nullopt,
               "RSA key of 2047 bits is under the 2048-bit minimum"},
        KeyRow{"p256", [] { return test::ec_key("P-256"); }, SignerKeyType::EcP256, ""},
        KeyRow{"p384", [] { return test::ec_key("P-384"); }, SignerKeyType::EcP384, ""},
        KeyRow{"p521", [] { return test::ec_key("P-521"); }, SignerKeyType::EcP521, ""},
        KeyRow{"secp256k1", [] { return test::ec_key("secp256k1"); }, std::nullopt, "EC curve 1.3.132.0.10"},
        KeyRow{"brainpool", [] { return test::ec_key("brainpoolP256r1"); }, std::nullopt,
               "EC curve 1.3.36.3.3.2.8.1.1.7"},
        KeyRow{"explicit_ec_parameters", test::ec_key_explicit_params, std::nullopt, "EC key without a named curve"},
        KeyRow{"rsa_pss", test::rsa_pss_key, std::nullopt, "public key algorithm 1.2.840.113549.1.1.10"},
        KeyRow{"ed25519", test::ed25519_key, std::nullopt, "public key algorithm 1.3.101.112"}),
    [](const auto& info) { return std::string(info.param.name); });

// A certificate whose subjectPublicKeyInfo is written by hand.
std::vector<std::uint8_t> cert_with_spki(const std::string& alg, int param_type, void* param, d::Bytes key,
                                         int unused_bits = 0) {
  test::CertSpec spec{{test::utf8_attr("2.5.4.3", "Signer")}, {}, test::rsa_key(2048)};
  spec.edit = [&](X509* x) {
    X509_PUBKEY* pub = X509_get_X509_PUBKEY(x);
    auto* bytes = static_cast<unsigned char*>(OPENSSL_malloc(key.size() + 1));
    std::copy(key.begin(), key.end(), bytes);
    X509_PUBKEY_set0_param(pub, OBJ_txt2obj(alg.c_str(), 1), param_type, param, bytes, static_cast<int>(key.size()));
    if (unused_bits != 0) {
      auto* bs = const_cast<ASN1_BIT_STRING*>(X509_get0_pubkey_bitstr(x));
      bs->flags = (bs->flags & ~0x07L) | ASN1_STRING_FLAG_BITS_LEFT | unused_bits;
    }
  };
  return test::make_cert(spec);
}

d::Bytes rsa_public_key(const d::Bytes& modulus) { return d::seq({d::tlv(0x02, modulus), d::tlv(0x02, {0x01, 0x00, 0x01})}); }

TEST(SignerKey, RsaSizeFromTheEncodedModulus) {
  d::Bytes m2048(257, 0xab);
  m2048[0] = 0x00;  // sign byte before a top bit
  d::Bytes m2047(256, 0xab);
  m2047[0] = 0x7f;
  struct Case {
    const char* name;
    d::Bytes key;
    int unused_bits;
    const char* expected;  // nullptr: Rsa
  } cases[] = {
      {"2048 bits with sign byte", rsa_public_key(m2048), 0, nullptr},
      {"2047 bits", rsa_public_key(m2047), 0, "RSA key of 2047 bits is under the 2048-bit minimum"},
      {"zero modulus", rsa_public_key({0x00}), 0, "RSA key of 0 bits is under the 2048-bit minimum"},
      {"negative modulus", rsa_public_key(d::Bytes(256, 0xab)), 0, "RSA key of 0 bits is under the 2048-bit minimum"},
      {"no RSAPublicKey", {0x01, 0x02, 0x03}, 0, "RSA key of 0 bits is under the 2048-bit minimum"},
      {"trailing bytes", d::cat({rsa_public_key(m2048), {0x00}}), 0, "RSA key of 0 bits is under the 2048-bit minimum"},
      {"unused bits", rsa_public_key(m2048), 3, "RSA key of 0 bits is under the 2048-bit minimum"},
  };
  for (const auto& c : cases) {
    const auto r = check_signer_key(cert_with_spki("1.2.840.113549.1.1.1", V_ASN1_NULL, nullptr, c.key, c.unused_bits));
    if (c.expected == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text, c.expected) << c.name;
    }
  }
}

TEST(SignerKey, EcParametersMustBeANamedCurve) {
  const d::Bytes point(65, 0x04);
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
  for (const auto& bytes : {d::Bytes{}, d::Bytes{0x30, 0x82, 0x01}, d::text("garbage")}) {
    const auto r = check_signer_key(bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, WorkerErrorKind::DerParse);
    EXPECT_EQ(display(r.error()).rfind("DER parse error: signer certificate: ", 0), 0u) << display(r.error());
  }
}

TEST(SignerKey, WordsAndDigestLengths) {
  EXPECT_EQ(key_type_word(SignerKeyType::Rsa), "rsa");
  EXPECT_EQ(key_type_word(SignerKeyType::EcP256), "ec-p256");
  EXPECT_EQ(key_type_word(SignerKeyType::EcP384), "ec-p384");
  EXPECT_EQ(key_type_word(SignerKeyType::EcP521), "ec-p521");
  EXPECT_EQ(expected_digest_len(SignerKeyType::Rsa), 32u);
  EXPECT_EQ(expected_digest_len(SignerKeyType::EcP256), 32u);
  EXPECT_EQ(expected_digest_len(SignerKeyType::EcP384), 48u);
  EXPECT_EQ(expected_digest_len(SignerKeyType::EcP521), 64u);
}

TEST(SignerMatch, MaskedIdShape) {
  const std::pair<const char*, bool> cases[] = {
      {"123******01", true},  {"000******00", true},  {"12345678901", false}, {"123*****01", false},
      {"123*******1", false}, {"12*******01", false}, {"123******0a", false}, {"123******01 ", false},
      {" 123******0", false}, {"", false},            {"١23******01", false}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_masked_signer_id(text), expected) << text;
}

const std::string SERIAL = "2.5.4.5";

std::vector<std::uint8_t> subject_cert(std::vector<NameAttr> subject) {
  return test::make_cert({std::move(subject), {}, nullptr});
}

TEST(SignerMatch, BySubjectSerialNumber) {
  const auto one = subject_cert({test::utf8_attr("2.5.4.3", "Ali Veli"), test::printable_attr(SERIAL, "12345678901")});
  const auto two_equal = subject_cert({test::printable_attr(SERIAL, "12345678901"), test::utf8_attr("2.5.4.3", "A"),
                                       test::utf8_attr(SERIAL, "12345678901", true)});
  const auto two_different =
      subject_cert({test::printable_attr(SERIAL, "12345678901"), test::printable_attr(SERIAL, "12345678902")});
  const auto none = subject_cert({test::utf8_attr("2.5.4.3", "Ali Veli 12345678901")});
  const auto prefixed = subject_cert({test::printable_attr(SERIAL, "PNOTR-12345678901")});
  const auto ten = subject_cert({test::printable_attr(SERIAL, "1234567890")});
  // A serialNumber that is not UTF-8 is skipped, the next one still counts.
  const auto skipped = subject_cert({{SERIAL, V_ASN1_T61STRING, "\xff\xfe"}, test::printable_attr(SERIAL, "12345678901")});
  const auto bmp_serial = subject_cert({{SERIAL, V_ASN1_BMPSTRING, std::string("\0""1\0""2", 4)}});

  struct Case {
    const char* name;
    const std::vector<std::uint8_t>* cert;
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
  EXPECT_FALSE(cert_matches_signer(d::text("no certificate"), "12345678901"));
}

}  // namespace
}  // namespace ravlek::core
