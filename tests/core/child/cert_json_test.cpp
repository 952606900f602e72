// CertInfo from DER (name and time texts), and the JSON writer and reader
// the certificate-list child and its parent share.
#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include "ravlek/core/child/cert_json.hpp"
#include "ravlek/core/pkcs11/certs.hpp"
#include "ravlek/core/x509/cert_display.hpp"
#include "ravlek/core/x509/cert_info.hpp"
#include "ravlek/test/cert_builder.hpp"
#include "ravlek/test/sha256.hpp"

namespace ravlek::core {
namespace {

// One subject attribute for make_cert, which hands asn1_type on to the builder. In OpenSSL an
// MBSTRING_ value names the encoding of the input text, while a V_ASN1_ value names one particular
// string type.
struct Attr {
  const char* type;
  std::string value;
  int asn1_type = MBSTRING_UTF8;
  bool same_rdn = false;  // joins the previous RDN
};

// A self-signed certificate with the given subject (stored in this order).
std::vector<std::uint8_t> make_cert(const std::vector<Attr>& subject, const char* not_before = "250131235959Z",
                                    const char* not_after = "310131235959Z") {
  test::CertBuilder b;
  for (const Attr& a : subject) {
    if (a.same_rdn) b.subject_same_rdn(a.type, a.value, a.asn1_type);
    else b.subject(a.type, a.value, a.asn1_type);
  }
  return b.validity_text(not_before, not_after).build().der;
}

// A certificate that cannot be read is reported here, and the empty string returned then fails the
// caller's comparison too. The check is EXPECT_TRUE because the ASSERT_ macros need a function
// that returns void.
std::string subject_of(const std::vector<Attr>& subject) {
  auto info = cert_info_from_der(make_cert(subject), {}, 0, 0, {});
  EXPECT_TRUE(info) << (info ? "" : info.error());
  return info ? info->subject : std::string();
}

// The text lists the RDNs from the last stored to the first, so C, O, CN comes out as CN, O, C.
TEST(CertInfoFromDer, NameTexts) {
  EXPECT_EQ(subject_of({{"C", "TR"}, {"O", "Example"}, {"CN", "Test User"}}), "CN=Test User,O=Example,C=TR");
  // DER sorts the members of a multi-valued RDN by their encoding; the text
  // keeps the order the certificate stores.
  EXPECT_EQ(subject_of({{"C", "TR"}, {"O", "Example"}, {"CN", "Ali"}, {"serialNumber", "TEST1", MBSTRING_UTF8, true}}),
            "CN=Ali+SERIALNUMBER=TEST1,O=Example,C=TR");
  // The shorter encoding sorts first: the serialNumber member has 12 content bytes (30 0c) and
  // this CN has 16 (30 10), so the serial number leads. CN=Ali above has only 10 (30 0a) and stays
  // in front.
  EXPECT_EQ(subject_of({{"CN", "Test User"}, {"serialNumber", "TEST1", MBSTRING_UTF8, true}}),
            "SERIALNUMBER=TEST1+CN=Test User");
  EXPECT_EQ(subject_of({{"CN", " Ali"}}), "CN=\\ Ali");
  EXPECT_EQ(subject_of({{"CN", "A,B"}}), "CN=A\\,B");
  // The # is escaped because it opens the value, and the last blank because it ends it; the blank
  // in the middle needs no backslash.
  EXPECT_EQ(subject_of({{"CN", "#1 x "}}), "CN=\\#1 x\\ ");
  EXPECT_EQ(subject_of({{"CN", "a+b;c<d>e\"f\\g"}}), "CN=a\\+b\\;c\\<d\\>e\\\"f\\\\g");
  // A control character becomes a backslash and two hex digits, here 09 for the tab.
  EXPECT_EQ(subject_of({{"CN", "tab\there"}}), "CN=tab\\09here");
  EXPECT_EQ(subject_of({{"CN", "Gülşen Çağ"}}), "CN=Gülşen Çağ");
}

// In the hex form the type is a dotted OID and the value its whole DER encoding after a #. Three
// BMPString characters take two bytes each, hence 1e 06; the 16 characters of VATTR-1234567890
// give 0c 10.
TEST(CertInfoFromDer, NamesWithoutShortNameOrPlainStringAreHex) {
  // A BMPString CN is written in its DER form: tag 1e, length, content.
  EXPECT_EQ(subject_of({{"CN", "Ali", V_ASN1_BMPSTRING}}), "2.5.4.3=#1e060041006c0069");
  // organizationIdentifier has no short name.
  EXPECT_EQ(subject_of({{"organizationIdentifier", "VATTR-1234567890"}, {"emailAddress", "a@b.example", MBSTRING_ASC}}),
            "EMAIL=a@b.example,2.5.4.97=#0c1056415454522d31323334353637383930");
  EXPECT_EQ(subject_of({{"DC", "example", MBSTRING_ASC}, {"UID", "u1"}, {"givenName", "Ada"}}),
            "GIVENNAME=Ada,UID=u1,DC=example");
}

// A PrintableString has one reading everywhere: its own character set. A
// value outside it is undecodable, so the subject writes it in the hex form
// and the holder name passes it over.
TEST(CertInfoFromDer, PrintableStringIsReadByItsOwnCharacterSet) {
  struct Row {
    const char* name;
    std::string value;
    std::string subject;
    bool in_holder_name;
  };
  // The refused values show their stored bytes: a@b is 13 03 61 40 62, that is the PrintableString
  // tag, length 3 and the three characters, with the one outside the set kept as it was.
  const Row rows[] = {
      {"letters and a blank", "Ali Veli", "CN=Ali Veli", true},
      {"every punctuation mark it has", "A'(B)+,-./:=?", "CN=A'(B)\\+\\,-./:=?", true},
      {"at sign", "a@b", "2.5.4.3=#1303614062", false},
      {"underscore", "a_b", "2.5.4.3=#1303615f62", false},
      {"asterisk", "a*b", "2.5.4.3=#1303612a62", false},
      {"tab", "a\tb", "2.5.4.3=#1303610962", false},
  };
  for (const Row& r : rows) {
    const auto der = make_cert({{"CN", r.value, V_ASN1_PRINTABLESTRING}});
    auto info = cert_info_from_der(der, {}, 0, 0, {});
    ASSERT_TRUE(info) << r.name;
    EXPECT_EQ(info->subject, r.subject) << r.name;
    // The CN is the only subject attribute given, so when it is passed over the holder name comes
    // out empty.
    EXPECT_EQ(!cert_holder_display_name(der).empty(), r.in_holder_name) << r.name;
  }
}

TEST(CertInfoFromDer, TimesThumbprintAndRefusal) {
  // The end date needs the form with a four-digit year, because a UTCTime year of 51 means 1951.
  auto der = make_cert({{"CN", "T"}}, "250101000000Z", "20510203040506Z");
  // The token texts are given in the order label, serial, manufacturer, model, reader; the check
  // on model below notices if that order shifts.
  auto info = cert_info_from_der(der, {1, 2}, 5, 9, {"L", "S", "M", "Mo", "R"});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->valid_from, "2025-01-01T00:00:00Z");
  EXPECT_EQ(info->valid_to, "2051-02-03T04:05:06Z");  // GeneralizedTime after 2049
  EXPECT_EQ(info->thumbprint, test::sha256_hex(std::string(der.begin(), der.end())));
  EXPECT_EQ(info->der, der);
  EXPECT_EQ(info->ckaid, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(info->slot_id, 5u);
  EXPECT_EQ(info->object_handle, 9u);
  EXPECT_EQ(info->token.model, "Mo");

  // This is well-formed DER, a SEQUENCE holding the INTEGER 1, so it is refused for not being a
  // certificate and not for a wrong length.
  EXPECT_FALSE(cert_info_from_der({0x30, 0x03, 0x02, 0x01, 0x01}, {}, 0, 0, {}));
  EXPECT_FALSE(cert_info_from_der({}, {}, 0, 0, {}));
}

// A record with the values that are hard to write: a subject with quotes, a backslash, controls
// with and without a short escape, and a non-ASCII letter; the byte values 0 and 255; and the
// largest 64-bit slot, which would lose digits if it passed through a double. ckaid and token stay
// empty so that the tests can see how absent data is written.
CertInfo sample() {
  CertInfo c;
  c.thumbprint = "ab";
  c.subject = "CN=\"Q\"\\ \x01\b\t\n\f\r/ü";
  c.issuer = "CN=I";
  c.valid_from = "2025-01-01T00:00:00Z";
  c.valid_to = "2031-01-31T23:59:59Z";
  c.der = {48, 0, 255};
  c.slot_id = 18446744073709551615ull;
  c.object_handle = 2;
  return c;
}

// The two records differ only in ckaid and token. An empty ckaid is left out altogether, whereas
// token is written even when empty, as {}, and drops just its empty texts.
TEST(CertListJson, WritesTheExactCompactForm) {
  CertInfo a = sample();
  CertInfo b = sample();
  b.ckaid = {161};
  b.token = {"Lbl", "", "Maker", "", "Reader 1"};
  auto json = write_cert_list_json({a, b});
  ASSERT_TRUE(json);
  const std::string one =
      "{\"thumbprint\":\"ab\",\"subject\":\"CN=\\\"Q\\\"\\\\ \\u0001\\b\\t\\n\\f\\r/ü\",\"issuer\":\"CN=I\","
      "\"valid_from\":\"2025-01-01T00:00:00Z\",\"valid_to\":\"2031-01-31T23:59:59Z\",\"der\":[48,0,255],"
      "\"slot_id\":18446744073709551615,\"object_handle\":2,\"token\":{}}";
  const std::string two =
      "{\"thumbprint\":\"ab\",\"subject\":\"CN=\\\"Q\\\"\\\\ \\u0001\\b\\t\\n\\f\\r/ü\",\"issuer\":\"CN=I\","
      "\"valid_from\":\"2025-01-01T00:00:00Z\",\"valid_to\":\"2031-01-31T23:59:59Z\",\"der\":[48,0,255],"
      "\"ckaid\":[161],\"slot_id\":18446744073709551615,\"object_handle\":2,"
      "\"token\":{\"label\":\"Lbl\",\"manufacturer\":\"Maker\",\"reader\":\"Reader 1\"}}";
  EXPECT_EQ(*json, "[" + one + "," + two + "]");
  EXPECT_EQ(*write_cert_list_json({}), "[]");

  // The reader turns each omitted member back into an empty value, so the records compare equal to
  // those that were written.
  auto back = read_cert_list_json(*json);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0], a);
  EXPECT_EQ((*back)[1], b);

