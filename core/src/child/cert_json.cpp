// The JSON form of a certificate list between the certificate-list child and
// its parent, and the diagnostic text form of the records. The reader is
// strict where nlohmann-json's DOM is not: a known member given twice fails
// the read, so it runs on the SAX interface over a small ordered tree.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>

#include "ravlek/core/base/encoding.hpp"
#include "ravlek/core/base/utf8.hpp"
#include "ravlek/core/child/cert_json.hpp"
#include "ravlek/core/pkcs11/certs.hpp"

namespace ravlek::core {
namespace {

void put_string(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void put_bytes(std::string& out, const std::vector<std::uint8_t>& b) {
  out += '[';
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(b[i]);
  }
  out += ']';
}

// ---- reader ----

struct Node {
  enum class Type { Null, Bool, Int, Uint, Float, String, Array, Object } type = Type::Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string s;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
};

constexpr std::size_t kMaxDepth = 128;

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Node root;
  std::string error;

  bool null() override { return add(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.type = Node::Type::Bool;
    n.b = v;
    return add(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n;
    n.type = Node::Type::Int;
    n.i = v;
    return add(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n;
    n.type = Node::Type::Uint;
    n.u = v;
    return add(std::move(n));
  }
  bool number_float(number_float_t v, const string_t&) override {
    Node n;
    n.type = Node::Type::Float;
    n.d = v;
    return add(std::move(n));
  }
  bool string(string_t& v) override {
    Node n;
    n.type = Node::Type::String;
    n.s = std::move(v);
    return add(std::move(n));
  }
  bool binary(binary_t&) override { return add(Node{}); }
  bool start_object(std::size_t) override {
    Node n;
    n.type = Node::Type::Object;
    return open(std::move(n));
  }
  bool key(string_t& k) override {
    stack_.back()->members.emplace_back(std::move(k), Node{});
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Node n;
    n.type = Node::Type::Array;
    return open(std::move(n));
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  std::vector<Node*> stack_;
  bool have_root_ = false;

  Node* slot() {
    if (stack_.empty()) {
      have_root_ = true;
      return &root;
    }
    Node* top = stack_.back();
    if (top->type == Node::Type::Array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().second;
  }
  bool add(Node n) {
    *slot() = std::move(n);
    return true;
  }
  bool open(Node n) {
    if (stack_.size() >= kMaxDepth) {
      error = "recursion limit exceeded";
      return false;
    }
    Node* s = slot();
    *s = std::move(n);
    stack_.push_back(s);
    return true;
  }
};

std::string unexpected(const Node& n) {
  switch (n.type) {
    case Node::Type::Null: return "null";
    case Node::Type::Bool: return std::string("boolean `") + (n.b ? "true" : "false") + "`";
    case Node::Type::Int: return "integer `" + std::to_string(n.i) + "`";
    case Node::Type::Uint: return "integer `" + std::to_string(n.u) + "`";
    case Node::Type::Float: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", n.d);
      return std::string("floating point `") + buf + "`";
    }
    case Node::Type::String: {
      std::string q;
      put_string(q, n.s);
      return "string " + q;
    }
    case Node::Type::Array: return "sequence";
    case Node::Type::Object: return "map";
  }
  return "value";
}

CertJsonError type_error(const Node& n, const std::string& expected) {
  return CertJsonError{"invalid type: " + unexpected(n) + ", expected " + expected};
}

Result<std::string, CertJsonError> as_text(const Node& n) {
  if (n.type != Node::Type::String) return fail(type_error(n, "a string"));
  return n.s;
}

Result<std::uint64_t, CertJsonError> as_u64(const Node& n) {
  if (n.type == Node::Type::Uint) return n.u;
  if (n.type == Node::Type::Int) {
    if (n.i >= 0) return static_cast<std::uint64_t>(n.i);
    return fail(CertJsonError{"invalid value: integer `" + std::to_string(n.i) + "`, expected u64"});
  }
  return fail(type_error(n, "u64"));
}

Result<std::vector<std::uint8_t>, CertJsonError> as_bytes(const Node& n) {
  if (n.type != Node::Type::Array) return fail(type_error(n, "a sequence"));
  std::vector<std::uint8_t> out;
  out.reserve(n.items.size());
  for (const Node& item : n.items) {
    if (item.type == Node::Type::Uint && item.u <= 255) {
      out.push_back(static_cast<std::uint8_t>(item.u));
    } else if (item.type == Node::Type::Int && item.i >= 0 && item.i <= 255) {
      out.push_back(static_cast<std::uint8_t>(item.i));
    } else if (item.type == Node::Type::Uint || item.type == Node::Type::Int) {
      return fail(CertJsonError{"invalid value: " + unexpected(item) + ", expected u8"});
    } else {
      return fail(type_error(item, "u8"));
    }
  }
  return out;
}

Result<TokenIdentity, CertJsonError> read_token(const Node& n) {
  if (n.type != Node::Type::Object) return fail(type_error(n, "struct TokenIdentity"));
  TokenIdentity t;
  bool seen[5] = {false, false, false, false, false};
  static const char* kNames[5] = {"label", "serial", "manufacturer", "model", "reader"};
  std::string* fields[5] = {&t.label, &t.serial, &t.manufacturer, &t.model, &t.reader};
  for (const auto& [k, v] : n.members) {
    for (int i = 0; i < 5; ++i) {
      if (k != kNames[i]) continue;
      if (seen[i]) return fail(CertJsonError{std::string("duplicate field `") + kNames[i] + "`"});
      seen[i] = true;
      auto s = as_text(v);
      if (!s) return fail(s.error());
      *fields[i] = std::move(*s);
    }
  }
  return t;
}

Result<CertInfo, CertJsonError> read_cert(const Node& n) {
  if (n.type != Node::Type::Object) return fail(type_error(n, "struct CertInfo"));
  enum { Thumb, Subject, Issuer, From, To, Der, Ckaid, Slot, Handle, Token, Count };
  static const char* kNames[Count] = {"thumbprint", "subject", "issuer", "valid_from", "valid_to",
                                      "der", "ckaid", "slot_id", "object_handle", "token"};
  bool seen[Count] = {};
  CertInfo c;
  for (const auto& [k, v] : n.members) {
    int idx = -1;
    for (int i = 0; i < Count; ++i)
      if (k == kNames[i]) idx = i;
    if (idx < 0) continue;
    if (seen[idx]) return fail(CertJsonError{std::string("duplicate field `") + kNames[idx] + "`"});
    seen[idx] = true;
    switch (idx) {
      case Thumb:
      case Subject:
      case Issuer:
      case From:
      case To: {
        auto s = as_text(v);
        if (!s) return fail(s.error());
        std::string* dst[] = {&c.thumbprint, &c.subject, &c.issuer, &c.valid_from, &c.valid_to};
        *dst[idx] = std::move(*s);
        break;
      }
      case Der:
      case Ckaid: {
        auto b = as_bytes(v);
        if (!b) return fail(b.error());
        (idx == Der ? c.der : c.ckaid) = std::move(*b);
        break;
      }
      case Slot:
      case Handle: {
        auto u = as_u64(v);
        if (!u) return fail(u.error());
        (idx == Slot ? c.slot_id : c.object_handle) = *u;
        break;
      }
      case Token: {
        auto t = read_token(v);
        if (!t) return fail(t.error());
        c.token = std::move(*t);
        break;
      }
    }
  }
  for (int i : {Thumb, Subject, Issuer, From, To, Der, Slot, Handle})
    if (!seen[i]) return fail(CertJsonError{std::string("missing field `") + kNames[i] + "`"});
  return c;
}

}  // namespace

std::string display(const CertJsonError& e) { return e.message; }

Result<std::string, CertJsonError> write_cert_list_json(const std::vector<CertInfo>& certs) {
  std::string out = "[";
  for (std::size_t i = 0; i < certs.size(); ++i) {
    const CertInfo& c = certs[i];
    for (const std::string* s : {&c.thumbprint, &c.subject, &c.issuer, &c.valid_from, &c.valid_to, &c.token.label,
                                 &c.token.serial, &c.token.manufacturer, &c.token.model, &c.token.reader}) {
      // The parent and every reply downstream expect UTF-8 text.
      if (!is_valid_utf8(*s)) return fail(CertJsonError{"invalid UTF-8 in a text of certificate " + c.thumbprint});
    }
    if (i) out += ',';
    out += "{\"thumbprint\":";
    put_string(out, c.thumbprint);
    out += ",\"subject\":";
    put_string(out, c.subject);
    out += ",\"issuer\":";
    put_string(out, c.issuer);
    out += ",\"valid_from\":";
    put_string(out, c.valid_from);
    out += ",\"valid_to\":";
    put_string(out, c.valid_to);
    out += ",\"der\":";
    put_bytes(out, c.der);
    if (!c.ckaid.empty()) {
      out += ",\"ckaid\":";
      put_bytes(out, c.ckaid);
    }
    out += ",\"slot_id\":" + std::to_string(c.slot_id);
    out += ",\"object_handle\":" + std::to_string(c.object_handle);
    out += ",\"token\":{";
    bool first = true;
    const std::pair<const char*, const std::string*> members[] = {{"label", &c.token.label},
                                                                  {"serial", &c.token.serial},
                                                                  {"manufacturer", &c.token.manufacturer},
                                                                  {"model", &c.token.model},
                                                                  {"reader", &c.token.reader}};
    for (const auto& [name, value] : members) {
      if (value->empty()) continue;
      if (!first) out += ',';
      first = false;
      out += '"';
      out += name;
      out += "\":";
      put_string(out, *value);
    }
    out += "}}";
  }
  out += ']';
  return out;
}

Result<std::vector<CertInfo>, CertJsonError> read_cert_list_json(std::string_view json) {
  TreeBuilder tree;
  const bool parsed = nlohmann::json::sax_parse(json.begin(), json.end(), &tree, nlohmann::json::input_format_t::json,
                                                true, false);
  if (!parsed) return fail(CertJsonError{tree.error.empty() ? std::string("invalid JSON") : tree.error});
  if (tree.root.type != Node::Type::Array) return fail(type_error(tree.root, "a sequence"));
  std::vector<CertInfo> out;
  out.reserve(tree.root.items.size());
  for (const Node& item : tree.root.items) {
    auto c = read_cert(item);
    if (!c) return fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

std::string debug(const TokenIdentity& t) {
  return std::string("TokenIdentity { has_label: ") + (t.label.empty() ? "false" : "true") +
         ", has_serial: " + (t.serial.empty() ? "false" : "true") + " }";
}

std::string debug(const CertInfo& c) {
  std::string q[5];
  const std::string* src[5] = {&c.thumbprint, &c.subject, &c.issuer, &c.valid_from, &c.valid_to};
  for (int i = 0; i < 5; ++i) put_string(q[i], *src[i]);
  return "CertInfo { thumbprint: " + q[0] + ", subject: " + q[1] + ", issuer: " + q[2] + ", valid_from: " + q[3] +
         ", valid_to: " + q[4] + ", der_len: " + std::to_string(c.der.size()) + ", ckaid: \"" + hex_encode(c.ckaid) +
         "\", slot_id: " + std::to_string(c.slot_id) + ", object_handle: " + std::to_string(c.object_handle) +
         ", token: " + debug(c.token) + " }";
}

}  // namespace ravlek::core
