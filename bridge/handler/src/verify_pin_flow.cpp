#include "ravlek/bridge/handler/verify_pin_flow.hpp"

#include <algorithm>
#include <utility>

#include "ravlek/bridge/handler/error_mapping.hpp"
#include "ravlek/core/x509/cert_display.hpp"
#include "ravlek/core/base/log.hpp"
#include "ravlek/core/x509/qualified_cert.hpp"

namespace ravlek::bridge {

namespace {
constexpr std::string_view HANDLER_TARGET = "ravlek_qes_bridge::handler_impl";
}

HandlerResult<CertEntry> verify_pin_flow(PinFlowContext ctx, std::string cert_thumbprint) {
  log::debug(HANDLER_TARGET, "verify_pin request for cert " + cert_thumbprint);
  auto listed = co_await ctx.worker.list_certs();
  if (!listed) co_return fail(map_worker_error(listed.error()));
  auto it = std::find_if(listed->begin(), listed->end(),
                         [&](const core::CertInfo& c) { return c.thumbprint == cert_thumbprint; });
  if (it == listed->end()) co_return fail(HandlerError::helper_error("cert not found: " + cert_thumbprint));
  const core::CertInfo selected = *it;

  if (auto q = core::classify_qualified_cert(selected.der); !q) {
    log::debug(HANDLER_TARGET,
               "verify-pin refused: certificate is not a NES (" + std::string(core::code_text(q.error())) + ")");
    write_flow_audit(ctx.audit, core::AuditAction::Sign, selected.thumbprint, "CERT_NOT_NES");
    co_return fail(HandlerError::bad_request("CERT_NOT_NES"));
  }

  auto provider = co_await ctx.worker.token_provider();
  if (!provider) co_return fail(map_worker_error(provider.error()));
  const std::string token_label = card_display_label(selected.issuer, static_cast<std::uint8_t>(*provider));
  const std::string holder = core::cert_holder_display_name(selected.der);
  const std::string card_line = core::format_cert_line(selected.token);

  // The permit is given back however the flow ends, also when its frame is
  // dropped while it waits.
  struct Hold {
    SigningPermit* p;
    bool held = false;
    ~Hold() {
      if (held) p->release();
    }
  } hold{ctx.permit};
  // The sign record is written once the permit is free again.
  auto end = [&](Result<CertEntry, HandlerError> r) {
    if (hold.held) ctx.permit->release();
    hold.held = false;
    if (!r && r.error().kind == HandlerErrorKind::UserCancelled) return r;
    std::optional<std::string> code;
    if (!r) code = audit_code_for(r.error());
    write_flow_audit(ctx.audit, core::AuditAction::Sign, selected.thumbprint,
                     code ? std::optional<std::string_view>(*code) : std::nullopt);
    return r;
  };

  hold.held = ctx.permit != nullptr && ctx.permit->try_acquire();
  if (!hold.held) co_return end(fail(HandlerError::unit(HandlerErrorKind::Busy)));

  const std::vector<SwitchCandidate> no_cards;
  auto pin = co_await pin_prompt_loop(ctx, selected, token_label, holder, card_line, no_cards);
  if (!pin) co_return end(fail(std::move(pin.error())));

  auto verified = co_await ctx.worker.verify_pin(selected, std::move(*pin));
  if (verified) co_return end(cert_entry_from_info(selected));
  if (verified.error().is(core::WorkerErrorKind::LoginFailed)) {
    auto flags = co_await ctx.worker.pin_flags(selected.thumbprint);
    co_return end(fail(pin_feedback_after_failed_login(pin_flags_answer(flags))));
  }
  co_return end(fail(map_worker_error(verified.error())));
}

}  // namespace ravlek::bridge
