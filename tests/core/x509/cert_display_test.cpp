// Display texts: holder names from real subjects, the cleaning of each part,
// the card line and the serial's last characters.
#include "ravlek/core/cert_display.hpp"

#include <gtest/gtest.h>

#include "der_build.hpp"
#include "local_certs.hpp"

namespace ravlek::core {
namespace {

using test::NameAttr;
const std::string CN = "2.5.4.3";
const std::string O = "2.5.4.10";

std::string holder(std::vector<NameAttr> subject) {
  return cert_holder_display_name(test::make_cert({std::move(subject), {}, nullptr}));
}

std::string bmp(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c >> 8));
    out.push_back(static_cast<char>(c & 0xff));
  }
  return out;
}

TEST(HolderName, FromSubject) {
  const std::string long_name(130, 'a');
  struct Case {
    const char* name;
    std::vector<NameAttr> subject;
    std::string expected;
  } cases[] = {
      {"name and id number", {test::utf8_attr(CN, "Ayşe Yılmaz 12345678901")}, "Ayşe Yılmaz ***********"},
      {"with organization",
       {test::utf8_attr("2.5.4.6", "TR"), test::utf8_attr(O, "Örnek A.Ş."), test::utf8_attr(CN, "Ali Veli")},
       "Ali Veli \u00b7 Örnek A.Ş."},
      {"printable common name", {test::printable_attr(CN, "Ali Veli")}, "Ali Veli"},
      {"first common name wins", {test::utf8_attr(CN, "First"), test::utf8_attr(CN, "Second")}, "First"},
      {"BMPString common name passed over", {{CN, V_ASN1_BMPSTRING, bmp(u"Ali")}, test::utf8_attr(CN, "Veli")}, "Veli"},
      {"only a BMPString common name", {{CN, V_ASN1_BMPSTRING, bmp(u"Ali")}}, ""},
      {"BMPString common name with organization", {{CN, V_ASN1_BMPSTRING, bmp(u"Ali")}, test::utf8_attr(O, "Kurum")},
       "Kurum"},
      {"PrintableString with a foreign character passed over",
       {test::printable_attr(CN, "Ali_Veli"), test::utf8_attr(CN, "Veli")}, "Veli"},
      {"blank-led and collapsed", {test::utf8_attr(CN, "  Ali \t\n  Veli  ")}, "Ali Veli"},
      {"comma kept", {test::utf8_attr(CN, "Veli, Ali"), test::utf8_attr(O, "A,B")}, "Veli, Ali \u00b7 A,B"},
      {"multi-valued RDN", {test::utf8_attr(O, "Kurum"), test::utf8_attr(CN, "Ali", true)}, "Ali \u00b7 Kurum"},
      {"long name cut", {test::utf8_attr(CN, long_name)}, std::string(120, 'a') + "\u2026"},
      {"blank only", {test::utf8_attr(CN, " \u00a0\u3000 ")}, ""},
      {"no name at all", {test::utf8_attr("2.5.4.6", "TR")}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(holder(c.subject), c.expected) << c.name;
}

TEST(HolderName, UndecodableIsEmpty) {
  EXPECT_EQ(cert_holder_display_name(test::der::text("no certificate")), "");
  EXPECT_EQ(cert_holder_display_name({}), "");
}

TEST(RedactParts, CleansEachPart) {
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
    const std::vector<std::optional<std::string>> parts = {c.in};
    const auto r = redact_parts(parts);
    if (c.out.empty()) {
      EXPECT_TRUE(r.empty()) << c.name;
    } else {
      ASSERT_EQ(r.size(), 1u) << c.name;
      EXPECT_EQ(r[0], c.out) << c.name;
    }
  }
}

TEST(RedactParts, KeepsOrderAndSkipsAbsentOrEmpty) {
  const std::vector<std::optional<std::string>> parts = {std::nullopt, "B", " ", "A", std::nullopt};
  EXPECT_EQ(redact_parts(parts), (std::vector<std::string>{"B", "A"}));
}

TEST(CardLine, FromTokenIdentity) {
  struct Case {
    const char* name;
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
  for (const auto& c : cases) EXPECT_EQ(format_cert_line(c.token), c.expected) << c.name;
}

TEST(LastFourChars, CountsCharacters) {
  EXPECT_EQ(last_four_chars(""), "");
  EXPECT_EQ(last_four_chars("abc"), "abc");
  EXPECT_EQ(last_four_chars("abcd"), "abcd");
  EXPECT_EQ(last_four_chars("abcdef"), "cdef");
  EXPECT_EQ(last_four_chars("12ğüşi"), "ğüşi");
  EXPECT_EQ(last_four_chars("a\U0001F600bcd"), "\U0001F600bcd");
}

}  // namespace
}  // namespace ravlek::core
