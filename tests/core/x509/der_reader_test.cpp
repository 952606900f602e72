// Our own DER readers: element framing, identifiers, and the structures read
// with them (qcStatements, authorityInfoAccess, RSAPublicKey).
#include "der_reader.hpp"

#include <gtest/gtest.h>
#include <openssl/objects.h>

#include "authority_info_access.hpp"
#include "qc_statements.hpp"
#include "ravlek/test/cert_builder.hpp"
#include "rsa_public_key.hpp"

namespace ravlek::core::x509::der {
namespace {

namespace b = test::der;
using test::Der;

Der statement(const std::string& id) { return b::seq({b::oid(id)}); }
Der statement(const std::string& id, const Der& info) { return b::seq({b::oid(id), info}); }
Der access(const std::string& method, const Der& location) { return b::seq({b::oid(method), location}); }

TEST(DerReader, Framing) {
  // A tag byte ending in 0x1f announces a tag number in base 128: 1f 21 is 33, and 9f 81 00 is
  // context tag 128. The number 30 in 1f 1e would fit the one-byte form, so it is refused. Lengths
  // follow the same shortest-form rule: 81 05 fails because 5 fits in one byte, and 82 00 81
  // because its first length byte is zero.
  struct Case {
    const char* name;
    Der in;
    bool ok;
  } cases[] = {
      {"short form", {0x04, 0x01, 0xaa}, true},
      {"long form 0x81", b::tlv(0x04, Der(200, 0)), true},
      {"long form 0x82", b::tlv(0x04, Der(300, 0)), true},
      {"empty content", {0x05, 0x00}, true},
      {"high tag number", {0x1f, 0x21, 0x00}, true},
      {"two-byte high tag", {0x9f, 0x81, 0x00, 0x00}, true},
      {"high tag form for a low number", {0x1f, 0x1e, 0x00}, false},
      {"high tag with padding", {0x1f, 0x80, 0x21, 0x00}, false},
      {"high tag truncated", {0x1f, 0x81}, false},
      {"indefinite length", {0x30, 0x80, 0x00, 0x00}, false},
      {"long form for a short length", {0x04, 0x81, 0x05, 1, 2, 3, 4, 5}, false},
      {"length with a leading zero byte", {0x04, 0x82, 0x00, 0x81}, false},
      {"five length bytes", {0x04, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00}, false},
      {"reserved length byte", {0x04, 0xff}, false},
      {"length past the end", {0x04, 0x03, 0xaa}, false},
      {"long length past the end", {0x04, 0x84, 0x7f, 0xff, 0xff, 0xff}, false},
      {"tag only", {0x04}, false},
      {"nothing", {}, false},
      {"trailing byte", {0x05, 0x00, 0x00}, false},
  };
  // read_single wants one element that fills the input, so the trailing byte case fails although
  // its first two bytes are a complete element.
  for (const auto& c : cases) EXPECT_EQ(read_single(c.in).has_value(), c.ok) << c.name;

  // Two elements back to back. 0xa3 is 10 1 00011 in bits: context class, constructed, tag 3. Its
  // content is the single byte 07, and whole adds the two header bytes, giving 3. The second
  // element has a two-byte tag and no content, and reading it must use up the input exactly.
  const Der two = {0xa3, 0x01, 0x07, 0x1f, 0x21, 0x00};
  Reader r(two);
  auto first = r.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tag_class, TagClass::ContextSpecific);
  EXPECT_TRUE(first->constructed);
  EXPECT_EQ(first->tag, 3u);
  EXPECT_EQ(first->content.size(), 1u);
  EXPECT_EQ(first->whole.size(), 3u);
  auto second = r.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->tag, 33u);
  EXPECT_TRUE(r.at_end());
}

