// The JSON form of a certificate list between the certificate-list child and
// its parent, and the diagnostic text form of the records. The reader works
// on the strict reader's tree, which keeps repeated members, so that a known
// member given twice fails the read.
#include <cstdio>

#include "ravlek/core/base/encoding.hpp"
#include "ravlek/core/base/json_reader.hpp"
#include "ravlek/core/base/json_writer.hpp"
#include "ravlek/core/base/utf8.hpp"
#include "ravlek/core/child/cert_json.hpp"
#include "ravlek/core/pkcs11/certs.hpp"

namespace ravlek::core {
namespace {

using Type = JsonValue::Type;

// Applies to skipped unknown members too, since read_json builds the whole tree before any member
// is looked at.
constexpr std::size_t kMaxDepth = 128;

// Names the value found for an error message: scalars with their content, arrays and objects by
// kind only.
std::string unexpected(const JsonValue& n) {
  switch (n.type) {
    case Type::Null: return "null";
    case Type::Boolean: return std::string("boolean `") + (n.boolean ? "true" : "false") + "`";
    case Type::Integer: return "integer `" + std::to_string(n.integer) + "`";
    case Type::Unsigned: return "integer `" + std::to_string(n.natural) + "`";
    case Type::Float: {
      char buf[64];
      // %g keeps six significant digits, so 1.23456789 is shown as 1.23457.
      std::snprintf(buf, sizeof buf, "%g", n.number);
      return std::string("floating point `") + buf + "`";
    }
    case Type::String: return "string " + write_json_string(n.text);
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return "value";
}

CertJsonError type_error(const JsonValue& n, const std::string& expected) {
  return CertJsonError{"invalid type: " + unexpected(n) + ", expected " + expected};
}

Result<std::string, CertJsonError> as_text(const JsonValue& n) {
  if (n.type != Type::String) return fail(type_error(n, "a string"));
  return n.text;
}

// The JSON library reports non-negative and negative integers through separate events, hence the
// two types. A negative number is an invalid value, while a float or a string is an invalid type.
Result<std::uint64_t, CertJsonError> as_u64(const JsonValue& n) {
  if (n.type == Type::Unsigned) return n.natural;
  if (n.type == Type::Integer) {
    if (n.integer >= 0) return static_cast<std::uint64_t>(n.integer);
    return fail(CertJsonError{"invalid value: integer `" + std::to_string(n.integer) + "`, expected u64"});
  }
  return fail(type_error(n, "u64"));
}

// Takes an array of numbers 0..255. One bad element fails the whole read: 300 gives "invalid
// value: integer `300`, expected u8", and a string gives an invalid type.
Result<std::vector<std::uint8_t>, CertJsonError> as_bytes(const JsonValue& n) {
  if (n.type != Type::Array) return fail(type_error(n, "a sequence"));
  std::vector<std::uint8_t> out;
  out.reserve(n.items.size());
  for (const JsonValue& item : n.items) {
    if (item.type == Type::Unsigned && item.natural <= 255) {
      out.push_back(static_cast<std::uint8_t>(item.natural));
    } else if (item.type == Type::Integer && item.integer >= 0 && item.integer <= 255) {
      out.push_back(static_cast<std::uint8_t>(item.integer));
    } else if (item.type == Type::Unsigned || item.type == Type::Integer) {
      return fail(CertJsonError{"invalid value: " + unexpected(item) + ", expected u8"});
    } else {
      return fail(type_error(item, "u8"));
    }
  }
  return out;
}

// None of the five members is required, because the writer leaves out empty ones. Unknown members
// are skipped.
Result<TokenIdentity, CertJsonError> read_token(const JsonValue& n) {
  if (n.type != Type::Object) return fail(type_error(n, "struct TokenIdentity"));
  TokenIdentity t;
  bool seen[5] = {false, false, false, false, false};
  static const char* kNames[5] = {"label", "serial", "manufacturer", "model", "reader"};
  // Must keep the order of kNames, since one index serves both arrays and seen.
  std::string* fields[5] = {&t.label, &t.serial, &t.manufacturer, &t.model, &t.reader};
  for (const auto& [k, v] : n.members) {
    for (int i = 0; i < 5; ++i) {
      if (k != kNames[i]) continue;
      // Tested before the value is read, so a repeated member is reported as a duplicate even if
      // its second value has the wrong type.
      if (seen[i]) return fail(CertJsonError{std::string("duplicate field `") + kNames[i] + "`"});
      seen[i] = true;
      auto s = as_text(v);
      if (!s) return fail(s.error());
      *fields[i] = std::move(*s);
    }
  }
  return t;
}

Result<CertInfo, CertJsonError> read_cert(const JsonValue& n) {
  if (n.type != Type::Object) return fail(type_error(n, "struct CertInfo"));
  // The enumerators index kNames and seen, and the first five also index dst below. A new member
  // needs its name at the same position, and the five text members must stay in front.
  enum { Thumb, Subject, Issuer, From, To, Der, Ckaid, Slot, Handle, Token, Count };
  static const char* kNames[Count] = {"thumbprint", "subject", "issuer", "valid_from", "valid_to",
                                      "der", "ckaid", "slot_id", "object_handle", "token"};
  bool seen[Count] = {};
  CertInfo c;
  for (const auto& [k, v] : n.members) {
    int idx = -1;
    for (int i = 0; i < Count; ++i)
      if (k == kNames[i]) idx = i;
    // Unknown members are skipped without looking at their value, so additions to the format do
    // not fail the read.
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
        // The case labels limit idx to 0..4, the range of this array.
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
  // ckaid and token may be absent; the writer omits an empty ckaid. When several members are
  // missing, the first in this list is the one reported.
  for (int i : {Thumb, Subject, Issuer, From, To, Der, Slot, Handle})
    if (!seen[i]) return fail(CertJsonError{std::string("missing field `") + kNames[i] + "`"});
  return c;
}

}  // namespace

std::string display(const CertJsonError& e) { return e.message; }

// Writes the array that read_cert_list_json reads back. Member names must match kNames in
// read_cert and read_token, because the reader would skip a misspelt optional member silently.
Result<std::string, CertJsonError> write_cert_list_json(const std::vector<CertInfo>& certs) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const CertInfo& c : certs) {
    // This has to come before serializing: write_json would replace invalid bytes with U+FFFD, and
    // the altered text would pass as the original. One bad text fails the whole list.
    for (const std::string* s : {&c.thumbprint, &c.subject, &c.issuer, &c.valid_from, &c.valid_to, &c.token.label,
                                 &c.token.serial, &c.token.manufacturer, &c.token.model, &c.token.reader}) {
      // The parent and every reply downstream expect UTF-8 text.
      if (!is_valid_utf8(*s)) return fail(CertJsonError{"invalid UTF-8 in a text of certificate " + c.thumbprint});
    }
    nlohmann::ordered_json o;
    o["thumbprint"] = c.thumbprint;
    o["subject"] = c.subject;
    o["issuer"] = c.issuer;
    o["valid_from"] = c.valid_from;
    o["valid_to"] = c.valid_to;
    // Becomes an array of numbers, the form that as_bytes takes.
    o["der"] = c.der;
    if (!c.ckaid.empty()) o["ckaid"] = c.ckaid;
    o["slot_id"] = c.slot_id;
    o["object_handle"] = c.object_handle;
    // Starts as an explicit object, so a token with no texts is written as {} and not as null,
    // which read_token would refuse.
    nlohmann::ordered_json token = nlohmann::ordered_json::object();
    const std::pair<const char*, const std::string*> members[] = {{"label", &c.token.label},
                                                                  {"serial", &c.token.serial},
                                                                  {"manufacturer", &c.token.manufacturer},
                                                                  {"model", &c.token.model},
                                                                  {"reader", &c.token.reader}};
    for (const auto& [name, value] : members) {
      if (!value->empty()) token[name] = *value;
    }
    o["token"] = std::move(token);
    list.push_back(std::move(o));
  }
  return write_json(list);
}

// Gives either the complete list or an error; one bad record discards those already read. An empty
// array is a valid, empty list.
Result<std::vector<CertInfo>, CertJsonError> read_cert_list_json(std::string_view json) {
  auto tree = read_json(json, kMaxDepth);
  if (!tree) {
    const JsonReadError& e = tree.error();
    // Only syntax errors carry the library's full text; for the other kinds library_text is empty,
    // so the reader's own message is used.
    return fail(CertJsonError{e.kind == JsonReadErrorKind::Syntax ? e.library_text : e.message});
  }
  if (tree->type != Type::Array) return fail(type_error(*tree, "a sequence"));
  std::vector<CertInfo> out;
  out.reserve(tree->items.size());
  for (const JsonValue& item : tree->items) {
    auto c = read_cert(item);
    if (!c) return fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

// Tells only whether label and serial are present, so the texts themselves do not appear in the
// output.
std::string debug(const TokenIdentity& t) {
  return std::string("TokenIdentity { has_label: ") + (t.label.empty() ? "false" : "true") +
         ", has_serial: " + (t.serial.empty() ? "false" : "true") + " }";
}

// Gives the certificate's length in place of its bytes, and ckaid in hexadecimal.
std::string debug(const CertInfo& c) {
  std::string q[5];
  const std::string* src[5] = {&c.thumbprint, &c.subject, &c.issuer, &c.valid_from, &c.valid_to};
  // Quotes and escapes the texts as JSON strings, so quotes or line feeds in a subject cannot
  // break the one-line form. Invalid UTF-8 is replaced here, so records that write_cert_list_json
  // refuses can still be printed.
  for (int i = 0; i < 5; ++i) q[i] = write_json_string(*src[i]);
  return "CertInfo { thumbprint: " + q[0] + ", subject: " + q[1] + ", issuer: " + q[2] + ", valid_from: " + q[3] +
         ", valid_to: " + q[4] + ", der_len: " + std::to_string(c.der.size()) + ", ckaid: \"" + hex_encode(c.ckaid) +
         "\", slot_id: " + std::to_string(c.slot_id) + ", object_handle: " + std::to_string(c.object_handle) +
         ", token: " + debug(c.token) + " }";
}

}  // namespace ravlek::core
