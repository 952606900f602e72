#pragma once
// What the sign and verify-pin flows share, in the order they run it: the
// preparation (the certificate, the flow's checks, the three texts of the
// PIN window), the signing permit, the PIN prompt loop, the tail after the
// token refused the PIN, and the ending with its sign record. Each flow adds
// only what the worker does with the PIN.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ravlek/bridge/handler/pin_dialog_request.hpp"
#include "ravlek/bridge/handler/production_handler.hpp"
#include "ravlek/bridge/handler/signing_permit.hpp"
#include "ravlek/bridge/server/messages.hpp"
#include "ravlek/bridge/server/request_handler.hpp"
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

// What a flow checks of the requested certificate before anything else is
// asked. The qualified status is always checked; verify-pin leaves out the
// page's restrictions and the key test.
struct CertChecks {
  std::string_view flow;               // "sign", "verify-pin": starts the refusal log lines
  std::optional<SignerFilter> filter;  // the signer the certificate must belong to
  std::vector<std::string> allowed;    // other certificates a switch may go to (empty: no list)
  bool signer_key = false;             // check_signer_key
};

// A certificate that passed its flow's checks, with what the PIN window
// shows for it.
struct PreparedPinFlow {
  core::CertInfo cert;
  std::string token_label;
  std::string holder;
  std::string card_line;
  std::vector<SwitchCandidate> candidates;  // empty without a filter or allow-list
};

// List, find the certificate, collect the switch candidates, run the checks
// (signer, qualified, key; a refusal writes its sign record here, as no
// permit is held yet), ask for the token provider and build the texts. A
// failed listing, an unlisted certificate and a failed provider query end
// the flow without a record.
boost::asio::awaitable<Result<PreparedPinFlow, HandlerError>> prepare_pin_flow(const PinFlowContext& ctx,
                                                                              const std::string& thumbprint,
                                                                              const CertChecks& checks);

// The signing permit as one PIN flow holds it: taken without waiting, given
// back when the flow ends or its coroutine frame is dropped while it waits.
class PermitHold {
 public:
  explicit PermitHold(SigningPermit* permit) : permit_(permit) {}
  PermitHold(const PermitHold&) = delete;
  PermitHold& operator=(const PermitHold&) = delete;
  ~PermitHold() { give_back(); }
  bool try_take() {
    held_ = permit_ != nullptr && permit_->try_acquire();
    return held_;
  }
  void give_back() {
    if (held_) permit_->release();
    held_ = false;
  }

 private:
  SigningPermit* permit_;
  bool held_ = false;
};

// The sign record of a flow's end: success without an error, else
// audit_code_for of the error; none for a cancel, whose
// pin_prompt_cancelled is already written.
void write_sign_record(const core::AuditLog* audit, std::string_view thumbprint, const HandlerError* error);

// The ending steps of a flow whose certificate passed its checks: the permit
// goes back first, so the next PIN flow need not wait for the disk, then the
// sign record. A frame dropped while it waits writes no record.
template <class T>
class PinFlowEnd {
 public:
  PinFlowEnd(const PinFlowContext& ctx, const core::CertInfo& cert) : permit(ctx.permit), ctx_(ctx), cert_(cert) {}
  Result<T, HandlerError> operator()(Result<T, HandlerError> r) {
    permit.give_back();
    write_sign_record(ctx_.audit, cert_.thumbprint, r ? nullptr : &r.error());
    return r;
  }

  PermitHold permit;

 private:
  const PinFlowContext& ctx_;
  const core::CertInfo& cert_;
};

// The PIN loop (flags, up to MAX_PIN_PROMPTS windows, recheck): the PIN to
// use, or the error that ends the flow. Writes pin_locked_refused,
// pin_prompt_shown and pin_prompt_cancelled itself.
boost::asio::awaitable<Result<core::SecretPin, HandlerError>> pin_prompt_loop(const PinFlowContext& ctx,
                                                                             const PreparedPinFlow& flow);

// The error that ends a flow whose PIN the worker used and failed: a refused
// login is answered from the token's flags, read once more (one wrong PIN
// ends the request, no second window); any other failure is mapped.
boost::asio::awaitable<HandlerError> failure_after_pin(const PinFlowContext& ctx, const core::CertInfo& cert,
                                                       const core::WorkerError& error);

}  // namespace ravlek::bridge
