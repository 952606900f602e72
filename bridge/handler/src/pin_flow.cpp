/*
 * Holds the steps that signing and the PIN check share around a prompt. prepare_pin_flow finds and
 * checks the certificate and gathers what the dialog shows, pin_prompt_loop asks until it has a
 * PIN to release, and failure_after_pin turns a failed worker call into the caller's error. The
 * flows run them in that order and take the permit between the first two. Token flags are read
 * before the first dialog and again once a PIN is entered, so that a serious warning that came up
 * meanwhile is shown before the PIN is used.
 */
#include "ravlek/bridge/handler/pin_flow.hpp"

#include <algorithm>
#include <utility>

#include "ravlek/bridge/handler/error_mapping.hpp"
#include "ravlek/bridge/handler/pin_guard.hpp"
#include "ravlek/core/base/log.hpp"
#include "ravlek/core/base/redact.hpp"
#include "ravlek/core/base/text.hpp"
#include "ravlek/core/x509/cert_display.hpp"
#include "ravlek/core/x509/qualified_cert.hpp"
#include "ravlek/core/x509/signer_checks.hpp"

// GCC 12 sees Asio's coroutine-frame allocation inlined into these frames'
// set-up but not the class operator delete that frees it, and reports a
// mismatch that is none.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace ravlek::bridge {

namespace {

constexpr std::string_view HANDLER_TARGET = "ravlek_qes_bridge::handler_impl";
constexpr std::string_view USER_CANCELLED_CODE = "USER_CANCELLED";
constexpr std::string_view PIN_BLOCKED_CODE = "PIN_BLOCKED";

// Case matters, and the first part with the prefix decides, even if a later one has a value.
std::optional<std::string> search_part(const std::vector<std::string_view>& parts, std::string_view prefix) {
  for (std::string_view part : parts) {
    if (part.substr(0, prefix.size()) != prefix) continue;
    std::string_view value = core::trim_unicode(part.substr(prefix.size()));
    if (value.empty()) return std::nullopt;  // an empty value ends this search
    return std::string(value);
  }
  return std::nullopt;
}

HandlerError user_cancelled() { return HandlerError::unit(HandlerErrorKind::UserCancelled); }

// A refusal of the checks: no permit is held yet, so the record follows at once.
HandlerError refused(const PinFlowContext& ctx, const core::CertInfo& cert, HandlerError error) {
  write_sign_record(ctx.audit, cert.thumbprint, &error);
  return error;
}

}  // namespace

// Prefers the organisation to the common name: "CN=Test CA, O=Example Trust" gives "Example
// Trust", and without the O part it gives "Test CA". An O part with an empty value also falls back
// to CN.
std::optional<std::string> issuer_display_name(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The last part runs to the end of the text, so an empty text still yields one empty part and
  // then no name.
  for (;;) {
    std::size_t comma = text.find(',', start);
    parts.push_back(core::trim_unicode(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                    : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (auto o = search_part(parts, "O=")) return o;
  return search_part(parts, "CN=");
}

// The provider code counts only when the issuer has no usable O or CN. The last row of the table
// doubles as the generic label, so it has to stay last.
std::string card_display_label(std::string_view issuer, std::uint8_t code) {
  if (auto name = issuer_display_name(issuer)) return *name + " (NES USB Token)";
  // A code the table has no row for gets the generic label.
  if (code >= PROVIDER_TOKEN_LABELS.size()) return std::string(PROVIDER_TOKEN_LABELS.back());
  return std::string(PROVIDER_TOKEN_LABELS[code]);
}

// Lists the other certificates the dialog may offer, in the order of the listing. A candidate
// passes the same signer, qualification and key tests that signing applies to the selected
// certificate, so that a switch does not lead straight to a refusal. An empty allowed list
// restricts nothing.
std::vector<SwitchCandidate> collect_switch_candidates(const std::vector<core::CertInfo>& list,
                                                       std::string_view requested,
                                                       const std::vector<std::string>& allowed,
                                                       const std::optional<SignerFilter>& filter) {
  std::vector<SwitchCandidate> out;
  for (const auto& c : list) {
    if (c.thumbprint == requested) continue;
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), c.thumbprint) == allowed.end()) continue;
    if (filter && !core::cert_matches_signer(c.der, filter->text)) continue;
    if (!core::classify_qualified_cert(c.der)) continue;
    if (!core::check_signer_key(c.der)) continue;
    SwitchCandidate s;
    s.thumbprint = c.thumbprint;
    s.name = core::cert_holder_display_name(c.der);
    s.provider = core::redact(issuer_display_name(c.issuer).value_or(std::string()));
    s.card = core::format_cert_line(c.token);
    out.push_back(std::move(s));
  }
  return out;
}