  CertInfo bad = sample();
  // Not UTF-8. The list writer refuses such a text, where write_json_string would put U+FFFD in
  // its place and go on.
  bad.token.label = "\xff";
  EXPECT_FALSE(write_cert_list_json({bad}));
}

// A known member may appear once, even if the repeat is null, while unknown ones are skipped
// however often they come. Values are judged as they are read and missing members only afterwards:
// [{"der":[256]}] lacks nearly everything, yet the error is about 256.
TEST(CertListJson, ReaderRules) {
  // The members a record must have. ckaid and token are not among them, so the minimal row reads
  // without either.
  const std::string base =
      "\"thumbprint\":\"t\",\"subject\":\"s\",\"issuer\":\"i\",\"valid_from\":\"f\",\"valid_to\":\"v\","
      "\"der\":[1,2],\"slot_id\":3,\"object_handle\":4";
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // empty: must read
  };
  // The NUL row gives its length, 6, because a string built from the bare literal would end at the
  // NUL and read as a good empty list.
  const Case cases[] = {
      {"minimal", "[{" + base + "}]", ""},
      {"extra member skipped", "[{" + base + ",\"note\":[1,2],\"note\":{}}]", ""},
      {"empty token", "[{" + base + ",\"token\":{}}]", ""},
      {"token with unknown member", "[{" + base + ",\"token\":{\"x\":1,\"label\":\"L\"}}]", ""},
      {"missing der", "[{\"thumbprint\":\"t\",\"subject\":\"s\",\"issuer\":\"i\",\"valid_from\":\"f\","
                      "\"valid_to\":\"v\",\"slot_id\":3,\"object_handle\":4}]",
       "missing field `der`"},
      {"duplicate slot_id", "[{" + base + ",\"slot_id\":3}]", "duplicate field `slot_id`"},
      {"duplicate token label", "[{" + base + ",\"token\":{\"label\":\"a\",\"label\":\"b\"}}]",
       "duplicate field `label`"},
      {"duplicate given as null", "[{" + base + ",\"subject\":null}]", "duplicate field `subject`"},
      {"byte over 255", "[{\"der\":[256]}]", "invalid value: integer `256`, expected u8"},
      {"negative slot", "[{\"slot_id\":-1}]", "invalid value: integer `-1`, expected u64"},
      {"null issuer", "[{\"issuer\":null}]", "invalid type: null, expected a string"},
      {"record not an object", "[1]", "invalid type: integer `1`, expected struct CertInfo"},
      {"token not an object", "[{\"token\":[]}]", "invalid type: sequence, expected struct TokenIdentity"},
      {"not an array", "{}", "invalid type: map, expected a sequence"},
      {"trailing text", "[]x", "*"},
      {"NUL after the list", std::string("[]\0[1]", 6), "trailing characters at line 1 column 3"},
      {"byte-order mark", "\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
      {"deep nesting", "[{\"note\":" + std::string(200, '[') + std::string(200, ']') + "}]", "*"},
  };
  for (const Case& c : cases) {
    auto r = read_cert_list_json(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r) << c.name;
      // A star asks only for a refusal, without fixing the message.
      if (c.error != "*") {
        EXPECT_EQ(r.error().message, c.error) << c.name;
      }
    }
  }
  auto r = read_cert_list_json("[{" + base + ",\"token\":{\"label\":\"L\",\"reader\":\"R\"}}]");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].token, (TokenIdentity{"L", "", "", "", "R"}));
  EXPECT_TRUE((*r)[0].ckaid.empty());
}

// The debug text gives the certificate as a byte count (3 for the sample), the CKA_ID as hex, and
// for the label and serial only whether each is present.
TEST(CertListJson, DebugFormHidesBytesAndTokenTexts) {
  CertInfo c = sample();
  c.ckaid = {0xa1, 0x02};
  c.token = {"Secret Label", "SER", "", "", ""};
  const std::string d = debug(c);
  EXPECT_NE(d.find("der_len: 3"), std::string::npos) << d;
  EXPECT_NE(d.find("ckaid: \"a102\""), std::string::npos) << d;
  EXPECT_NE(d.find("has_label: true, has_serial: true"), std::string::npos) << d;
  EXPECT_EQ(d.find("Secret Label"), std::string::npos) << d;
  // With the closing quote the search looks for the serial printed as a value.
  EXPECT_EQ(d.find("SER\""), std::string::npos) << d;
}

}  // namespace
}  // namespace ravlek::core
