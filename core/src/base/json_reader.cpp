#include "ravlek/core/base/json_reader.hpp"

#include <nlohmann/json.hpp>

namespace ravlek::core {

namespace {

using Type = JsonValue::Type;

// Builds the tree from the library's SAX events: its DOM parser would keep
// only the last of two equal keys and has no depth limit.
class TreeSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeSax(std::size_t max_depth) : max_depth_(max_depth) {}

  JsonValue root;
  JsonReadError error;

  bool null() override { return put(JsonValue{}); }
  bool boolean(bool v) override {
    JsonValue n;
    n.type = Type::Boolean;
    n.boolean = v;
    return put(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    JsonValue n;
    n.type = Type::Integer;
    n.integer = v;
    return put(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    JsonValue n;
    n.type = Type::Unsigned;
    n.natural = v;
    return put(std::move(n));
  }
  bool number_float(number_float_t v, const string_t&) override {
    JsonValue n;
    n.type = Type::Float;
    n.number = v;
    return put(std::move(n));
  }
  bool string(string_t& v) override {
    JsonValue n;
    n.type = Type::String;
    n.text = std::move(v);
    return put(std::move(n));
  }
  bool binary(binary_t&) override { return put(JsonValue{}); }  // never in JSON text

  bool start_object(std::size_t) override { return open(Type::Object); }
  bool start_array(std::size_t) override { return open(Type::Array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    stack_.back()->members.push_back(JsonMember{std::move(k), {}});
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = syntax_error(ex.what());
    return false;
  }

  static JsonReadError syntax_error(std::string what) {
    JsonReadError e;
    e.kind = JsonReadErrorKind::Syntax;
    e.message = what;
    if (auto p = what.find("] "); what.starts_with("[json.exception.") && p != std::string::npos)
      e.message.erase(0, p + 2);
    e.library_text = std::move(what);
    return e;
  }

 private:
  std::size_t max_depth_;
  // The open arrays and objects, outermost first. Each is an element of its
  // parent's vector, which does not grow while the child is open.
  std::vector<JsonValue*> stack_;

  JsonValue* slot() {
    if (stack_.empty()) return &root;
    JsonValue* top = stack_.back();
    if (top->is(Type::Array)) return &top->items.emplace_back();
    return &top->members.back().value;
  }
  bool put(JsonValue v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Type t) {
    if (stack_.size() >= max_depth_) {
      error = JsonReadError{JsonReadErrorKind::TooDeep, "recursion limit exceeded", {}};
      return false;
    }
    JsonValue* s = slot();
    s->type = t;
    stack_.push_back(s);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
};

// Where a byte stands, the way the library counts: lines from 1 after each
// line feed, columns from 1.
std::string line_and_column(std::string_view text, std::size_t at) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

std::string display(const JsonReadError& e) { return e.message; }

Result<JsonValue, JsonReadError> read_json(std::string_view text, std::size_t max_depth) {
  // The library skips a leading byte-order mark and takes a NUL byte between
  // tokens for the end of the input; neither is white space in a JSON text.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail(JsonReadError{JsonReadErrorKind::ByteOrderMark, "expected value at line 1 column 1", {}});
  }
  TreeSax sax(max_depth);
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& ex) {
    return fail(TreeSax::syntax_error(ex.what()));
  }
  if (!parsed) return fail(std::move(sax.error));
  // A NUL inside a string or a value is a syntax error already; one that
  // the library read as the end sits after the document.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return fail(JsonReadError{JsonReadErrorKind::NulByte, "trailing characters at " + line_and_column(text, nul), {}});
  }
  return std::move(sax.root);
}

}  // namespace ravlek::core
