#include "ravlek/bridge/handler/sign_flow.hpp"

#include <algorithm>
#include <utility>

#include "ravlek/bridge/handler/error_mapping.hpp"
#include "ravlek/bridge/handler/pin_guard.hpp"
#include "ravlek/core/base/log.hpp"
#include "ravlek/core/base/redact.hpp"
#include "ravlek/core/base/text.hpp"
#include "ravlek/core/base/utf8.hpp"
#include "ravlek/core/x509/cert_display.hpp"
#include "ravlek/core/x509/qualified_cert.hpp"
#include "ravlek/core/x509/signer_checks.hpp"

namespace ravlek::bridge {

namespace {

constexpr std::string_view HANDLER_TARGET = "ravlek_qes_bridge::handler_impl";
constexpr std::string_view USER_CANCELLED_CODE = "USER_CANCELLED";
constexpr std::string_view PIN_BLOCKED_CODE = "PIN_BLOCKED";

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

// The signing permit, given back when the flow ends or its coroutine frame
// is dropped.
class PermitHold {
 public:
  explicit PermitHold(SigningPermit* permit) : permit_(permit) {}
  PermitHold(const PermitHold&) = delete;
  PermitHold& operator=(const PermitHold&) = delete;
  ~PermitHold() {
    if (held_) permit_->release();
  }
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

void end_audit(const PinFlowContext& ctx, const std::string& thumbprint, const HandlerError* error) {
  if (error && error->kind == HandlerErrorKind::UserCancelled) return;  // its pin_prompt_cancelled is written
  if (!error) {
    write_flow_audit(ctx.audit, core::AuditAction::Sign, thumbprint, std::nullopt);
    return;
  }
  std::string code = audit_code_for(*error);
  write_flow_audit(ctx.audit, core::AuditAction::Sign, thumbprint, code);
}

}  // namespace

std::optional<std::string> issuer_display_name(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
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

std::string card_display_label(std::string_view issuer, std::uint8_t code) {
  if (auto name = issuer_display_name(issuer)) return *name + " (NES USB Token)";
  // A code the table has no row for gets the generic label.
  if (code >= PROVIDER_TOKEN_LABELS.size()) return std::string(PROVIDER_TOKEN_LABELS.back());
  return std::string(PROVIDER_TOKEN_LABELS[code]);
}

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

void write_flow_audit(const core::AuditLog* audit, core::AuditAction action, std::string_view thumbprint,
                      std::optional<std::string_view> code) {
  core::AuditRecord r;
  r.ts = core::now_rfc3339();
  r.action = action;
  r.cert_thumbprint = std::string(thumbprint);
  r.success = !code.has_value();
  if (code) r.error = std::string(*code);
  write_audit(audit, std::move(r));
}

boost::asio::awaitable<Result<core::SecretPin, HandlerError>> pin_prompt_loop(
    const PinFlowContext& ctx, const core::CertInfo& selected, const std::string& token_label,
    const std::string& holder, const std::string& card_line, const std::vector<SwitchCandidate>& candidates) {
  const std::string& thumb = selected.thumbprint;
  auto cancelled = [&]() {
    write_flow_audit(ctx.audit, core::AuditAction::PinPromptCancelled, thumb, USER_CANCELLED_CODE);
    return user_cancelled();
  };
  auto blocked = [&]() {
    write_flow_audit(ctx.audit, core::AuditAction::PinLockedRefused, thumb, PIN_BLOCKED_CODE);
    return HandlerError::unit(HandlerErrorKind::PinBlocked);
  };

  PinState first = pin_state_from_flags(pin_flags_answer(co_await ctx.worker.pin_flags(thumb)));
  if (first.kind == PinStateKind::Locked) co_return fail(blocked());
  if (first.kind == PinStateKind::Failed) co_return fail(std::move(first.error));
  PinNotice shown = first.notice;
  int count = 0;

  for (;;) {
    if (count == MAX_PIN_PROMPTS) co_return fail(cancelled());
    ++count;
    write_flow_audit(ctx.audit, core::AuditAction::PinPromptShown, thumb, std::nullopt);
    PinDialogResult answer =
        co_await show_pin_dialog(ctx.host, token_label, holder, card_line, shown, candidates);
    if (!answer) co_return fail(std::move(answer.error()));
    ui::PinDialogOutcome outcome = std::move(*answer);

    if (outcome.switch_to) {
      // A PIN sent along with a switch is dropped (and wiped) unused.
      bool offered = std::any_of(candidates.begin(), candidates.end(),
                                 [&](const SwitchCandidate& c) { return c.thumbprint == *outcome.switch_to; });
      if (offered) co_return fail(HandlerError::cert_switch(*outcome.switch_to));
      co_return fail(cancelled());
    }
    if (!outcome.pin) co_return fail(cancelled());
    if (needs_confirmation(shown) && !outcome.confirmed) co_return fail(cancelled());

    core::SecretPin pin = std::move(*outcome.pin);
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

HandlerResult<std::vector<std::uint8_t>> sign_flow(PinFlowContext ctx, Digest digest, std::string cert_thumbprint,
                                                   std::optional<SignerFilter> filter,
                                                   std::vector<std::string> allowed) {
  log::debug(HANDLER_TARGET, "sign request for cert " + cert_thumbprint);
  auto listed = co_await ctx.worker.list_certs();
  if (!listed) co_return fail(map_worker_error(listed.error()));
  const std::vector<core::CertInfo>& list = *listed;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const core::CertInfo& c) { return c.thumbprint == cert_thumbprint; });
  if (it == list.end()) co_return fail(HandlerError::helper_error("cert not found: " + cert_thumbprint));
  const core::CertInfo selected = *it;

  std::vector<SwitchCandidate> candidates;
  if (filter || !allowed.empty()) candidates = collect_switch_candidates(list, cert_thumbprint, allowed, filter);

  PermitHold permit(ctx.permit);
  // Steps that end with a result from here on write the sign record, once
  // the permit is free again: the next PIN flow need not wait for the disk.
  auto end = [&](Result<std::vector<std::uint8_t>, HandlerError> r) {
    permit.give_back();
    end_audit(ctx, selected.thumbprint, r ? nullptr : &r.error());
    return r;
  };

  if (filter && !core::cert_matches_signer(selected.der, filter->text)) {
    log::debug(HANDLER_TARGET, "sign refused: certificate is not the requested signer's");
    co_return end(fail(HandlerError::unit(HandlerErrorKind::NoMatchingSignerCert)));
  }
  if (auto q = core::classify_qualified_cert(selected.der); !q) {
    log::debug(HANDLER_TARGET,
               "sign refused: certificate is not a NES (" + std::string(core::code_text(q.error())) + ")");
    co_return end(fail(HandlerError::bad_request("CERT_NOT_NES")));
  }
  if (auto key = core::check_signer_key(selected.der); !key) co_return end(fail(map_worker_error(key.error())));

  auto provider = co_await ctx.worker.token_provider();
  if (!provider) co_return fail(map_worker_error(provider.error()));
  const std::string token_label = card_display_label(selected.issuer, static_cast<std::uint8_t>(*provider));
  const std::string holder = core::cert_holder_display_name(selected.der);
  const std::string card_line = core::format_cert_line(selected.token);

  if (!permit.try_take()) co_return end(fail(HandlerError::unit(HandlerErrorKind::Busy)));

  auto pin = co_await pin_prompt_loop(ctx, selected, token_label, holder, card_line, candidates);
  if (!pin) co_return end(fail(std::move(pin.error())));

  auto signed_reply = co_await ctx.worker.sign(selected, std::move(*pin),
                                               std::vector<std::uint8_t>(digest.begin(), digest.end()));
  if (signed_reply) co_return end(std::move(*signed_reply));
  if (signed_reply.error().is(core::WorkerErrorKind::LoginFailed)) {
    auto flags = co_await ctx.worker.pin_flags(selected.thumbprint);
    co_return end(fail(pin_feedback_after_failed_login(pin_flags_answer(flags))));
  }
  co_return end(fail(map_worker_error(signed_reply.error())));
}

}  // namespace ravlek::bridge
