// Extension readers and serialNumber readers over decoded certificates.
#include "ravlek/core/cert_extensions.hpp"

#include <gtest/gtest.h>

#include "der_build.hpp"
#include "local_certs.hpp"
#include "ravlek/core/cert_names.hpp"
#include "ravlek/core/x509_decode.hpp"

namespace ravlek::core {
namespace {

namespace d = test::der;
using test::RawExtension;

const std::string AIA = "1.3.6.1.5.5.7.1.1";

X509Ptr decoded(const test::CertSpec& spec) {
  auto r = decode_certificate(test::make_cert(spec));
  EXPECT_TRUE(r.has_value());
  return std::move(r).value();
}

std::optional<std::string> ocsp_of(const d::Bytes& aia_value) {
  return ocsp_url(decoded({{}, {{AIA, aia_value}}, nullptr}).get());
}

TEST(OcspUrl, FromAuthorityInfoAccess) {
  const d::Bytes dir_name = d::tlv(0xa4, d::seq({d::set({d::seq({d::oid("2.5.4.3"), d::utf8("OCSP")})})}));
  const d::Bytes other_name = d::tlv(0xa0, d::cat({d::oid("1.2.3.4"), d::tlv(0xa0, d::utf8("x"))}));
  struct Case {
    const char* name;
    d::Bytes value;
    std::optional<std::string> expected;
  } cases[] = {
      {"ca issuers then ocsp",
       d::seq({d::access(d::CA_ISSUERS, d::uri_name("http://ca.example/ca.crt")),
               d::access(d::OCSP, d::uri_name("http://ocsp.example"))}),
       "http://ocsp.example"},
      {"two ocsp, first wins",
       d::seq({d::access(d::OCSP, d::uri_name("http://one.example")), d::access(d::OCSP, d::uri_name("http://two.example"))}),
       "http://one.example"},
      {"directory name passed over",
       d::seq({d::access(d::OCSP, dir_name), d::access(d::OCSP, d::uri_name("http://ocsp.example"))}),
       "http://ocsp.example"},
      {"every other form decodes",
       d::seq({d::access(d::OCSP, other_name), d::access(d::OCSP, d::tlv(0x81, d::text("a@b.example"))),
               d::access(d::OCSP, d::tlv(0x82, d::text("ocsp.example"))), d::access(d::OCSP, d::tlv(0xa5, d::seq({}))),
               d::access(d::OCSP, d::tlv(0x87, {127, 0, 0, 1})), d::access(d::OCSP, d::tlv(0x88, d::oid_body("1.2.3"))),
               d::access(d::OCSP, d::uri_name("http://last.example"))}),
       "http://last.example"},
      {"text unchanged", d::seq({d::access(d::OCSP, d::uri_name(" ldap://x y "))}), " ldap://x y "},
      {"only ca issuers", d::seq({d::access(d::CA_ISSUERS, d::uri_name("http://ca.example"))}), std::nullopt},
      {"empty sequence", d::seq({}), std::nullopt},
      {"x400 address after the ocsp uri",
       d::seq({d::access(d::OCSP, d::uri_name("http://ocsp.example")), d::access(d::OCSP, d::tlv(0xa3, d::seq({})))}),
       std::nullopt},
      {"trailing bytes", d::cat({d::seq({d::access(d::OCSP, d::uri_name("http://ocsp.example"))}), {0x00}}), std::nullopt},
      {"truncated after a readable uri",
       [] {
         auto v = d::seq({d::access(d::OCSP, d::uri_name("http://ocsp.example")), d::access(d::OCSP, d::uri_name("http://x"))});
         v.resize(v.size() - 3);
         return v;
       }(),
       std::nullopt},
      {"unknown context tag", d::seq({d::access(d::OCSP, d::tlv(0x89, {0x01}))}), std::nullopt},
      {"constructed uri", d::seq({d::access(d::OCSP, d::tlv(0xa6, d::ia5("http://x")))}), std::nullopt},
      {"uri not UTF-8", d::seq({d::access(d::OCSP, d::tlv(0x86, {0x68, 0xff}))}), std::nullopt},
      {"description with three parts",
       d::seq({d::seq({d::oid(d::OCSP), d::uri_name("http://ocsp.example"), d::uri_name("http://x")})}), std::nullopt},
      {"not a sequence", d::set({d::access(d::OCSP, d::uri_name("http://ocsp.example"))}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ocsp_of(c.value), c.expected) << c.name;
}

TEST(OcspUrl, AbsentExtension) { EXPECT_EQ(ocsp_url(decoded({}).get()), std::nullopt); }

TEST(FindExtension, FirstOccurrenceByEncodedIdentifier) {
  const auto cert = decoded({{}, {{"2.5.29.31", {0x01}}, {"1.2.3.4", {0x02}}, {"2.5.29.31", {0x03}}}, nullptr});
  EXPECT_EQ(find_extension(cert.get(), "2.5.29.31"), (std::vector<std::uint8_t>{0x01}));
  EXPECT_EQ(find_extension(cert.get(), "1.2.3.4"), (std::vector<std::uint8_t>{0x02}));
  EXPECT_EQ(find_extension(cert.get(), "1.2.3"), std::nullopt);
  EXPECT_EQ(find_extension(cert.get(), "1.2.3.4.0"), std::nullopt);
  EXPECT_EQ(find_extension(cert.get(), "not an oid"), std::nullopt);
  EXPECT_EQ(find_extension(decoded({}).get(), "2.5.29.31"), std::nullopt);
}

TEST(SerialNumber, WalkInSubjectOrder) {
  const std::string SN = "2.5.4.5";
  const auto cert = decoded({{test::printable_attr(SN, "PNOTR-12345678901"),
                              test::utf8_attr("2.5.4.3", "Ali"),
                              {SN, V_ASN1_T61STRING, "\xff\xfe"},  // not UTF-8: skipped
                              test::utf8_attr(SN, "İkinci", true),
                              {SN, V_ASN1_IA5STRING, "3"}},
                             {},
                             nullptr});
  SubjectCursor cursor{X509_get_subject_name(cert.get()), 0};
  EXPECT_EQ(first_serial_number(cursor), "PNOTR-12345678901");
  EXPECT_EQ(first_serial_number(cursor), "İkinci");
  EXPECT_EQ(first_serial_number(cursor), "3");
  EXPECT_EQ(first_serial_number(cursor), std::nullopt);
  EXPECT_EQ(first_serial_number(cursor), std::nullopt);

  const auto none = decoded({{test::utf8_attr("2.5.4.3", "12345678901")}, {}, nullptr});
  SubjectCursor empty{X509_get_subject_name(none.get()), 0};
  EXPECT_EQ(first_serial_number(empty), std::nullopt);
}

TEST(SerialNumber, OneAttribute) {
  const auto cert = decoded({{test::utf8_attr("2.5.4.3", "12345678901"), test::printable_attr("2.5.4.5", "TCKN1"),
                              test::utf8_attr("2.5.4.10", "Kurum"), test::printable_attr("2.5.4.10", "Kurum_2")},
                             {},
                             nullptr});
  const X509_NAME* n = X509_get_subject_name(cert.get());
  EXPECT_EQ(subject_serial_number(X509_NAME_get_entry(n, 0)), std::nullopt);
  EXPECT_EQ(subject_serial_number(X509_NAME_get_entry(n, 1)), "TCKN1");
  EXPECT_EQ(organization_value(X509_NAME_get_entry(n, 1)), std::nullopt);
  EXPECT_EQ(organization_value(X509_NAME_get_entry(n, 2)), "Kurum");
  EXPECT_EQ(organization_value(X509_NAME_get_entry(n, 3)), std::nullopt);  // "_" is no PrintableString character
}

}  // namespace
}  // namespace ravlek::core
