#include "ravlek/bridge/server/messages.hpp"

#include <nlohmann/json.hpp>

#include "ravlek/core/base/encoding.hpp"
#include "ravlek/core/base/utf8.hpp"
#include "ravlek/core/x509/signer_checks.hpp"

namespace ravlek::bridge {

namespace {

constexpr std::array<std::string_view, 5> ACTION_NAMES{"ping", "list-certs", "sign", "pick-cert",
                                                       "verify-pin"};

// One member of the request object, kept until the object ends: only its
// type and, for strings and string arrays, its value matter.
enum class ValueType { String, Null, Other, Array };

struct Member {
  std::string key;
  ValueType type = ValueType::Other;
  std::string text;
  std::vector<std::string> items;
  bool items_all_strings = true;
};

// SAX reader: the DOM parser would keep the last of two duplicate members
// silently and has no depth limit, both of which the request rules forbid.
class RequestSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<Member> members;
  bool object_seen = false;
  bool failed = false;

  bool null() override { return scalar(ValueType::Null, {}); }
  bool boolean(bool) override { return scalar(ValueType::Other, {}); }
  bool number_integer(number_integer_t) override { return scalar(ValueType::Other, {}); }
  bool number_unsigned(number_unsigned_t) override { return scalar(ValueType::Other, {}); }
  bool number_float(number_float_t, const string_t&) override { return scalar(ValueType::Other, {}); }
  bool string(string_t& s) override { return scalar(ValueType::String, s); }
  bool binary(binary_t&) override { return scalar(ValueType::Other, {}); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      object_seen = true;
    } else {
      nested_value(ValueType::Other);
    }
    return enter();
  }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return fail();  // the document must be an object
    if (depth_ == 1) {
      Member m;
      m.key = std::move(pending_key_);
      m.type = ValueType::Array;
      members.push_back(std::move(m));
      in_member_array_ = true;
    } else {
      nested_value(ValueType::Other);
    }
    return enter();
  }
  bool end_array() override {
    if (depth_ == 2) in_member_array_ = false;
    return leave();
  }
  bool key(string_t& k) override {
    if (depth_ == 1) pending_key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return fail();
  }

 private:
  std::size_t depth_ = 0;
  std::string pending_key_;
  bool in_member_array_ = false;

  bool fail() {
    failed = true;
    return false;
  }
  bool enter() {
    if (++depth_ > MAX_REQUEST_DEPTH) return fail();
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }
  // A container that starts inside a member: an array element that is not a
  // string, or a member whose value is an object.
  void nested_value(ValueType t) {
    if (depth_ == 1) {
      Member m;
      m.key = std::move(pending_key_);
      m.type = t;
      members.push_back(std::move(m));
    } else if (depth_ == 2 && in_member_array_) {
      members.back().items_all_strings = false;
    }
  }
  bool scalar(ValueType t, std::string_view s) {
    if (depth_ == 0) return fail();  // a bare scalar document
    if (depth_ == 1) {
      Member m;
      m.key = std::move(pending_key_);
      m.type = t;
      if (t == ValueType::String) m.text = std::string(s);
      members.push_back(std::move(m));
    } else if (depth_ == 2 && in_member_array_) {
      if (t == ValueType::String) {
        members.back().items.emplace_back(s);
      } else {
        members.back().items_all_strings = false;
      }
    }
    return true;
  }
};

RequestParseError parse_fail(std::string reason) { return RequestParseError{std::move(reason)}; }

enum FieldBit : unsigned {
  F_ID = 1,
  F_DATA = 2,
  F_THUMB = 4,
  F_SIGNER_ID = 8,
  F_MASK = 16,
  F_ALLOWED = 32,
};

unsigned fields_of(RequestAction a) {
  switch (a) {
    case RequestAction::Ping:
    case RequestAction::ListCerts: return F_ID;
    case RequestAction::Sign: return F_ID | F_DATA | F_THUMB | F_SIGNER_ID | F_MASK | F_ALLOWED;
    case RequestAction::PickCert: return F_ID | F_ALLOWED | F_SIGNER_ID | F_MASK;
    case RequestAction::VerifyPin: return F_ID | F_THUMB;
  }
  return 0;
}

unsigned required_of(RequestAction a) {
  switch (a) {
    case RequestAction::Sign: return F_ID | F_DATA | F_THUMB;
    case RequestAction::VerifyPin: return F_ID | F_THUMB;
    default: return F_ID;
  }
}

