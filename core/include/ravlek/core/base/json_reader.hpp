#pragma once
// The one strict JSON reader of the program: the requests of the local
// endpoint, config.json and the certificate-list child's output all go
// through it. Only space, tab, line feed and carriage return may surround
// the document; anything after it, a NUL byte anywhere or a leading
// byte-order mark fails the read, and so does nesting deeper than the
// caller's limit. An object keeps every member in document order, a
// repeated key included: each format decides by its own rules which repeats
// it refuses (its known fields) and names the field in its own error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ravlek/result.hpp"

namespace ravlek::core {

struct JsonMember;

struct JsonValue {
  enum class Type : std::uint8_t { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };

  Type type = Type::Null;
  bool boolean = false;
  std::int64_t integer = 0;    // Integer: written with a minus sign
  std::uint64_t natural = 0;   // Unsigned: written without one
  double number = 0;           // Float
  std::string text;            // String, valid UTF-8
  std::vector<JsonValue> items;                            // Array
  std::vector<JsonMember> members;  // Object

  bool is(Type t) const { return type == t; }
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

enum class JsonReadErrorKind : std::uint8_t {
  Syntax,         // the grammar was broken; the JSON library says where and how
  TooDeep,        // more nested arrays and objects than the caller allows
  ByteOrderMark,  // a leading byte-order mark, which is no JSON white space
  NulByte,        // a NUL byte after the document, where the library stops reading
};

struct JsonReadError {
  JsonReadErrorKind kind = JsonReadErrorKind::Syntax;
  // What was wrong: the library's text without its "[json.exception...] "
  // tag ("parse error at line 1, column 4: syntax error while parsing ..."),
  // "recursion limit exceeded", "expected value at line 1 column 1" for a
  // byte-order mark, "trailing characters at line L column C" for a NUL.
  std::string message;
  // Syntax only: the library's whole exception text, its tag included.
  std::string library_text;
};

// The message.
std::string display(const JsonReadError& e);

// Reads one whole document. max_depth is the number of arrays and objects
// that may stand inside each other, the outermost one counted.
Result<JsonValue, JsonReadError> read_json(std::string_view text, std::size_t max_depth);

}  // namespace ravlek::core
