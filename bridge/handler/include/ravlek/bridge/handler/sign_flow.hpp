#pragma once
// The sign flow of the request handler: find the certificate, check the
// page's restrictions, the qualified status and the key, take the signing
// permit, guard the PIN against a locked token, ask for it in the PIN window
// (up to three windows) and have the worker sign. Also the pieces the
// verify-pin flow shares with it: the token label, the switch candidates and
// the PIN prompt loop.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ravlek/bridge/server/messages.hpp"
#include "ravlek/bridge/handler/pin_dialog_request.hpp"
#include "ravlek/bridge/handler/production_handler.hpp"
#include "ravlek/bridge/server/request_handler.hpp"
#include "ravlek/bridge/handler/signing_permit.hpp"
#include "ravlek/core/base/audit.hpp"
#include "ravlek/core/pkcs11/certs.hpp"
#include "ravlek/core/signing/pin.hpp"
#include "ravlek/core/worker/worker.hpp"

namespace ravlek::bridge {

inline constexpr int MAX_PIN_PROMPTS = 3;

// The token labels by token provider code (0 to 5).
inline constexpr std::array<std::string_view, 6> PROVIDER_TOKEN_LABELS = {
    "AKİS / AYYILDIZ USB Token", "E-Tuğra USB Token", "TürkTrust USB Token",
    "E-Güven USB Token",         "EGM-SM USB Token",  "USB Token",
};

// What a PIN flow uses of its handler; the handler outlives every flow.
struct PinFlowContext {
  core::Pkcs11WorkerHandle worker;
  const core::AuditLog* audit = nullptr;
  SigningPermit* permit = nullptr;
  PinDialogHost host;
};

// The value of the first "O=" part, else of the first "CN=" part, trimmed;
// an empty value ends its search. None when neither gives a text.
std::optional<std::string> issuer_display_name(std::string_view text);
// "<issuer name> (NES USB Token)", else the provider code's label; a code
// outside the table gives "USB Token".
std::string card_display_label(std::string_view issuer, std::uint8_t code);
// The other listed certificates the user may switch to, in list order.
std::vector<SwitchCandidate> collect_switch_candidates(const std::vector<core::CertInfo>& list,
                                                       std::string_view requested,
                                                       const std::vector<std::string>& allowed,
                                                       const std::optional<SignerFilter>& filter);

// One audit record with ts now; success exactly when no code is given.
void write_flow_audit(const core::AuditLog* audit, core::AuditAction action, std::string_view thumbprint,
                      std::optional<std::string_view> code);

// The PIN loop (flags, up to MAX_PIN_PROMPTS windows, recheck): the PIN to
// use, or the error that ends the flow. Writes pin_locked_refused,
// pin_prompt_shown and pin_prompt_cancelled itself.
boost::asio::awaitable<Result<core::SecretPin, HandlerError>> pin_prompt_loop(
    const PinFlowContext& ctx, const core::CertInfo& selected, const std::string& token_label,
    const std::string& holder, const std::string& card_line, const std::vector<SwitchCandidate>& candidates);

HandlerResult<std::vector<std::uint8_t>> sign_flow(PinFlowContext ctx, Digest digest, std::string cert_thumbprint,
                                                   std::optional<SignerFilter> filter,
                                                   std::vector<std::string> allowed);

}  // namespace ravlek::bridge