TEST(DerReader, ObjectIdentifiers) {
  // The first two arcs share one number, 40 times the first plus the second, so 0.4 becomes 4 and
  // 2.16 becomes 96. The reader has to split it again.
  EXPECT_EQ(oid_body_text(b::oid_body("0.4.0.1862.1.1")), "0.4.0.1862.1.1");
  EXPECT_EQ(oid_body_text(b::oid_body("2.16.792.1.61.0.1.5070.1.1")), "2.16.792.1.61.0.1.5070.1.1");
  // Under arc 2 the second arc may pass 39: 2.999 is stored as 80 + 999 = 1079, which takes the
  // two bytes 88 37. A reader that took just the first byte for the two arcs would fail here.
  EXPECT_EQ(oid_body_text(b::oid_body("2.999.1")), "2.999.1");
  // An arc beyond 64 bits, encoded by OpenSSL.
  ASN1_OBJECT* big = OBJ_txt2obj("1.2.99999999999999999999999", 1);
  ASSERT_NE(big, nullptr);
  const Der big_body(OBJ_get0_data(big), OBJ_get0_data(big) + OBJ_length(big));
  ASN1_OBJECT_free(big);
  // The last arc is about 10^23, while 64 bits end near 1.8 * 10^19, so the text must come out
  // without going through a 64-bit integer.
  EXPECT_EQ(oid_body_text(big_body), "1.2.99999999999999999999999");
  EXPECT_EQ(oid_body_text(Der{}), std::nullopt);
  EXPECT_EQ(oid_body_text(Der{0x2a, 0x86}), std::nullopt);        // unfinished arc
  EXPECT_EQ(oid_body_text(Der{0x2a, 0x80, 0x01}), std::nullopt);  // padded arc
  // The no-padding rule holds for the first number too, not just for later arcs.
  EXPECT_EQ(oid_body_text(Der{0x80, 0x01}), std::nullopt);
}

TEST(QcStatementsReader, Structure) {
  const Der info = b::printable("x");
  // The statements point into the input, which must outlive them.
  const Der input = b::seq({statement("0.4.0.1862.1.1"), statement("1.2.3", info)});
  const auto ok = read_qc_statements(input);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].id, "0.4.0.1862.1.1");
  EXPECT_FALSE((*ok)[0].info);
  ASSERT_TRUE((*ok)[1].info);
  // info covers tag, length and content, here 13 01 78, so a later reader can check the tag
  // itself.
  EXPECT_EQ(Der((*ok)[1].info->begin(), (*ok)[1].info->end()), info);  // the whole encoding

  // An empty list is well formed and differs from a failure; the same emptiness under a SET tag is
  // refused.
  EXPECT_TRUE(read_qc_statements(b::seq({})));
  EXPECT_FALSE(read_qc_statements(b::set({})));
  EXPECT_FALSE(read_qc_statements(b::seq({b::oid("1.2.3")})));                  // statement not a sequence
  EXPECT_FALSE(read_qc_statements(b::seq({b::seq({})})));                       // no statementId
  EXPECT_FALSE(read_qc_statements(b::seq({b::seq({info, b::oid("1.2.3")})})));  // id not first
  // At most one info may follow the identifier.
  EXPECT_FALSE(read_qc_statements(b::seq({b::seq({b::oid("1.2.3"), info, info})})));
  // The info claims five content bytes and has none. The sequences around it are framed correctly,
  // so the fault shows only when the statement's own elements are read.
  EXPECT_FALSE(read_qc_statements(b::seq({b::seq({b::oid("1.2.3"), {0x04, 0x05}})})));  // broken info
}

TEST(QcStatementsReader, TypesAndLegislation) {
  EXPECT_EQ(read_qc_types(b::seq({b::oid("0.4.0.1862.1.6.1"), b::oid("0.4.0.1862.1.6.3")})),
            (std::vector<std::string>{"0.4.0.1862.1.6.1", "0.4.0.1862.1.6.3"}));
  // The expected value is a present but empty list, which is not equal to std::nullopt.
  EXPECT_EQ(read_qc_types(b::seq({})), std::vector<std::string>{});
  // Pins the limit on an identifier body: 39 bytes pass and 40 fail. A 0x01 byte is a complete arc
  // by itself, so both bodies are valid encodings and length alone decides.
  EXPECT_TRUE(read_qc_types(b::seq({b::tlv(0x06, Der(39, 0x01))})));
  EXPECT_FALSE(read_qc_types(b::seq({b::tlv(0x06, Der(40, 0x01))})));
  EXPECT_FALSE(read_qc_types(b::oid("0.4.0.1862.1.6.1")));
  EXPECT_FALSE(read_qc_types(b::seq({b::printable("x")})));

  // The reader keeps the case and does not judge the country; that is left to the rules that use
  // the list. It does insist on PrintableString and on that type's characters, which exclude '@'.
  EXPECT_EQ(read_qc_legislation(b::seq({b::printable("DE"), b::printable("de")})),
            (std::vector<std::string>{"DE", "de"}));
  EXPECT_EQ(read_qc_legislation(b::seq({})), std::vector<std::string>{});
  EXPECT_FALSE(read_qc_legislation(b::seq({b::utf8("DE")})));
  EXPECT_FALSE(read_qc_legislation(b::seq({b::printable("D@")})));
  EXPECT_FALSE(read_qc_legislation(b::printable("DE")));
}

