/*
 * Holds is_valid_utf8 and utf8_decode_at to the same strict rules by running both over one table
 * of good and bad byte sequences. The decoder returns the number of bytes used and hands the code
 * point back through its last argument; 0 means that nothing could be decoded at that offset.
 */
#include "ravlek/core/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ravlek::core {
namespace {

TEST(Utf8, ValidatesEachSequenceStrictly) {
  struct Row {
    std::string_view bytes;
    bool valid;
    // The empty text is the one row that is valid and still has 0 here, as there is nothing to
    // decode.
    std::size_t first_len;  // utf8_decode_at(bytes, 0)
    char32_t first = 0;
  };
  const Row rows[] = {
      {"", true, 0},
      {"a", true, 1, U'a'},
      {"\xC3\xA7", true, 2, 0xE7},
      {"\xE2\x82\xAC", true, 3, 0x20AC},
      {"\xF0\x9F\x98\x80", true, 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", true, 4, 0x10FFFF},
      {"\xC0\xAF", false, 0},          // overlong "/"
      {"\xC1\xBF", false, 0},          // overlong
      {"\xE0\x80\xAF", false, 0},      // overlong, three bytes
      {"\xF0\x80\x80\xAF", false, 0},  // overlong, four bytes
      {"\xED\xA0\x80", false, 0},      // surrogate U+D800
      {"\xED\xBF\xBF", false, 0},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false, 0},  // past U+10FFFF
      {"\xF5\x80\x80\x80", false, 0},
      {"\x80", false, 0},              // lone continuation byte
      {"\xE2\x82", false, 0},          // cut at the end
      {"\xE2\x28\xA1", false, 0},      // continuation missing
      {"\xFF", false, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(is_valid_utf8(r.bytes), r.valid) << testing::PrintToString(std::string(r.bytes));
    char32_t c = 0;
    EXPECT_EQ(utf8_decode_at(r.bytes, 0, c), r.first_len) << testing::PrintToString(std::string(r.bytes));
    if (r.first_len != 0) {
      EXPECT_EQ(c, r.first);
    }
  }
  char32_t c = 0;
  // The offset counts bytes: the two-byte sequence starts at 1, after the a.
  EXPECT_EQ(utf8_decode_at("a\xC3\xA7", 1, c), 2u);
  EXPECT_EQ(c, 0xE7u);
  EXPECT_EQ(utf8_decode_at("a", 1, c), 0u);  // past the end
  // A good beginning does not excuse a later overlong sequence.
  EXPECT_FALSE(is_valid_utf8("ok\xC0\xAF"));
}

}  // namespace
}  // namespace ravlek::core
