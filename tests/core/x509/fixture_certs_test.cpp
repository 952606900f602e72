// The certificate rules over the SoftHSM2 fixture's certificates, as the
// token holds them: the qualified ones are offered, the plain one is not.
#include <gtest/gtest.h>

#include "ravlek/core/x509/cert_display.hpp"
#include "ravlek/core/x509/cert_extensions.hpp"
#include "ravlek/core/x509/qualified_cert.hpp"
#include "ravlek/core/x509/signer_checks.hpp"
#include "ravlek/core/x509/x509_decode.hpp"
#include "ravlek/test/token_fixture.hpp"

namespace ravlek::core {
namespace {

using test::FIXTURE_CERTS;

// Pins the exact refusal for the plain certificate, so it cannot pass by being refused for some
// other reason, a decoding failure for instance.
TEST(FixtureCerts, QualifiedOnesClassifyAsQualifiedThePlainOneLacksNonRepudiation) {
  const test::TokenCopy tokens;
  for (const auto& c : FIXTURE_CERTS) {
    const auto der = tokens.cert_der(c);
    const auto r = classify_qualified_cert(der);
    if (c.qualified) {
      // GoogleTest evaluates the streamed message only when the check fails, so r.error() is not
      // read while r holds a value.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << display(r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), NesRejection::NO_NON_REPUDIATION) << c.name;
    }
  }
}

TEST(FixtureCerts, KeysSignersNamesAndOcsp) {
  const test::TokenCopy tokens;
  for (const auto& c : FIXTURE_CERTS) {
    const auto der = tokens.cert_der(c);
    const auto key = check_signer_key(der);
    ASSERT_TRUE(key.has_value()) << c.name;
    EXPECT_EQ(*key, c.key == test::FixtureKeyType::Rsa2048 ? SignerKeyType::Rsa : SignerKeyType::EcP256) << c.name;
    EXPECT_FALSE(cert_holder_display_name(der).empty()) << c.name;
    auto cert = decode_certificate(der);
    ASSERT_TRUE(cert.has_value());
    // The plain certificate must give no address at all, not an empty string.
    EXPECT_EQ(ocsp_url(cert->get()), c.qualified ? std::optional<std::string>("http://ocsp.ravlek.example/")
                                                  : std::nullopt)
        << c.name;
  }
  const auto a = tokens.cert_der(test::CERT_A_RSA);
  EXPECT_TRUE(cert_matches_signer(a, "12345678901"));
  // A masked number shows three digits, six stars and two digits. Against 12345678901 the visible
  // 123 and 01 agree, so it matches; 02 at the end does not, whatever the stars hide.
  EXPECT_TRUE(cert_matches_signer(a, "123******01"));
  EXPECT_FALSE(cert_matches_signer(a, "123******02"));
  // A prefixed serialNumber never matches a bare identity number.
  EXPECT_FALSE(cert_matches_signer(tokens.cert_der(test::CERT_B_EC), "10987654321"));
  // The escape is a middle dot, which joins the two parts of the display name.
  EXPECT_EQ(cert_holder_display_name(a), "Ali Test \u00b7 Ravlek Test");
}

}  // namespace
}  // namespace ravlek::core
