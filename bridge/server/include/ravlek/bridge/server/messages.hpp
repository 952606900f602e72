#pragma once
// The wire format of the local WebSocket endpoint: the request a page sends
// in one text message, the field checks, the reply, the request handler's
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

// One request. Fields that the action does not have stay empty.
struct Request {
  RequestAction action = RequestAction::Ping;
  std::string id;
  std::string data;             // sign
  std::string cert_thumbprint;  // sign, verify-pin
  std::optional<std::string> signer_id;       // sign, pick-cert; null counts as absent
  std::optional<std::string> signer_id_mask;  // sign, pick-cert
  std::vector<std::string> allowed_thumbprints;  // sign, pick-cert; empty when absent
};

// Why a message is not a request. Never shown to the page.
struct RequestParseError {
  std::string reason;
};
std::string display(const RequestParseError& e);

// Reads one text message. Duplicate fields, a second "action", nesting deeper
// than MAX_REQUEST_DEPTH, trailing text and type errors all fail.
Result<Request, RequestParseError> deserialize_request(std::string_view message);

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

// The digest of a sign request: canonical padded standard base64 of exactly
// 32 bytes, else nothing.
std::optional<std::array<std::uint8_t, 32>> decode_sign_digest(std::string_view data);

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

// Compact JSON in the fixed member order. Every string goes out as valid
// UTF-8: a byte sequence that is not UTF-8 is written as U+FFFD.
std::string serialize_response(const Response& response);
// Appends one CertEntry object.
void serialize_cert_entry(const CertEntry& entry, std::string& out);
// Appends a JSON string literal with the reply's escaping rules.
void write_json_string(std::string_view text, std::string& out);

}  // namespace ravlek::bridge
