#pragma once
// Which pages may open the endpoint (the Origin header at the opening
// handshake) and what each of the service's origins may do once connected.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ravlek/bridge/server/messages.hpp"

namespace ravlek::bridge {

// The service's four web origins (build settings), in order: the apex site,
// the web application, a further front end, the API host. Lower case, no
// port, no path, no trailing "/".
extern const std::array<std::string_view, 4> KNOWN_ORIGINS;

inline constexpr std::array<std::string_view, 3> APEX_SITE_ACTIONS{"ping", "list-certs", "verify-pin"};
inline constexpr std::array<std::string_view, 1> DEFAULT_ORIGIN_ACTIONS{"ping"};

// A restricted origin's allowed actions; no value means no restriction.
using ActionList = std::span<const std::string_view>;

// Equal to an entry ignoring ASCII case only (no trimming, no other folding).
bool origin_in_allow_list(std::string_view origin);

// The policy of an origin as received: APEX_SITE_ACTIONS for the apex site
// (after normalising a copy), no restriction for the other listed origins,
// DEFAULT_ORIGIN_ACTIONS for anything else.
std::optional<ActionList> allowed_actions_for_origin(std::string_view origin);

bool action_allowed(const std::optional<ActionList>& policy, std::string_view action);

// The origin as the handshake sees it: the first Origin header's value when
// every byte is visible ASCII or a tab, else the empty text.
std::string origin_from_header(std::optional<std::string_view> first_origin_header);

// The decision of the opening handshake; logs the refusal.
struct OriginDecision {
  bool accepted = false;
  std::string origin;  // as received; stored for the session when accepted
};
OriginDecision ws_handshake_with_origin_check(std::optional<std::string_view> first_origin_header);

// The body of the refusal (status 403).
inline constexpr std::string_view ORIGIN_REFUSED_BODY = "Origin not allowed";

// The quoted form of an origin in log lines: double quotes around it, a
// backslash before '"' and '\', a tab as \t.
std::string quote_origin(std::string_view origin);

// The shortened entry for a restricted origin: no DER, the subject reduced
// to "CN=" and the redacted common name.
CertEntry redact_cert_entry(CertEntry entry);

// Shortens a reply for a restricted origin in place; id, ok and error never
// change.
void shorten_reply(Response& reply);

}  // namespace ravlek::bridge
