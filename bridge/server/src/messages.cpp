/*
 * Turns request text into a typed Request and a Response back into JSON text, with builders for
 * each kind of reply in between. deserialize_request finds the action first, reads only the fields
 * that action knows, and passes them to checked_fields. A malformed document or field type fails
 * the whole parse, while a bad field value only leaves Request::fields empty, so the id survives
 * for the error reply. The reply builders set either a success body or an error code, and
 * serialize_response writes the result. Two string tables are indexed by enum value, so their
 * order must follow the enums.
 */
#include "ravlek/bridge/server/messages.hpp"

#include <nlohmann/json.hpp>

#include "ravlek/core/base/encoding.hpp"
#include "ravlek/core/base/json_reader.hpp"
#include "ravlek/core/base/json_writer.hpp"
#include "ravlek/core/x509/signer_checks.hpp"

namespace ravlek::bridge {

namespace {

// The position of a name is the numeric value of its RequestAction: one lookup indexes with the
// enum and the other casts the index back. Reordering one side alone would run a request as a
// different action.
constexpr std::array<std::string_view, 5> ACTION_NAMES{"ping", "list-certs", "sign", "pick-cert",
                                                       "verify-pin"};

using core::JsonValue;
using JsonType = core::JsonValue::Type;

RequestParseError parse_fail(std::string reason) { return RequestParseError{std::move(reason)}; }

// One bit for each field, so sets of fields can be joined, masked and subtracted as plain
// integers.
enum FieldBit : unsigned {
  F_ID = 1,
  F_DATA = 2,
  F_THUMB = 4,
  F_SIGNER_ID = 8,
  F_MASK = 16,
  F_ALLOWED = 32,
};

// Fields read for each action; the others are skipped. A ping that carries "data" gives 2 & 1 = 0,
// so that member is ignored even when it is repeated or has the wrong type.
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

// Must stay a subset of fields_of. A bit required here but not allowed there could never be marked
// as seen, and every request of that action would fail as incomplete.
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
  // Zero lets the caller treat an unknown key just like a known key that the action does not take.
  return 0;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The fields a request may carry, as read, before their checks.
struct RawFields {
  std::string id;
  std::string data;
  std::string cert_thumbprint;
  std::optional<std::string> signer_id;       // null counts as absent
  std::optional<std::string> signer_id_mask;
  // An empty array from the client gives the same value, so later code cannot tell it from an
  // absent list.
  std::vector<std::string> allowed_thumbprints;  // empty when absent
};

// The checks of the action's fields, or nothing when one fails.
std::optional<RequestFields> checked_fields(RequestAction action, RawFields& raw) {
  // Strings are moved out of raw, but raw.id is left alone because deserialize_request still takes
  // it afterwards. An empty result does not fail the parse; route answers it with BAD_REQUEST
  // under the request's own id.
  switch (action) {
    case RequestAction::Ping: return fields::Ping{};
    case RequestAction::ListCerts: return fields::ListCerts{};
    case RequestAction::VerifyPin: return fields::VerifyPin{std::move(raw.cert_thumbprint)};
    case RequestAction::PickCert: {
      // The limit is inclusive: a list of exactly MAX_ALLOWED_THUMBPRINTS entries passes.
      if (raw.allowed_thumbprints.size() > MAX_ALLOWED_THUMBPRINTS) return std::nullopt;
      // Two levels of emptiness: a failed result means a malformed signer field, while a
      // successful one may hold no filter because the client sent none.
      auto filter = select_signer_filter(raw.signer_id, raw.signer_id_mask);
      if (!filter) return std::nullopt;
      return fields::PickCert{std::move(raw.allowed_thumbprints), std::move(*filter)};
    }
    case RequestAction::Sign: {
      auto digest = decode_sign_digest(raw.data);
      if (!digest) return std::nullopt;
      if (raw.allowed_thumbprints.size() > MAX_ALLOWED_THUMBPRINTS) return std::nullopt;
      auto filter = select_signer_filter(raw.signer_id, raw.signer_id_mask);
      if (!filter) return std::nullopt;
      return fields::Sign{*digest, std::move(raw.cert_thumbprint), std::move(*filter),
                          std::move(raw.allowed_thumbprints)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view request_action_name(RequestAction action) {
  // The index is not range-checked, so the action must be one of the named enumerators.
  return ACTION_NAMES[static_cast<std::size_t>(action)];
}

std::optional<RequestAction> request_action_from_name(std::string_view name) {
  for (std::size_t i = 0; i < ACTION_NAMES.size(); ++i) {
    // The comparison is exact and case-sensitive, so "Ping" is not found.
    if (ACTION_NAMES[i] == name) return static_cast<RequestAction>(i);
  }
  return std::nullopt;
}

std::string display(const RequestParseError& e) { return "invalid request: " + e.reason; }

// An error from here means that no id is available, and the caller replies with an empty one.
// Errors in field values are reported through the empty Request::fields instead.
Result<Request, RequestParseError> deserialize_request(std::string_view message) {
  auto doc = core::read_json(message, MAX_REQUEST_DEPTH);
  if (!doc) return fail(parse_fail("not a JSON document"));
  if (!doc->is(JsonType::Object)) return fail(parse_fail("not an object"));

  std::optional<RequestAction> action;
  bool action_seen = false;
  // A pass of its own for the action, because JSON members may come in any order and the set of
  // allowed fields is unknown until the action is. With "id" ahead of "action", a single pass
  // could not judge "id" yet.
  for (const auto& [key, value] : doc->members) {
    if (key != "action") continue;
    if (action_seen) return fail(parse_fail("duplicate field `action`"));
    action_seen = true;
    if (!value.is(JsonType::String)) return fail(parse_fail("`action` is not a string"));
    action = request_action_from_name(value.text);
    if (!action) return fail(parse_fail("unknown variant"));
  }
  if (!action) return fail(parse_fail("missing field `action`"));

  RawFields raw;
  const unsigned allowed = fields_of(*action);
  unsigned seen = 0;
  for (auto& [key, value] : doc->members) {
    const unsigned bit = field_bit(key) & allowed;
    if (bit == 0) continue;  // unknown to this variant: skipped with its value
    if (seen & bit) return fail(parse_fail("duplicate field `" + key + "`"));
    // Marked before the value is looked at, so a null signer_id followed by a second signer_id is
    // still refused as a duplicate.
    seen |= bit;
    switch (bit) {
      case F_ID:
      case F_DATA:
      case F_THUMB: {
        if (!value.is(JsonType::String)) return fail(parse_fail("invalid type for `" + key + "`"));
        // The three plain string fields share one branch and differ only in their target. Null is
        // refused for them, unlike for the two signer fields.
        std::string& target = bit == F_ID ? raw.id : bit == F_DATA ? raw.data : raw.cert_thumbprint;
        target = std::move(value.text);
        break;
      }
      case F_SIGNER_ID:
      case F_MASK: {
        auto& target = bit == F_SIGNER_ID ? raw.signer_id : raw.signer_id_mask;
        // Leaves the optional empty, so null and a missing member lead to the same filter.
        if (value.is(JsonType::Null)) break;
        if (!value.is(JsonType::String)) return fail(parse_fail("invalid type for `" + key + "`"));
        target = std::move(value.text);
        break;
      }
      case F_ALLOWED: {
        // An empty list satisfies all_of, so `[]` is accepted. The type test below is still
        // needed, since a value without items would satisfy it too.
        const bool all_strings = std::all_of(value.items.begin(), value.items.end(),
                                             [](const JsonValue& item) { return item.is(JsonType::String); });
        if (!value.is(JsonType::Array) || !all_strings) {
          return fail(parse_fail("invalid type for `allowed_thumbprints`"));
        }
        for (auto& item : value.items) raw.allowed_thumbprints.push_back(std::move(item.text));
        break;
      }
      default: break;
    }
  }
  // Required bits that were never seen. A sign request with only "id" and "data" gives 7 & ~3 = 4,
  // the missing cert_thumbprint.
  const unsigned missing = required_of(*action) & ~seen;
  if (missing != 0) return fail(parse_fail("missing field"));

  Request req;
  req.action = *action;
  // May be empty when a value check fails, and the request is returned all the same. Readers must
  // test fields before they use it.
  req.fields = checked_fields(*action, raw);
  req.id = std::move(raw.id);
  return req;
}

std::string display(const SignerFieldInvalid&) { return "malformed signer field"; }

Result<std::optional<SignerFilter>, SignerFieldInvalid> select_signer_filter(
    const std::optional<std::string>& signer_id, const std::optional<std::string>& signer_id_mask) {
  // The mask is checked even when a full id is present, so a bad mask fails the request although
  // the id alone would have decided the filter.
  if (signer_id_mask && !core::is_masked_signer_id(*signer_id_mask)) return fail(SignerFieldInvalid{});
  if (signer_id) {
    // Exactly eleven ASCII digits: ten digits, or eleven characters with a space among them, are
    // refused. When both fields are valid, the full id wins over the mask.
    if (signer_id->size() != 11) return fail(SignerFieldInvalid{});
    for (char c : *signer_id) {
      if (!is_ascii_digit(c)) return fail(SignerFieldInvalid{});
    }
    return std::optional<SignerFilter>{SignerFilter{*signer_id}};
  }
  if (signer_id_mask) return std::optional<SignerFilter>{SignerFilter{*signer_id_mask}};
  // Neither field was given: this is success without a filter, not an error.
  return std::optional<SignerFilter>{};
}

std::optional<Digest> decode_sign_digest(std::string_view data) {
  auto bytes = core::base64_decode(data);
  // Only a 32-byte digest is accepted, which is 44 base64 characters with padding. The test also
  // bounds the copy below.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Digest d{};
  std::copy(bytes->begin(), bytes->end(), d.begin());
  return d;
}

std::string_view error_code_as_str(HandlerErrorKind kind) {
  // Indexed by the enum value, so the order must follow HandlerErrorKind. Two kinds share
  // TOKEN_NOT_FOUND, which means the code alone does not identify the kind.
  static constexpr std::array<std::string_view, HANDLER_ERROR_VARIANTS> CODES{
      "USER_CANCELLED", "PIN_BLOCKED", "TOKEN_NOT_FOUND",      "TOKEN_NOT_FOUND",
      "HELPER_ERROR",   "BAD_REQUEST", "WRONG_PIN",            "BUSY",
      "UNSUPPORTED_KEY_TYPE", "DIGEST_LENGTH_MISMATCH", "NO_MATCHING_SIGNER_CERT", "CERT_SWITCH"};
  return CODES[static_cast<std::size_t>(kind)];
}

std::string display(const HandlerError& e) {
  // TokenChanged gets its own name in this text, whereas replies carry the table's code. The
  // message is also added only here; the reply builders leave it out.
  std::string out(e.kind == HandlerErrorKind::TokenChanged ? "TOKEN_CHANGED"
                                                           : error_code_as_str(e.kind));
  if (!e.message.empty()) out += ": " + e.message;
  return out;
}

namespace {

// The body stays empty; error_response_for adds one afterwards for some kinds.
Response failed_with(std::string id, std::string code) {
  Response r;
  r.id = std::move(id);
  r.ok = false;
  r.error = std::move(code);
  return r;
}

Response ok_with(std::string id, ResponseBody body) {
  Response r;
  r.id = std::move(id);
  r.ok = true;
  r.body = std::move(body);
  return r;
}

// The reply of list-certs and pick-cert to a failure: the code alone.
Response code_only(std::string id, const HandlerError& e) {
  return failed_with(std::move(id), std::string(error_code_as_str(e.kind)));
}

}  // namespace

Response error_response_for(std::string request_id, const HandlerError& error) {
  // Starts from the bare code and adds a body for three kinds. Only the verify-pin and sign
  // replies pass through here, so list-certs and pick-cert never send these extra details.
  Response r = code_only(std::move(request_id), error);
  switch (error.kind) {
    case HandlerErrorKind::TokenChanged: r.body = body::Detail{"TOKEN_CHANGED"}; break;
    case HandlerErrorKind::WrongPin: r.body = error.feedback; break;
    case HandlerErrorKind::CertSwitch: r.body = body::Thumbprint{error.thumbprint}; break;
    default: break;
  }
  return r;
}

std::string bad_request_code() { return "BAD_REQUEST"; }

// For a message that could not be parsed, where there is no id to echo.
Response empty_id_bad_request() { return failed_with({}, bad_request_code()); }

Response bad_request_reply(std::string request_id) { return failed_with(std::move(request_id), bad_request_code()); }

Response action_refused_reply(std::string request_id) {
  return failed_with(std::move(request_id), "ACTION_NOT_ALLOWED_FOR_ORIGIN");
}

Response ping_reply(std::string request_id, std::string_view version) {
  return ok_with(std::move(request_id), body::Version{std::string(version)});
}

Response list_certs_reply(std::string request_id, Result<std::vector<CertEntry>, HandlerError> outcome) {
  if (!outcome) return code_only(std::move(request_id), outcome.error());
  return ok_with(std::move(request_id), body::Certs{std::move(*outcome)});
}

Response pick_cert_reply(std::string request_id, Result<CertEntry, HandlerError> outcome) {
  if (!outcome) return code_only(std::move(request_id), outcome.error());
  return ok_with(std::move(request_id), body::PickedCert{std::move(*outcome)});
}

Response verify_pin_reply(std::string request_id, Result<CertEntry, HandlerError> outcome) {
  if (!outcome) return error_response_for(std::move(request_id), outcome.error());
  return ok_with(std::move(request_id), body::VerifiedCert{std::move(*outcome)});
}

Response sign_reply(std::string request_id, Result<std::vector<std::uint8_t>, HandlerError> outcome) {
  if (!outcome) return error_response_for(std::move(request_id), outcome.error());
  // The signature bytes travel as base64 text, since JSON has no binary type.
  return ok_with(std::move(request_id), body::Signature{core::base64_encode(*outcome)});
}

namespace {

// The object of six string members that the "cert" and "certs" bodies hold.
nlohmann::ordered_json serialize_cert_entry(const CertEntry& e) {
  // ordered_json keeps insertion order, so the order of these lines is the order of the members.
  nlohmann::ordered_json o;
  o["thumbprint"] = e.thumbprint;
  o["subject"] = e.subject;
  o["issuer"] = e.issuer;
  o["valid_from"] = e.valid_from;
  o["valid_to"] = e.valid_to;
  o["der"] = e.der;
  return o;
}

// Adds the body's member to the reply object.
struct BodyWriter {
  // A reference to the caller's object, so the writer must not outlive it. std::visit needs an
  // overload for every body type, which makes a new type without one a compile error.
  nlohmann::ordered_json& out;
  void operator()(const body::Version& b) const { out["version"] = b.text; }
  void operator()(const body::Certs& b) const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& c : b.certs) list.push_back(serialize_cert_entry(c));
    out["certs"] = std::move(list);
  }
  void operator()(const body::Signature& b) const { out["signature"] = b.base64; }
  void operator()(const body::PickedCert& b) const { out["cert"] = serialize_cert_entry(b.cert); }
  void operator()(const body::VerifiedCert& b) const { out["cert"] = serialize_cert_entry(b.cert); }
  void operator()(const PinFeedback& f) const {
    nlohmann::ordered_json o;
    // A missing hint is written as null, so the member is present either way. The braces allow
    // widening to unsigned but reject a narrowing conversion at compile time.
    o["remaining_hint"] = f.remaining_hint ? nlohmann::ordered_json(unsigned{*f.remaining_hint}) : nullptr;
    o["final_try"] = f.final_try;
    o["count_low"] = f.count_low;
    o["remaining_unknown"] = f.remaining_unknown;
    out["pin_feedback"] = std::move(o);
  }
  void operator()(const body::Detail& b) const { out["detail"] = b.text; }
  void operator()(const body::Thumbprint& b) const { out["thumbprint"] = b.text; }
};

}  // namespace

std::string serialize_response(const Response& r) {
  nlohmann::ordered_json out;
  out["id"] = r.id;
  out["ok"] = r.ok;
  // Body and error are independent: a wrong PIN reply has "pin_feedback" ahead of "error", while a
  // plain failure has just the error.
  if (r.body) std::visit(BodyWriter{out}, *r.body);
  if (r.error) out["error"] = *r.error;
  return core::write_json(out);
}

}  // namespace ravlek::bridge
