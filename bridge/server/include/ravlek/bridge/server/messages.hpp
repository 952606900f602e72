#pragma once
// The wire format of the local WebSocket endpoint: a page's text message
// becomes one complete typed request here (every field decoded and
// checked), and a typed reply becomes text here; the request handler's
// failure type and the tables that turn it into wire codes. Pure data and
// text: no state, no I/O.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ravlek/result.hpp"

namespace ravlek::bridge {

// The five actions, in variant order.
enum class RequestAction : std::uint8_t { Ping = 0, ListCerts = 1, Sign = 2, PickCert = 3, VerifyPin = 4 };

// "ping", "list-certs", "sign", "pick-cert", "verify-pin".
std::string_view request_action_name(RequestAction action);
// Exact, case-sensitive; nothing for any other text.
std::optional<RequestAction> request_action_from_name(std::string_view name);

inline constexpr std::size_t MAX_REQUEST_DEPTH = 127;
inline constexpr std::size_t MAX_ALLOWED_THUMBPRINTS = 64;

// The one signer text a certificate must match: 11 digits or a mask
// "ddd******dd".
struct SignerFilter {
  std::string text;
  bool operator==(const SignerFilter&) const = default;
};

struct SignerFieldInvalid {};
std::string display(const SignerFieldInvalid&);

// Valid with an optional filter (signer_id wins over a valid mask), or
// invalid when either given field is malformed.
Result<std::optional<SignerFilter>, SignerFieldInvalid> select_signer_filter(
    const std::optional<std::string>& signer_id, const std::optional<std::string>& signer_id_mask);

using Digest = std::array<std::uint8_t, 32>;

// The digest of a sign request: canonical padded standard base64 of exactly
// 32 bytes, else nothing.
std::optional<Digest> decode_sign_digest(std::string_view data);

// The fields of each action, decoded and checked, in variant order.
namespace fields {
struct Ping {};
struct ListCerts {};
struct Sign {
  Digest digest{};
  std::string cert_thumbprint;
  std::optional<SignerFilter> filter;
  std::vector<std::string> allowed_thumbprints;  // empty when absent
};
struct PickCert {
  std::vector<std::string> allowed_thumbprints;
  std::optional<SignerFilter> filter;
};
struct VerifyPin {
  std::string cert_thumbprint;
};
}  // namespace fields

using RequestFields = std::variant<fields::Ping, fields::ListCerts, fields::Sign, fields::PickCert, fields::VerifyPin>;

// One request as the handler needs it.
struct Request {
  RequestAction action = RequestAction::Ping;
  std::string id;
  // The alternative of the action; nothing when a field failed its check
  // (more than MAX_ALLOWED_THUMBPRINTS entries, a malformed signer field, a
  // digest that is not 32 bytes of canonical base64). Such a request is
  // answered "BAD_REQUEST" with its id once its origin may send the action.
  std::optional<RequestFields> fields;
};

// Why a message is not a request. Never shown to the page.
struct RequestParseError {
  std::string reason;
};
std::string display(const RequestParseError& e);

// Reads one text message. Duplicate fields of the action, a second
// "action", nesting deeper than MAX_REQUEST_DEPTH, trailing text and type
// errors all fail; the field checks above do not fail the read.
Result<Request, RequestParseError> deserialize_request(std::string_view message);

// A certificate as the pages see it.
struct CertEntry {
  std::string thumbprint;
  std::string subject;
  std::string issuer;
  std::string valid_from;
  std::string valid_to;
  std::string der;  // standard base64 with padding; empty in a shortened entry
  bool operator==(const CertEntry&) const = default;
};

// What the token reports after a wrong PIN.
struct PinFeedback {
  std::optional<std::uint8_t> remaining_hint;
  bool final_try = false;
  bool count_low = false;
  bool remaining_unknown = false;
  bool operator==(const PinFeedback&) const = default;
};

// The bodies of ResponseBody, in variant order.
namespace body {
struct Version { std::string text; bool operator==(const Version&) const = default; };
struct Certs { std::vector<CertEntry> certs; bool operator==(const Certs&) const = default; };
struct Signature { std::string base64; bool operator==(const Signature&) const = default; };
struct PickedCert { CertEntry cert; bool operator==(const PickedCert&) const = default; };
struct VerifiedCert { CertEntry cert; bool operator==(const VerifiedCert&) const = default; };
struct Detail { std::string text; bool operator==(const Detail&) const = default; };
struct Thumbprint { std::string text; bool operator==(const Thumbprint&) const = default; };
}  // namespace body

using ResponseBody = std::variant<body::Version, body::Certs, body::Signature, body::PickedCert,
                                  body::VerifiedCert, PinFeedback, body::Detail, body::Thumbprint>;

struct Response {
  std::string id;
  bool ok = false;
  std::optional<ResponseBody> body;
  std::optional<std::string> error;  // present exactly when ok is false
};

// The failure of one request-handler operation, in variant order (the index
// of both code tables).
enum class HandlerErrorKind : std::uint8_t {
  UserCancelled = 0,
  PinBlocked = 1,
  TokenNotFound = 2,
  TokenChanged = 3,
  HelperError = 4,
  BadRequest = 5,
  WrongPin = 6,
  Busy = 7,
  UnsupportedKeyType = 8,
  DigestLengthMismatch = 9,
  NoMatchingSignerCert = 10,
  CertSwitch = 11,
};
inline constexpr std::size_t HANDLER_ERROR_VARIANTS = 12;

struct HandlerError {
  HandlerErrorKind kind = HandlerErrorKind::HelperError;
  std::string message;      // HelperError, BadRequest: log and audit only, never sent
  PinFeedback feedback;     // WrongPin
  std::string thumbprint;   // CertSwitch