TEST(AiaReader, KeepsMethodFormAndLocation) {
  const Der input =
      b::seq({access(test::OID_CA_ISSUERS, test::uri_name("http://ca")), access(test::OID_OCSP, b::tlv(0x87, {10, 0, 0, 1}))});
  const auto r = read_authority_info_access(input);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].method, test::OID_CA_ISSUERS);
  EXPECT_EQ((*r)[0].form, GeneralNameForm::UniformResourceIdentifier);
  EXPECT_EQ(std::string((*r)[0].location.begin(), (*r)[0].location.end()), "http://ca");
  EXPECT_EQ((*r)[1].form, GeneralNameForm::IpAddress);
  // Structural checks of the forms that carry structure.
  EXPECT_FALSE(read_authority_info_access(b::seq({access(test::OID_OCSP, b::tlv(0xa4, b::seq({b::oid("1.2")})))})));
  // 0xa0 is otherName, which needs a value after its type identifier; here the identifier stands
  // alone.
  EXPECT_FALSE(read_authority_info_access(b::seq({access(test::OID_OCSP, b::tlv(0xa0, b::oid("1.2.3")))})));
  // 0x88 is registeredID, whose content must be a complete identifier body. In 2a 86 the last byte
  // has its continuation bit set, so the arc never ends.
  EXPECT_FALSE(read_authority_info_access(b::seq({access(test::OID_OCSP, b::tlv(0x88, {0x2a, 0x86}))})));
  // The body is good, but 0x06 is a universal tag and a GeneralName choice needs a
  // context-specific one.
  EXPECT_FALSE(read_authority_info_access(b::seq({access(test::OID_OCSP, b::tlv(0x06, b::oid_body("1.2")))})));
}

TEST(RsaPublicKeyReader, ModulusBits) {
  // Takes the raw INTEGER contents, so a case controls sign bytes and padding itself.
  auto key = [](Der modulus, Der exponent = {0x03}) {
    return b::seq({b::tlv(0x02, modulus), b::tlv(0x02, exponent)});
  };
  // The leading 00 only keeps 128 positive and is not counted: 80 has 8 bits. In the next row the
  // 00 is the low byte of 256, which has 9 bits.
  EXPECT_EQ(rsa_modulus_bits(key({0x00, 0x80})), 8u);
  EXPECT_EQ(rsa_modulus_bits(key({0x01, 0x00})), 9u);
  EXPECT_EQ(rsa_modulus_bits(key({0x7f})), 7u);
  // Zero is a valid INTEGER of 0 bits, so it gives a number, not std::nullopt.
  EXPECT_EQ(rsa_modulus_bits(key({0x00})), 0u);
  EXPECT_EQ(rsa_modulus_bits(key({0x80})), std::nullopt);              // negative
  EXPECT_EQ(rsa_modulus_bits(key({0x00, 0x7f})), std::nullopt);        // not minimal
  EXPECT_EQ(rsa_modulus_bits(key({})), std::nullopt);                  // empty integer
  EXPECT_EQ(rsa_modulus_bits(key({0x7f}, {0xff})), std::nullopt);      // negative exponent
  // The structure is exactly two integers: a missing exponent and a third integer both fail, as
  // does a byte after the sequence.
  EXPECT_EQ(rsa_modulus_bits(b::seq({b::tlv(0x02, {0x7f})})), std::nullopt);
  EXPECT_EQ(rsa_modulus_bits(b::seq({b::tlv(0x02, {0x7f}), b::tlv(0x02, {3}), b::tlv(0x02, {3})})), std::nullopt);
  EXPECT_EQ(rsa_modulus_bits(b::cat({key({0x7f}), {0x00}})), std::nullopt);
}

}  // namespace
}  // namespace ravlek::core::x509::der