unsigned field_bit(std::string_view key) {
  if (key == "id") return F_ID;
  if (key == "data") return F_DATA;
  if (key == "cert_thumbprint") return F_THUMB;
  if (key == "signer_id") return F_SIGNER_ID;
  if (key == "signer_id_mask") return F_MASK;
  if (key == "allowed_thumbprints") return F_ALLOWED;
  return 0;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view request_action_name(RequestAction action) {
  return ACTION_NAMES[static_cast<std::size_t>(action)];
}

std::optional<RequestAction> request_action_from_name(std::string_view name) {
  for (std::size_t i = 0; i < ACTION_NAMES.size(); ++i) {
    if (ACTION_NAMES[i] == name) return static_cast<RequestAction>(i);
  }
  return std::nullopt;
}

std::string display(const RequestParseError& e) { return "invalid request: " + e.reason; }

Result<Request, RequestParseError> deserialize_request(std::string_view message) {
  // The JSON library takes a NUL byte for the end of the input and skips a
  // leading byte-order mark. Neither is white space, and a raw NUL is valid
  // nowhere in a JSON text, so either one fails the message here.
  if (message.find('\0') != std::string_view::npos || message.starts_with("\xEF\xBB\xBF")) {
    return fail(parse_fail("not a JSON document"));
  }
  RequestSax sax;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(message, &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed || sax.failed) return fail(parse_fail("not a JSON document"));
  if (!sax.object_seen) return fail(parse_fail("not an object"));

  std::optional<RequestAction> action;
  bool action_seen = false;
  for (const auto& m : sax.members) {
    if (m.key != "action") continue;
    if (action_seen) return fail(parse_fail("duplicate field `action`"));
    action_seen = true;
    if (m.type != ValueType::String) return fail(parse_fail("`action` is not a string"));
    action = request_action_from_name(m.text);
    if (!action) return fail(parse_fail("unknown variant"));
  }
  if (!action) return fail(parse_fail("missing field `action`"));

  Request req;
  req.action = *action;
  const unsigned allowed = fields_of(*action);
  unsigned seen = 0;
  for (auto& m : sax.members) {
    const unsigned bit = field_bit(m.key) & allowed;
    if (bit == 0) continue;  // unknown to this variant: skipped with its value
    if (seen & bit) return fail(parse_fail("duplicate field `" + m.key + "`"));
    seen |= bit;
    switch (bit) {
      case F_ID:
      case F_DATA:
      case F_THUMB: {
        if (m.type != ValueType::String) return fail(parse_fail("invalid type for `" + m.key + "`"));
        std::string& target = bit == F_ID ? req.id : bit == F_DATA ? req.data : req.cert_thumbprint;
        target = std::move(m.text);
        break;
      }
      case F_SIGNER_ID:
      case F_MASK: {
        auto& target = bit == F_SIGNER_ID ? req.signer_id : req.signer_id_mask;
        if (m.type == ValueType::Null) break;
        if (m.type != ValueType::String) return fail(parse_fail("invalid type for `" + m.key + "`"));
        target = std::move(m.text);
        break;
      }
      case F_ALLOWED:
        if (m.type != ValueType::Array || !m.items_all_strings) {
          return fail(parse_fail("invalid type for `allowed_thumbprints`"));
        }
        req.allowed_thumbprints = std::move(m.items);
        break;
      default: break;
    }
  }
  const unsigned missing = required_of(*action) & ~seen;
  if (missing != 0) return fail(parse_fail("missing field"));
  return req;
}

std::string display(const SignerFieldInvalid&) { return "malformed signer field"; }

Result<std::optional<SignerFilter>, SignerFieldInvalid> select_signer_filter(
    const std::optional<std::string>& signer_id, const std::optional<std::string>& signer_id_mask) {
  if (signer_id_mask && !core::is_masked_signer_id(*signer_id_mask)) return fail(SignerFieldInvalid{});
  if (signer_id) {
    if (signer_id->size() != 11) return fail(SignerFieldInvalid{});
    for (char c : *signer_id) {
      if (!is_ascii_digit(c)) return fail(SignerFieldInvalid{});
    }
    return std::optional<SignerFilter>{SignerFilter{*signer_id}};
  }
  if (signer_id_mask) return std::optional<SignerFilter>{SignerFilter{*signer_id_mask}};
  return std::optional<SignerFilter>{};
}

std::optional<std::array<std::uint8_t, 32>> decode_sign_digest(std::string_view data) {
  auto bytes = core::base64_decode(data);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> d{};
  std::copy(bytes->begin(), bytes->end(), d.begin());
  return d;
}

std::string_view error_code_as_str(HandlerErrorKind kind) {
  static constexpr std::array<std::string_view, HANDLER_ERROR_VARIANTS> CODES{
      "USER_CANCELLED", "PIN_BLOCKED", "TOKEN_NOT_FOUND",      "TOKEN_NOT_FOUND",
      "HELPER_ERROR",   "BAD_REQUEST", "WRONG_PIN",            "BUSY",
      "UNSUPPORTED_KEY_TYPE", "DIGEST_LENGTH_MISMATCH", "NO_MATCHING_SIGNER_CERT", "CERT_SWITCH"};
  return CODES[static_cast<std::size_t>(kind)];
}

std::string display(const HandlerError& e) {
  std::string out(e.kind == HandlerErrorKind::TokenChanged ? "TOKEN_CHANGED"
                                                           : error_code_as_str(e.kind));
  if (!e.message.empty()) out += ": " + e.message;
  return out;
}

Response error_response_for(std::string request_id, const HandlerError& error) {
  Response r;
  r.id = std::move(request_id);
  r.ok = false;
  r.error = std::string(error_code_as_str(error.kind));
  switch (error.kind) {
    case HandlerErrorKind::TokenChanged: r.body = body::Detail{"TOKEN_CHANGED"}; break;
    case HandlerErrorKind::WrongPin: r.body = error.feedback; break;
    case HandlerErrorKind::CertSwitch: r.body = body::Thumbprint{error.thumbprint}; break;
    default: break;
  }
  return r;
}

std::string bad_request_code() { return "BAD_REQUEST"; }

Response empty_id_bad_request() {
  Response r;
  r.ok = false;
  r.error = bad_request_code();
  return r;
}

void write_json_string(std::string_view s, std::string& out) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t ignored = 0;
      const std::size_t len = core::utf8_decode_at(s, i, ignored);
      if (len == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(HEX[c >> 4]);
          out.push_back(HEX[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void serialize_cert_entry(const CertEntry& e, std::string& out) {
  out += "{\"thumbprint\":";
  write_json_string(e.thumbprint, out);
  out += ",\"subject\":";
  write_json_string(e.subject, out);
  out += ",\"issuer\":";
  write_json_string(e.issuer, out);
  out += ",\"valid_from\":";
  write_json_string(e.valid_from, out);
  out += ",\"valid_to\":";
  write_json_string(e.valid_to, out);
  out += ",\"der\":";
  write_json_string(e.der, out);
  out.push_back('}');
}

namespace {

struct BodyWriter {
  std::string& out;
  void operator()(const body::Version& b) const {
    out += "\"version\":";
    write_json_string(b.text, out);
  }
  void operator()(const body::Certs& b) const {
    out += "\"certs\":[";
    for (std::size_t i = 0; i < b.certs.size(); ++i) {
      if (i) out.push_back(',');
      serialize_cert_entry(b.certs[i], out);
    }
    out.push_back(']');
  }
  void operator()(const body::Signature& b) const {
    out += "\"signature\":";
    write_json_string(b.base64, out);
  }
  void operator()(const body::PickedCert& b) const {
    out += "\"cert\":";
    serialize_cert_entry(b.cert, out);
  }
  void operator()(const body::VerifiedCert& b) const {
    out += "\"cert\":";
    serialize_cert_entry(b.cert, out);
  }
  void operator()(const PinFeedback& f) const {
    out += "\"pin_feedback\":{\"remaining_hint\":";
    out += f.remaining_hint ? std::to_string(unsigned(*f.remaining_hint)) : std::string("null");
    out += ",\"final_try\":";
    out += f.final_try ? "true" : "false";
    out += ",\"count_low\":";
    out += f.count_low ? "true" : "false";
    out += ",\"remaining_unknown\":";
    out += f.remaining_unknown ? "true" : "false";
    out.push_back('}');
  }
  void operator()(const body::Detail& b) const {
    out += "\"detail\":";
    write_json_string(b.text, out);
  }
  void operator()(const body::Thumbprint& b) const {
    out += "\"thumbprint\":";
    write_json_string(b.text, out);
  }
};

}  // namespace

std::string serialize_response(const Response& r) {
  std::string out;
  out.reserve(128);
  out += "{\"id\":";
  write_json_string(r.id, out);
  out += r.ok ? ",\"ok\":true" : ",\"ok\":false";
  if (r.body) {
    out.push_back(',');
    std::visit(BodyWriter{out}, *r.body);
  }
  if (r.error) {
    out += ",\"error\":";
    write_json_string(*r.error, out);
  }
  out.push_back('}');
  return out;
}

}  // namespace ravlek::bridge
