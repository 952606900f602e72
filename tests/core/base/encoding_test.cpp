/*
 * Checks the hex and Base64 functions in both directions with small fixed inputs. The decoders are
 * run through tables whose rows hold either the expected bytes or the expected error, so each
 * rejected text also fixes the reported position. Both decoders are strict: blanks, line ends and
 * foreign symbols are errors and are not skipped.
 */
#include "ravlek/core/base/encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ravlek::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Hex, EncodesEachByteAsTwoDigitsInTheAskedCase) {
  const Bytes bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000fa5ff");
  EXPECT_EQ(hex_encode(bytes, HexCase::Upper), "000FA5FF");
  EXPECT_EQ(hex_encode(Bytes{}), "");
  // Text is encoded byte by byte, not by character: the two-byte letter gives c3a7 and the colon
  // 3a.
  EXPECT_EQ(hex_encode(std::string_view("\xc3\xa7:", 3)), "c3a73a");
  std::string out = "%";
  // Appends to what is already there, which is how a percent escape is built.
  append_hex(out, 0x3a, HexCase::Upper);
  EXPECT_EQ(out, "%3A");
}

TEST(Hex, DecodesDigitsOfEitherCaseAndNothingElse) {
  struct Row {
    std::string_view text;
    std::optional<Bytes> bytes;
    // The defaults let rows that succeed leave the error out; it is read only when bytes is empty.
    HexErrorKind error = HexErrorKind::BadDigit;
    std::size_t offset = 0;
  };
  // The length is checked before the digits: "ab cd" has five characters and reports OddLength at
  // 5, the text length, not the blank at 2. With an even length the first bad character is
  // reported. The last row needs its explicit length, as the view would otherwise end at the zero
  // byte.
  const Row rows[] = {
      {"", Bytes{}},
      {"00ff", Bytes{0x00, 0xff}},
      {"aBcD", Bytes{0xab, 0xcd}},
      {"abc", std::nullopt, HexErrorKind::OddLength, 3},
      {"0g", std::nullopt, HexErrorKind::BadDigit, 1},
      {"zz", std::nullopt, HexErrorKind::BadDigit, 0},
      {"0x00", std::nullopt, HexErrorKind::BadDigit, 1},
      {"ab cd", std::nullopt, HexErrorKind::OddLength, 5},
      {" abc", std::nullopt, HexErrorKind::BadDigit, 0},
      {"ab\n", std::nullopt, HexErrorKind::OddLength, 3},
      {std::string_view("a\0", 2), std::nullopt, HexErrorKind::BadDigit, 1},
  };
  for (const Row& r : rows) {
    auto got = hex_decode(r.text);
    // Must stop the test on a mismatch, because the branches below read the value or the error
    // without checking again.
    ASSERT_EQ(got.has_value(), r.bytes.has_value()) << r.text;
    if (r.bytes) {
      EXPECT_EQ(*got, *r.bytes) << r.text;
    } else {
      EXPECT_EQ(got.error().kind, r.error) << r.text;
      EXPECT_EQ(got.error().offset, r.offset) << r.text;
    }
  }
  EXPECT_EQ(display(HexError{HexErrorKind::BadDigit, 4}), "invalid hex digit at offset 4");
}

TEST(Base64, EncodesWithTheStandardAlphabetAndPadding) {
  EXPECT_EQ(base64_encode(Bytes{1, 2, 3}), "AQID");
  EXPECT_EQ(base64_encode(Bytes{1, 2}), "AQI=");
  EXPECT_EQ(base64_encode(Bytes{1}), "AQ==");
  EXPECT_EQ(base64_encode(Bytes{}), "");
  // These bytes reach the two symbols that differ in the URL alphabet: the bits split into 62, 63
  // and 60, giving +, / and 8.
  EXPECT_EQ(base64_encode(Bytes{0xfb, 0xff}), "+/8=");
  EXPECT_EQ(base64_encode(std::string_view(">>>?")), "Pj4+Pw==");
}

TEST(Base64, DecodesOnlyCanonicalTextAndSaysWhereItGoesWrong) {
  struct Row {
    std::string_view text;
    std::optional<Bytes> bytes;
    std::string error;
  };
  // A wrong length is reported before anything else. Padding may only fill the last one or two
  // places, and the offset names the first misplaced sign. In "AR==" the R is 010001, but only its
  // top two bits belong to the byte; the other four must be zero, so AQ== is the one accepted
  // spelling of the byte 1.
  const Row rows[] = {
      {"", Bytes{}, ""},
      {"AQID", Bytes{1, 2, 3}, ""},
      {"AQI=", Bytes{1, 2}, ""},
      {"AQ==", Bytes{1}, ""},
      {"+/8=", Bytes{0xfb, 0xff}, ""},
      {"AQ=", std::nullopt, "invalid length 3 (not a multiple of 4)"},
      {"AQID\n", std::nullopt, "invalid length 5 (not a multiple of 4)"},
      {"A===", std::nullopt, "invalid padding at offset 1"},
      {"====", std::nullopt, "invalid padding at offset 0"},
      {"AQ==AQID", std::nullopt, "invalid padding at offset 2"},
      {"AQ=A", std::nullopt, "invalid padding at offset 2"},
      {"AR==", std::nullopt, "invalid last symbol at offset 1"},
      {"AQJ=", std::nullopt, "invalid last symbol at offset 2"},
      {"AQ I", std::nullopt, "invalid symbol at offset 2"},
      {"AQ-_", std::nullopt, "invalid symbol at offset 2"},
  };
  for (const Row& r : rows) {
    auto got = base64_decode(r.text);
    ASSERT_EQ(got.has_value(), r.bytes.has_value()) << r.text;
    if (r.bytes) {
      EXPECT_EQ(*got, *r.bytes) << r.text;
    } else {
      EXPECT_EQ(display(got.error()), r.error) << r.text;
    }
  }
}

}  // namespace
}  // namespace ravlek::core
