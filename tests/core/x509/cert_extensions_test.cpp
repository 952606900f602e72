// Extension readers and serialNumber readers over decoded certificates.
#include "ravlek/core/x509/cert_extensions.hpp"

#include <gtest/gtest.h>

#include "ravlek/test/cert_builder.hpp"
#include "ravlek/core/x509/cert_names.hpp"
#include "ravlek/core/x509/x509_decode.hpp"

namespace ravlek::core {
namespace {

using test::CertBuilder;
using test::Der;
namespace der = test::der;

// Object identifier of the authority information access extension. Its value is a sequence of
// entries, each pairing an access method with a location.
const std::string AIA = "1.3.6.1.5.5.7.1.1";
const std::string OCSP = test::OID_OCSP;
const std::string CA_ISSUERS = test::OID_CA_ISSUERS;

// The returned pointer owns the certificate. Names and entries fetched from it point into it, so
// tests that use them keep the result in a variable.
X509Ptr decoded(const CertBuilder& b) {
  auto r = decode_certificate(b.build().der);
  EXPECT_TRUE(r.has_value());
  return std::move(r).value();
}

// The bytes become the extension's value as they are, which lets the table hand over malformed
// encodings. The temporary certificate lives until the end of the full expression, long enough for
// the call.
std::optional<std::string> ocsp_of(const Der& aia_value) {
  return ocsp_url(decoded(CertBuilder().extension(AIA, aia_value)).get());
}

// Makes one entry of the extension, a sequence of the method's identifier and a location that is
// already encoded. Passing the location as raw DER makes room for forms other than a URI.
Der access(const std::string& method, const Der& location) { return der::seq({der::oid(method), location}); }

TEST(OcspUrl, FromAuthorityInfoAccess) {
  // Tag 0xa4 is the directory name form. A name is a CHOICE in ASN.1, so the tag is explicit and
  // wraps the complete inner sequence.
  const Der dir_name = der::tlv(0xa4, der::seq({der::set({der::seq({der::oid("2.5.4.3"), der::utf8("OCSP")})})}));
  // Tag 0xa0 replaces the sequence tag of the other-name form, so the identifier and the value are
  // joined without a sequence header of their own. The inner 0xa0 is the explicit tag around the
  // value.
  const Der other_name = der::tlv(0xa0, der::cat({der::oid("1.2.3.4"), der::tlv(0xa0, der::utf8("x"))}));
  struct Case {
    const char* name;
    Der value;
    std::optional<std::string> expected;
  } cases[] = {
      {"ca issuers then ocsp",
       der::seq({access(CA_ISSUERS, test::uri_name("http://ca.example/ca.crt")),
               access(OCSP, test::uri_name("http://ocsp.example"))}),
       "http://ocsp.example"},
      {"two ocsp, first wins",
       der::seq({access(OCSP, test::uri_name("http://one.example")), access(OCSP, test::uri_name("http://two.example"))}),
       "http://one.example"},
      {"directory name passed over",
       der::seq({access(OCSP, dir_name), access(OCSP, test::uri_name("http://ocsp.example"))}),
       "http://ocsp.example"},
      {"every other form decodes",
       der::seq({access(OCSP, other_name), access(OCSP, der::tlv(0x81, der::bytes("a@b.example"))),
               access(OCSP, der::tlv(0x82, der::bytes("ocsp.example"))), access(OCSP, der::tlv(0xa5, der::seq({}))),
               access(OCSP, der::tlv(0x87, {127, 0, 0, 1})), access(OCSP, der::tlv(0x88, der::oid_body("1.2.3"))),
               access(OCSP, test::uri_name("http://last.example"))}),
       "http://last.example"},
      {"text unchanged", der::seq({access(OCSP, test::uri_name(" ldap://x y "))}), " ldap://x y "},
      {"only ca issuers", der::seq({access(CA_ISSUERS, test::uri_name("http://ca.example"))}), std::nullopt},
      {"empty sequence", der::seq({}), std::nullopt},
      {"x400 address after the ocsp uri",
       der::seq({access(OCSP, test::uri_name("http://ocsp.example")), access(OCSP, der::tlv(0xa3, der::seq({})))}),
       std::nullopt},
      {"trailing bytes", der::cat({der::seq({access(OCSP, test::uri_name("http://ocsp.example"))}), {0x00}}), std::nullopt},
      {"truncated after a readable uri",
       [] {
         auto v = der::seq({access(OCSP, test::uri_name("http://ocsp.example")), access(OCSP, test::uri_name("http://x"))});
         // Removes the last three bytes, so the lengths written in the headers promise more than
         // is there. The first URI is still intact, and the expected nullopt shows that it must
         // not be returned from a value that does not decode to its end.
         v.resize(v.size() - 3);
         return v;
       }(),
       std::nullopt},
      {"unknown context tag", der::seq({access(OCSP, der::tlv(0x89, {0x01}))}), std::nullopt},
      {"constructed uri", der::seq({access(OCSP, der::tlv(0xa6, der::ia5("http://x")))}), std::nullopt},
      {"uri not UTF-8", der::seq({access(OCSP, der::tlv(0x86, {0x68, 0xff}))}), std::nullopt},
      {"description with three parts",
       der::seq({der::seq({der::oid(OCSP), test::uri_name("http://ocsp.example"), test::uri_name("http://x")})}), std::nullopt},
      {"not a sequence", der::set({access(OCSP, test::uri_name("http://ocsp.example"))}), std::nullopt},
  };
  // Well-formed locations of other kinds are passed over until a URI turns up, while one bad entry
  // voids the entire value: an X.400 address after a good URI gives nullopt. A URI must use the
  // primitive tag 0x86, so the constructed 0xa6 is refused.
  for (const auto& c : cases) EXPECT_EQ(ocsp_of(c.value), c.expected) << c.name;
}

TEST(OcspUrl, AbsentExtension) { EXPECT_EQ(ocsp_url(decoded(CertBuilder()).get()), std::nullopt); }

TEST(FindExtension, FirstOccurrenceByEncodedIdentifier) {
  const auto cert = decoded(
      CertBuilder().extension("2.5.29.31", {0x01}).extension("1.2.3.4", {0x02}).extension("2.5.29.31", {0x03}));
  EXPECT_EQ(find_extension(cert.get(), "2.5.29.31"), (std::vector<std::uint8_t>{0x01}));
  EXPECT_EQ(find_extension(cert.get(), "1.2.3.4"), (std::vector<std::uint8_t>{0x02}));
  EXPECT_EQ(find_extension(cert.get(), "1.2.3"), std::nullopt);
  EXPECT_EQ(find_extension(cert.get(), "1.2.3.4.0"), std::nullopt);
  // Text that cannot be turned into an identifier is treated like an extension that is absent.
  EXPECT_EQ(find_extension(cert.get(), "not an oid"), std::nullopt);
  EXPECT_EQ(find_extension(decoded(CertBuilder()).get(), "2.5.29.31"), std::nullopt);
}

TEST(SerialNumber, WalkInSubjectOrder) {
  const std::string SN = "2.5.4.5";
  const auto cert = decoded(CertBuilder()
                                .subject(SN, "PNOTR-12345678901", V_ASN1_PRINTABLESTRING)
                                .subject("CN", "Ali")
                                .subject(SN, "\xff\xfe", V_ASN1_T61STRING)  // not UTF-8: skipped
                                .subject_same_rdn(SN, "İkinci")
                                .subject(SN, "3", V_ASN1_IA5STRING));
  // The cursor borrows the subject name from the certificate, which must outlive it, and begins at
  // entry 0. Each call moves it forward, so the calls below depend on their order.
  SubjectCursor cursor{X509_get_subject_name(cert.get()), 0};
  // The value comes back complete with its PNOTR- prefix; this reader strips and checks nothing.
  EXPECT_EQ(first_serial_number(cursor), "PNOTR-12345678901");
  // This one call steps over the common name and the value that is not UTF-8, then finds the
  // attribute sharing that value's RDN.
  EXPECT_EQ(first_serial_number(cursor), "İkinci");
  EXPECT_EQ(first_serial_number(cursor), "3");
  EXPECT_EQ(first_serial_number(cursor), std::nullopt);
  // Asking again at the end keeps giving nullopt, so a loop may call the reader until it runs dry.
  EXPECT_EQ(first_serial_number(cursor), std::nullopt);

  // The common name looks like an identity number, but the attribute's type decides, not its text.
  const auto none = decoded(CertBuilder().subject("CN", "12345678901"));
  SubjectCursor empty{X509_get_subject_name(none.get()), 0};
  EXPECT_EQ(first_serial_number(empty), std::nullopt);
}

TEST(SerialNumber, OneAttribute) {
  const auto cert = decoded(CertBuilder()
                                .subject("CN", "12345678901")
                                .subject("serialNumber", "TCKN1", V_ASN1_PRINTABLESTRING)
                                .subject("O", "Kurum")
                                .subject("O", "Kurum_2", V_ASN1_PRINTABLESTRING));
  // Entries are numbered in the order they were added, from 0 for the common name to 3 for the
  // second organization. They belong to the certificate and must not be freed.
  const X509_NAME* n = X509_get_subject_name(cert.get());
  EXPECT_EQ(subject_serial_number(X509_NAME_get_entry(n, 0)), std::nullopt);
  EXPECT_EQ(subject_serial_number(X509_NAME_get_entry(n, 1)), "TCKN1");
  // The organization reader is given a serialNumber entry and returns nullopt, so callers can
  // offer it any entry without checking the type first.
  EXPECT_EQ(organization_value(X509_NAME_get_entry(n, 1)), std::nullopt);
  EXPECT_EQ(organization_value(X509_NAME_get_entry(n, 2)), "Kurum");
  EXPECT_EQ(organization_value(X509_NAME_get_entry(n, 3)), std::nullopt);  // "_" is no PrintableString character
}

}  // namespace
}  // namespace ravlek::core
