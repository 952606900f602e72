// The writer's escaping rules and its promise that the output is UTF-8
// whatever bytes a text holds (texts from tokens need not be).
#include <gtest/gtest.h>

#include <string>

#include "ravlek/core/base/json_writer.hpp"
#include "ravlek/core/base/utf8.hpp"

namespace ravlek::core {
namespace {

// The expected texts include the quotes that write_json_string puts around its result. ED A0 80
// gives three U+FFFD because A0 cannot follow ED, so each byte fails by itself; F0 9F 98 is a
// valid start cut short by the end and gives one.
TEST(JsonWriter, StringEscapesAndReplacements) {
  struct Case {
    const char* name;
    std::string text;
    std::string written;
  };
  const std::string FFFD = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"quote, backslash, slash", "q\"b\\s/", R"("q\"b\\s/")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls in lower-case hex", std::string("\x01\x1f", 2) + std::string(1, '\0'), R"("\u0001\u001f\u0000")"},
      {"DEL and non-ASCII as they are", "\x7f\xC3\xA7\xF0\x9F\x98\x80", "\"\x7f\xC3\xA7\xF0\x9F\x98\x80\""},
      {"a stray byte", "a\xFF" "b", "\"a" + FFFD + "b\""},
      {"a lead byte without its continuation", "\xC3(", "\"" + FFFD + "(\""},
      {"an encoded surrogate, byte by byte", "\xED\xA0\x80", "\"" + FFFD + FFFD + FFFD + "\""},
      {"a sequence cut off at the end", "x\xF0\x9F\x98", "\"x" + FFFD + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = write_json_string(c.text);
    EXPECT_EQ(out, c.written);
    // Checked apart from the exact text, so a table row that itself expects ill-formed output
    // cannot pass.
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

// ordered_json keeps the order of insertion, so z stays first; plain nlohmann::json would sort the
// keys to a, m, z.
TEST(JsonWriter, CompactInInsertionOrder) {
  nlohmann::ordered_json j;
  j["z"] = 1;
  j["a"] = nlohmann::ordered_json::array({true, nullptr, "t"});
  j["m"] = nlohmann::ordered_json::object();
  EXPECT_EQ(write_json(j), R"({"z":1,"a":[true,null,"t"],"m":{}})");
}

}  // namespace
}  // namespace ravlek::core
