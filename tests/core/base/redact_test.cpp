/*
 * Runs redact over a table of texts: ten or more ASCII digits in a row are masked, and right after
 * PNOTR-, TINTR- or IDCTR-, in upper, lower or mixed case, even one digit is. Each masked digit
 * becomes one asterisk and other bytes stay, so the length in bytes never changes.
 */
#include <gtest/gtest.h>

#include "ravlek/core/base/redact.hpp"

namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(Redact, MasksLongRunsAndPrefixedRuns) {
  // Runs are counted separately: 1234-5678-9012 has twelve digits but no run longer than four, so
  // it stays. A prefix reaches only the run that touches its hyphen, which is why 34 survives in
  // the IDCTR row.
  const Case cases[] = {
      {"empty", "", ""},
      {"eleven digits", "12345678901", "***********"},
      {"ten digits", "1234567890", "**********"},
      {"nine digits stay", "123456789", "123456789"},
      {"name then number", "AHMET YILMAZ 12345678901", "AHMET YILMAZ ***********"},
      {"PNOTR prefix", "PNOTR-12345678901", "PNOTR-***********"},
      {"lower-case prefix, one digit", "pnotr-7", "pnotr-*"},
      {"mixed-case TINTR, two digits", "TiNtR-42", "TiNtR-**"},
      {"IDCTR only the first run", "IDCTR-12 34", "IDCTR-** 34"},
      {"prefix then space", "PNOTR- 123", "PNOTR- 123"},
      {"prefix then letter", "PNOTR-A123", "PNOTR-A123"},
      {"prefix mid-text", "X-PNOTR-123", "X-PNOTR-***"},
      {"hyphen-joined short runs", "1234-5678-9012", "1234-5678-9012"},
      {"eleven digits between letters", "ab12345678901cd", "ab***********cd"},
      {"prefix without hyphen", "PNOTR123", "PNOTR123"},
      {"two runs", "12345678901 x 1234567890", "*********** x **********"},
      // Arabic-Indic and full-width digits are not ASCII digits.
      {"arabic-indic digits", "\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669\u0660\u0661",
       "\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669\u0660\u0661"},
      {"full-width digits", "\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17\uFF18\uFF19\uFF10",
       "\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17\uFF18\uFF19\uFF10"},
      {"multi-byte around a run", "Şükrü 12345678901 Ğ", "Şükrü *********** Ğ"},
      {"prefix after multi-byte", "ÇPNOTR-5", "ÇPNOTR-*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = ravlek::core::redact(c.input);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(out.size(), c.input.size());
  }
}

TEST(Redact, KeepsLengthOnBytesThatAreNotUtf8) {
  // The literal is split because a hex escape takes in every hex digit after it, so the 1 would
  // join \xfe.
  const std::string input = "\xff\xfe" "12345678901" "\xc3";
  const std::string out = ravlek::core::redact(input);
  EXPECT_EQ(out, "\xff\xfe***********\xc3");
}

}  // namespace