// A failed listing or an unknown thumbprint returns without an audit record here, while a
// certificate refused by the checks gets one through refused(). The checks run in a fixed order
// and the first failure sets the error: a certificate of another signer that is also not a NES is
// reported as NoMatchingSignerCert.
boost::asio::awaitable<Result<PreparedPinFlow, HandlerError>> prepare_pin_flow(const PinFlowContext& ctx,
                                                                              const std::string& thumbprint,
                                                                              const CertChecks& checks) {
  auto listed = co_await ctx.worker.list_certs();
  if (!listed) co_return fail(map_worker_error(listed.error()));
  const std::vector<core::CertInfo>& list = *listed;
  auto it = std::find_if(list.begin(), list.end(), [&](const core::CertInfo& c) { return c.thumbprint == thumbprint; });
  if (it == list.end()) co_return fail(HandlerError::helper_error("cert not found: " + thumbprint));
  PreparedPinFlow flow;
  // A copy, because the listing ends with this coroutine while the flow goes on using the
  // certificate.
  flow.cert = *it;
  const core::CertInfo& selected = flow.cert;

  // Without a filter or an allowed list the candidates stay empty, and the dialog has no other
  // certificate to offer.
  if (checks.filter || !checks.allowed.empty())
    flow.candidates = collect_switch_candidates(list, thumbprint, checks.allowed, checks.filter);

  const std::string refusal = std::string(checks.flow) + " refused: ";
  if (checks.filter && !core::cert_matches_signer(selected.der, checks.filter->text)) {
    log::debug(HANDLER_TARGET, refusal + "certificate is not the requested signer's");
    co_return fail(refused(ctx, selected, HandlerError::unit(HandlerErrorKind::NoMatchingSignerCert)));
  }
  if (auto q = core::classify_qualified_cert(selected.der); !q) {
    log::debug(HANDLER_TARGET, refusal + "certificate is not a NES (" + std::string(core::code_text(q.error())) + ")");
    co_return fail(refused(ctx, selected, HandlerError::bad_request("CERT_NOT_NES")));
  }
  if (checks.signer_key) {
    if (auto key = core::check_signer_key(selected.der); !key)
      co_return fail(refused(ctx, selected, map_worker_error(key.error())));
  }

  // Asked only after the checks, so a refused certificate costs no further worker call.
  auto provider = co_await ctx.worker.token_provider();
  if (!provider) co_return fail(map_worker_error(provider.error()));
  flow.token_label = card_display_label(selected.issuer, static_cast<std::uint8_t>(*provider));
  flow.holder = core::cert_holder_display_name(selected.der);
  flow.card_line = core::format_cert_line(selected.token);
  co_return flow;
}

// A null error records a success. A cancel is left out because pin_prompt_loop has already written
// its own PinPromptCancelled entry.
void write_sign_record(const core::AuditLog* audit, std::string_view thumbprint, const HandlerError* error) {
  if (error && error->kind == HandlerErrorKind::UserCancelled) return;
  std::optional<std::string> code;
  if (error) code = audit_code_for(*error);
  write_audit(audit, build_audit_entry(core::AuditAction::Sign, thumbprint, code));
}

