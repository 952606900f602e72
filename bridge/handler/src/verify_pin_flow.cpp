/*
 * Checks a PIN against the token without signing, and answers with the certificate's entry. The
 * steps and their order are those of sign_flow.
 */
#include "ravlek/bridge/handler/verify_pin_flow.hpp"

#include <utility>

#include "ravlek/core/base/log.hpp"

namespace ravlek::bridge {

namespace {
constexpr std::string_view HANDLER_TARGET = "ravlek_qes_bridge::handler_impl";
}

HandlerResult<CertEntry> verify_pin_flow(PinFlowContext ctx, std::string cert_thumbprint) {
  log::debug(HANDLER_TARGET, "verify_pin request for cert " + cert_thumbprint);
  // With no filter and no allowed list, no switch candidates are collected, and a thumbprint sent
  // back by the dialog would end as a cancel.
  const CertChecks checks{"verify-pin", std::nullopt, {}, false};
  auto prepared = co_await prepare_pin_flow(ctx, cert_thumbprint, checks);
  if (!prepared) co_return fail(std::move(prepared.error()));
  const core::CertInfo& selected = prepared->cert;

  PinFlowEnd<CertEntry> end(ctx, selected);
  // A busy permit also returns through `end`, like the later exits.
  if (!end.permit.try_take()) co_return end(fail(HandlerError::unit(HandlerErrorKind::Busy)));

  auto pin = co_await pin_prompt_loop(ctx, *prepared);
  if (!pin) co_return end(fail(std::move(pin.error())));

  auto verified = co_await ctx.worker.verify_pin(selected, std::move(*pin));
  if (verified) co_return end(cert_entry_from_info(selected));
  // A wrong PIN becomes feedback on the tries left, while other worker errors are mapped directly.
  HandlerError failure = co_await failure_after_pin(ctx, selected, verified.error());
  co_return end(fail(std::move(failure)));
}

}  // namespace ravlek::bridge
