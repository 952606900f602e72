/*
 * Signs a digest with the chosen certificate after asking for the PIN. The checks come first, then
 * the permit, the prompt and the worker's signature. Once `end` exists, every return goes through
 * it, since it holds the permit for the rest of the flow.
 */
#include "ravlek/bridge/handler/sign_flow.hpp"

#include <utility>

#include "ravlek/core/base/log.hpp"

namespace ravlek::bridge {

namespace {
constexpr std::string_view HANDLER_TARGET = "ravlek_qes_bridge::handler_impl";
}

HandlerResult<std::vector<std::uint8_t>> sign_flow(PinFlowContext ctx, Digest digest, std::string cert_thumbprint,
                                                   std::optional<SignerFilter> filter,
                                                   std::vector<std::string> allowed) {
  log::debug(HANDLER_TARGET, "sign request for cert " + cert_thumbprint);
  // The final true asks for the signer key check, which verify-pin leaves out.
  const CertChecks checks{"sign", std::move(filter), std::move(allowed), true};
  auto prepared = co_await prepare_pin_flow(ctx, cert_thumbprint, checks);
  if (!prepared) co_return fail(std::move(prepared.error()));
  const core::CertInfo& selected = prepared->cert;

  PinFlowEnd<std::vector<std::uint8_t>> end(ctx, selected);
  // Taken before the prompt, so a second flow is turned away as Busy without opening a dialog.
  if (!end.permit.try_take()) co_return end(fail(HandlerError::unit(HandlerErrorKind::Busy)));

  auto pin = co_await pin_prompt_loop(ctx, *prepared);
  if (!pin) co_return end(fail(std::move(pin.error())));

  // The PIN is moved to the worker and not kept here, so another attempt needs a new prompt.
  auto signed_reply = co_await ctx.worker.sign(selected, std::move(*pin),
                                               std::vector<std::uint8_t>(digest.begin(), digest.end()));
  if (signed_reply) co_return end(std::move(*signed_reply));
  HandlerError failure = co_await failure_after_pin(ctx, selected, signed_reply.error());
  co_return end(fail(std::move(failure)));
}

}  // namespace ravlek::bridge