  static HandlerError unit(HandlerErrorKind k) { return HandlerError{k, {}, {}, {}}; }
  static HandlerError helper_error(std::string m) { return HandlerError{HandlerErrorKind::HelperError, std::move(m), {}, {}}; }
  static HandlerError bad_request(std::string m) { return HandlerError{HandlerErrorKind::BadRequest, std::move(m), {}, {}}; }
  static HandlerError wrong_pin(PinFeedback f) { return HandlerError{HandlerErrorKind::WrongPin, {}, f, {}}; }
  static HandlerError cert_switch(std::string t) { return HandlerError{HandlerErrorKind::CertSwitch, {}, {}, std::move(t)}; }

  bool operator==(const HandlerError&) const = default;
};

// "HELPER_ERROR: pkcs11-worker dead", "BUSY", ... (for logs).
std::string display(const HandlerError& e);

// The wire code of a variant index (index 3 gives "TOKEN_NOT_FOUND").
std::string_view error_code_as_str(HandlerErrorKind kind);
// ok false, the code, and the extra body of WrongPin, TokenChanged and
// CertSwitch (sign and verify-pin replies).
Response error_response_for(std::string request_id, const HandlerError& error);
// A fresh "BAD_REQUEST" for the replies the session builds itself.
std::string bad_request_code();

// The reply to a message that is not a request: {"id":"","ok":false,"error":"BAD_REQUEST"}.
Response empty_id_bad_request();
// A request whose field failed its check: the id, "BAD_REQUEST", no body.
Response bad_request_reply(std::string request_id);
// A request its origin may not send: the id, "ACTION_NOT_ALLOWED_FOR_ORIGIN".
Response action_refused_reply(std::string request_id);

// The reply to each action from what the handler answered. list-certs and
// pick-cert answer a failure with its code alone; sign and verify-pin
// through error_response_for.
Response ping_reply(std::string request_id, std::string_view version);
Response list_certs_reply(std::string request_id, Result<std::vector<CertEntry>, HandlerError> outcome);
Response pick_cert_reply(std::string request_id, Result<CertEntry, HandlerError> outcome);
Response verify_pin_reply(std::string request_id, Result<CertEntry, HandlerError> outcome);
Response sign_reply(std::string request_id, Result<std::vector<std::uint8_t>, HandlerError> outcome);

// Compact JSON in the fixed member order, through the core's one writer
// (every string as valid UTF-8).
std::string serialize_response(const Response& response);

}  // namespace ravlek::bridge
