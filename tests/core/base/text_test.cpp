#include "ravlek/core/base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ravlek::core {
namespace {

TEST(Trim, DropsTheGivenCharactersAtBothEndsOnly) {
  struct Row {
    std::string_view text;
    std::string_view chars;
    std::string_view want;
  };
  const Row rows[] = {
      {"", kAsciiWhiteSpace, ""},
      {" \t\n\v\f\r", kAsciiWhiteSpace, ""},
      {"\r\n a b \t", kAsciiWhiteSpace, "a b"},
      {"abc", kAsciiWhiteSpace, "abc"},
      {"\t a \n", " \t", "a \n"},
      {"  a  ", " ", "a"},
      {"\ta\t", " ", "\ta\t"},
      {"\xC2\xA0" "a", kAsciiWhiteSpace, "\xC2\xA0" "a"},  // U+00A0 is not ASCII white space
  };
  for (const Row& r : rows) EXPECT_EQ(trim(r.text, r.chars), r.want) << '"' << r.text << '"';
}

TEST(TrimUnicode, DropsWhiteSpaceCodePointsAndNeverInvalidBytes) {
  struct Row {
    std::string_view text;
    std::string_view want;
  };
  const Row rows[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xC2\xA0\xE3\x80\x80 Ali Veli\xE2\x80\xA8\xC2\x85", "Ali Veli"},  // NBSP, ideographic space, U+2028, NEL
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},                          // zero-width space is not White_Space
      {"\xC0\xA0" "a\xC0\xA0", "\xC0\xA0" "a\xC0\xA0"},                  // an overlong space is no space
      {" \xFF ", "\xFF"},
      {" a \xE3\x80", "a \xE3\x80"},                                     // a cut sequence at the end stays
      {"\xC2\xA0", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(trim_unicode(r.text), r.want) << '"' << r.text << '"';
}

}  // namespace
}  // namespace ravlek::core
