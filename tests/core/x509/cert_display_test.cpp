// Display texts: holder names from real subjects, the cleaning of each part,
// the card line and the serial's last characters.
#include "ravlek/core/x509/cert_display.hpp"

#include <gtest/gtest.h>

#include "ravlek/test/cert_builder.hpp"

namespace ravlek::core {
namespace {

// One subject attribute: type, value, string tag, joins the previous RDN.
struct Attr {
  std::string type;
  std::string value;
  // The tag and the RDN flag have defaults, so table rows name them only where the string type or
  // the grouping is what the case is about.
  int tag = V_ASN1_UTF8STRING;
  bool same_rdn = false;
};

// Encodes the attributes into a real certificate and passes its DER on, so each case covers
// decoding as well as cleaning. The order of the vector is the order in the subject.
std::string holder(const std::vector<Attr>& subject) {
  test::CertBuilder b;
  for (const auto& a : subject) {
    if (a.same_rdn) {
      // Adds to the RDN made by the call before it, so an attribute with this flag cannot be the
      // first of a subject.
      b.subject_same_rdn(a.type, a.value, a.tag);
    } else {
      b.subject(a.type, a.value, a.tag);
    }
  }
  return cert_holder_display_name(b.build().der);
}

const int PS = V_ASN1_PRINTABLESTRING;
const int BMP = V_ASN1_BMPSTRING;

TEST(HolderName, FromSubject) {
  // Ten characters over the limit of 120, so the expected text is 120 letters followed by an
  // ellipsis.
  const std::string long_name(130, 'a');
  struct Case {
    const char* name;
    std::vector<Attr> subject;
    std::string expected;
  } cases[] = {
      {"name and id number", {{"CN", "Ayşe Yılmaz 12345678901"}}, "Ayşe Yılmaz ***********"},
      {"with organization", {{"C", "TR", PS}, {"O", "Örnek A.Ş."}, {"CN", "Ali Veli"}}, "Ali Veli \u00b7 Örnek A.Ş."},
      {"printable common name", {{"CN", "Ali Veli", PS}}, "Ali Veli"},
      {"first common name wins", {{"CN", "First"}, {"CN", "Second"}}, "First"},
      {"BMPString common name passed over", {{"CN", "Ali", BMP}, {"CN", "Veli"}}, "Veli"},
      {"only a BMPString common name", {{"CN", "Ali", BMP}}, ""},
      {"BMPString common name with organization", {{"CN", "Ali", BMP}, {"O", "Kurum"}}, "Kurum"},
      {"BMPString organization passed over", {{"CN", "Ali"}, {"O", "Kurum", BMP}, {"O", "İkinci"}}, "Ali \u00b7 İkinci"},
      {"PrintableString with a foreign character passed over", {{"CN", "Ali_Veli", PS}, {"CN", "Veli"}}, "Veli"},
      {"blank-led and collapsed", {{"CN", "  Ali \t\n  Veli  "}}, "Ali Veli"},
      {"comma kept", {{"CN", "Veli, Ali"}, {"O", "A,B"}}, "Veli, Ali \u00b7 A,B"},
      {"multi-valued RDN", {{"O", "Kurum"}, {"CN", "Ali", V_ASN1_UTF8STRING, true}}, "Ali \u00b7 Kurum"},
      {"long name cut", {{"CN", long_name}}, std::string(120, 'a') + "\u2026"},
      {"long name with an id number", {{"CN", std::string(125, 'b') + " 12345678901"}}, std::string(120, 'b') + "\u2026"},
      {"blank only", {{"CN", " \u00a0\u3000 "}}, ""},
      {"no name at all", {{"C", "TR", PS}}, ""},
  };
  // Digits are masked one for one: the 11 digits after the name become 11 stars. In the row with
  // 125 letters the cut at 120 falls before the number, so no star is left to show.
  for (const auto& c : cases) EXPECT_EQ(holder(c.subject), c.expected) << c.name;
}

TEST(HolderName, UndecodableIsEmpty) {
  // Bytes that are no certificate and an input of no bytes both give an empty text, so a caller
  // needs no separate error path.
  EXPECT_EQ(cert_holder_display_name(test::der::bytes("no certificate")), "");
  EXPECT_EQ(cert_holder_display_name({}), "");
}

TEST(RedactParts, CleansEachPart) {
  // Exactly at the limit: this text must come back unchanged, without an ellipsis. The row after
  // it has 121 two-byte letters and keeps 120 of them, which shows that characters are counted and
  // not bytes.
  const std::string c120(120, 'x');
  struct Case {
    const char* name;
    std::string in;
    std::string out;  // empty: skipped
  } cases[] = {
      {"zero-width space", "Ali\u200bVeli", "AliVeli"},
      {"soft hyphen", "Ali\u00adVeli", "AliVeli"},
      {"right-to-left mark", "\u200fAli", "Ali"},
      {"bidi override", "A\u202eB\u202c", "AB"},
      {"byte order mark and tags", "\ufeffA\U000E0041B", "AB"},
      {"nul removed", std::string("A\0B", 3), "AB"},
      {"del removed", "A\x7f" "B", "AB"},
      {"tab and line break become one blank", "Ali\t\r\nVeli", "Ali Veli"},
      {"C1 control becomes blank", "Ali\u0085Veli", "Ali Veli"},
      {"line separator becomes blank", "Ali\u2028Veli", "Ali Veli"},
      {"no-break and ideographic spaces split", "Ali\u00a0\u3000Veli", "Ali Veli"},
      {"other characters kept", "Çağrı \u0130\u00b7\u2026 \u0661\u0662", "Çağrı \u0130\u00b7\u2026 \u0661\u0662"},
      {"exactly 120 characters", c120, c120},
      {"121 multi-byte characters", std::string() + [] { std::string s; for (int i = 0; i < 121; ++i) s += "ğ"; return s; }(),
       [] { std::string s; for (int i = 0; i < 120; ++i) s += "ğ"; return s + "\u2026"; }()},
      {"digits joined after a removed character", "12345\u200b67890", "**********"},
      {"prefix and digits", "PNOTR-123", "PNOTR-***"},
      {"cut inside a digit run still masked", std::string(115, 'a') + " 12345678901", std::string(115, 'a') + " ****\u2026"},
      {"invalid UTF-8 replaced", "A\xff" "B", "A\ufffdB"},
      {"only invisible", "\u200b\u200f", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    // Each text goes in alone, so the result has one element or none. For the cut inside a digit
    // run, 115 letters, one blank and four stars make 120 characters, and the ellipsis comes on
    // top.
    const std::vector<std::optional<std::string>> parts = {c.in};
    const auto r = redact_parts(parts);
    // An empty expectation means that the part is missing from the result altogether, not that it
    // is returned as an empty string.
    if (c.out.empty()) {
      EXPECT_TRUE(r.empty()) << c.name;
    } else {
      ASSERT_EQ(r.size(), 1u) << c.name;
      // Invisible characters vanish without leaving a gap, so 12345 and 67890 around a zero-width
      // space become ten stars in a row. Tabs, line breaks and wide spaces turn into a single
      // blank instead.
      EXPECT_EQ(r[0], c.out) << c.name;
    }
  }
}

TEST(RedactParts, KeepsOrderAndSkipsAbsentOrEmpty) {
  // B stands before A to show that nothing is sorted. The part with a single blank is empty once
  // cleaned and disappears just like the absent ones.
  const std::vector<std::optional<std::string>> parts = {std::nullopt, "B", " ", "A", std::nullopt};
  EXPECT_EQ(redact_parts(parts), (std::vector<std::string>{"B", "A"}));
}

TEST(CardLine, FromTokenIdentity) {
  struct Case {
    const char* name;
    // Rows fill this by position: label, serial, manufacturer, model, reader. A change in the
    // order of those fields would silently shift the test data.
    TokenIdentity token;
    std::string expected;
  } cases[] = {
      {"all three", {"AKİS", "ABC123456", "maker", "model", "ACS ACR39U"},
       "Kart: AKİS \u00b7 Seri no sonu: 3456 \u00b7 Okuyucu: ACS ACR39U"},
      {"short serial whole", {"", "A1B", "", "", ""}, "Seri no sonu: A1B"},
      {"label and reader redacted", {"Kart 12345678901", "9876543210123", "", "", "Reader 1234567890"},
       "Kart: Kart *********** \u00b7 Seri no sonu: 0123 \u00b7 Okuyucu: Reader **********"},
      {"multi-byte serial end", {"", "xxçğüş", "", "", ""}, "Seri no sonu: çğüş"},
      {"empty token", {}, ""},
      {"manufacturer and model never shown", {"", "", "maker", "model", ""}, ""},
  };
  // Label and reader have their digits masked, but the end of the serial stays readable:
  // 9876543210123 is shown as 0123. Empty fields drop out together with their separator.
  for (const auto& c : cases) EXPECT_EQ(format_cert_line(c.token), c.expected) << c.name;
}

TEST(LastFourChars, CountsCharacters) {
  EXPECT_EQ(last_four_chars(""), "");
  EXPECT_EQ(last_four_chars("abc"), "abc");
  EXPECT_EQ(last_four_chars("abcd"), "abcd");
  EXPECT_EQ(last_four_chars("abcdef"), "cdef");
  // The text has six characters in nine bytes. Taking the last four bytes would begin in the
  // middle of a letter, so the start has to be found by characters.
  EXPECT_EQ(last_four_chars("12ğüşi"), "ğüşi");
  // The emoji takes four bytes in UTF-8 and two units in UTF-16 but counts as one character here,
  // so only the leading a is dropped.
  EXPECT_EQ(last_four_chars("a\U0001F600bcd"), "\U0001F600bcd");
}

}  // namespace
}  // namespace ravlek::core