// Ends with a PIN or with an error, and a switch to another certificate is carried as an error
// too. Only a Reprompt from the second flags check leads to another round.
boost::asio::awaitable<Result<core::SecretPin, HandlerError>> pin_prompt_loop(const PinFlowContext& ctx,
                                                                             const PreparedPinFlow& flow) {
  const std::string& thumb = flow.cert.thumbprint;
  const std::vector<SwitchCandidate>& candidates = flow.candidates;
  auto cancelled = [&]() {
    write_audit(ctx.audit, build_audit_entry(core::AuditAction::PinPromptCancelled, thumb, USER_CANCELLED_CODE));
    return user_cancelled();
  };
  auto blocked = [&]() {
    write_audit(ctx.audit, build_audit_entry(core::AuditAction::PinLockedRefused, thumb, PIN_BLOCKED_CODE));
    return HandlerError::unit(HandlerErrorKind::PinBlocked);
  };

  // Read before the first dialog, so a locked token is refused without asking for a PIN.
  PinState first = pin_state_from_flags(pin_flags_answer(co_await ctx.worker.pin_flags(thumb)));
  if (first.kind == PinStateKind::Locked) co_return fail(blocked());
  if (first.kind == PinStateKind::Failed) co_return fail(std::move(first.error));
  PinNotice shown = first.notice;
  int count = 0;

  for (;;) {
    // Tested before counting, so exactly MAX_PIN_PROMPTS dialogs can be shown; the round after
    // that ends as a cancel.
    if (count == MAX_PIN_PROMPTS) co_return fail(cancelled());
    ++count;
    // Written before the window is opened, so the entry is there even when the dialog fails or is
    // busy.
    write_audit(ctx.audit, build_audit_entry(core::AuditAction::PinPromptShown, thumb, std::nullopt));
    PinDialogResult answer =
        co_await show_pin_dialog(ctx.host, flow.token_label, flow.holder, flow.card_line, shown, candidates);
    if (!answer) co_return fail(std::move(answer.error()));
    ui::PinDialogOutcome outcome = std::move(*answer);

    if (outcome.switch_to) {
      // A PIN sent along with a switch is dropped (and wiped) unused.
      bool offered = std::any_of(candidates.begin(), candidates.end(),
                                 [&](const SwitchCandidate& c) { return c.thumbprint == *outcome.switch_to; });
      // The caller has to start again with the new certificate, because the checks and flags so
      // far belong to the old one.
      if (offered) co_return fail(HandlerError::cert_switch(*outcome.switch_to));
      co_return fail(cancelled());
    }
    if (!outcome.pin) co_return fail(cancelled());
    // For a notice that needs confirmation, a PIN without the confirmation counts as a cancel.
    if (needs_confirmation(shown) && !outcome.confirmed) co_return fail(cancelled());

    core::SecretPin pin = std::move(*outcome.pin);
    // The flags may have changed while the dialog was open. If CountLow was shown and the token
    // now reports its final try, the PIN is wiped and asked for again under FinalTry; if the next
    // check still says FinalTry, that PIN is released.
    PinState again = pin_guard_recheck(shown, pin_flags_answer(co_await ctx.worker.pin_flags(thumb)));
    switch (again.kind) {
      case PinStateKind::Ok: co_return std::move(pin);
      case PinStateKind::Reprompt:
        pin.wipe();
        shown = again.notice;
        continue;
      case PinStateKind::Locked: pin.wipe(); co_return fail(blocked());
      case PinStateKind::Failed: pin.wipe(); co_return fail(std::move(again.error));
    }
  }
}

// Only a failed login is worth a look at the flags; other errors say nothing about the PIN. The
// flags are read after the attempt, so the feedback reflects the try just used.
boost::asio::awaitable<HandlerError> failure_after_pin(const PinFlowContext& ctx, const core::CertInfo& cert,
                                                       const core::WorkerError& error) {
  if (!error.is(core::WorkerErrorKind::LoginFailed)) co_return map_worker_error(error);
  auto flags = co_await ctx.worker.pin_flags(cert.thumbprint);
  co_return pin_feedback_after_failed_login(pin_flags_answer(flags));
}

}  // namespace ravlek::bridge
