// The strict reader on whole documents: what may surround a document, the
// bytes the JSON library lets through (a NUL where it stops reading, a
// leading byte-order mark), the depth limit at its edge, and an object
// keeping a repeated key for its format to refuse.
#include <gtest/gtest.h>

#include <string>

#include "ravlek/core/base/json_reader.hpp"

namespace ravlek::core {
namespace {

using Kind = JsonReadErrorKind;
using Type = JsonValue::Type;

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonReader, WholeDocumentsOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Kind> error;  // nothing: must read
    std::string message;        // when not empty: the whole message
  };
  const std::string nul(1, '\0');
  const Case cases[] = {
      {"space, tab, line feed, carriage return around", " \t\r\n{}\r\n\t ", std::nullopt, ""},
      {"scalar document", "5", std::nullopt, ""},
      {"depth at the limit", nested(4), std::nullopt, ""},
      {"one level more", "[" + nested(4) + "]", Kind::TooDeep, "recursion limit exceeded"},
      {"NUL after the document", "{}" + nul + "junk", Kind::NulByte, "trailing characters at line 1 column 3"},
      {"NUL at the very end, second line", "{}\n" + nul, Kind::NulByte, "trailing characters at line 2 column 1"},
      {"NUL between tokens", "[1," + nul + "2]", Kind::Syntax, ""},
      {"NUL inside a string", "[\"a" + nul + "\"]", Kind::Syntax, ""},
      {"leading byte-order mark", "\xEF\xBB\xBF{}", Kind::ByteOrderMark, "expected value at line 1 column 1"},
      {"byte-order mark after a space", " \xEF\xBB\xBF{}", Kind::Syntax, ""},
      {"form feed after", "{}\f", Kind::Syntax, ""},
      {"trailing text", "{}x", Kind::Syntax, ""},
      {"second document", "{}{}", Kind::Syntax, ""},
      {"comment", "{} // no", Kind::Syntax, ""},
      {"empty", "", Kind::Syntax, ""},
      {"ill-formed UTF-8 in a string", "[\"\xC3\x28\"]", Kind::Syntax, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_json(c.text, 4);
    ASSERT_EQ(r.has_value(), !c.error) << (r ? "" : display(r.error()));
    if (!c.error) continue;
    EXPECT_EQ(r.error().kind, *c.error);
    if (!c.message.empty()) {
      EXPECT_EQ(display(r.error()), c.message);
    }
  }
}

TEST(JsonReader, SyntaxErrorsCarryTheLibraryTextWithAndWithoutItsTag) {
  auto r = read_json("[1,]", 8);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().library_text.starts_with("[json.exception.parse_error.101] parse error at line 1, column 4"))
      << r.error().library_text;
  EXPECT_TRUE(r.error().message.starts_with("parse error at line 1, column 4")) << r.error().message;
}

TEST(JsonReader, ObjectsKeepEveryMemberInOrderAndNumbersTheirKind) {
  auto r = read_json(R"({"b":1,"a":{"x":[true,null]},"b":-2,"c":-0,"d":1.5,"e":"\u00e7"})", 8);
  ASSERT_TRUE(r) << display(r.error());
  ASSERT_TRUE(r->is(Type::Object));
  const auto& m = r->members;
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[0].key, "b");
  EXPECT_TRUE(m[0].value.is(Type::Unsigned));
  EXPECT_EQ(m[0].value.natural, 1u);
  EXPECT_EQ(m[1].key, "a");
  ASSERT_EQ(m[1].value.members.size(), 1u);
  const auto& items = m[1].value.members[0].value.items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].is(Type::Boolean) && items[0].boolean);
  EXPECT_TRUE(items[1].is(Type::Null));
  EXPECT_EQ(m[2].key, "b");  // the repeat is kept, after the other members before it
  EXPECT_EQ(m[2].value.integer, -2);
  EXPECT_TRUE(m[3].value.is(Type::Integer));  // a minus sign, though the value is 0
  EXPECT_TRUE(m[4].value.is(Type::Float));
  EXPECT_EQ(m[4].value.number, 1.5);
  EXPECT_EQ(m[5].value.text, "\xC3\xA7");
}

}  // namespace
}  // namespace ravlek::core
