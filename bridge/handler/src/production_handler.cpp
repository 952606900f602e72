/*
 * Connects the bridge's requests to the card worker, the PIN flows and the audit log. Listing goes
 * straight to the worker and is filtered here, while verify_pin and sign hand over to their flows,
 * which need the dialog host given to the second constructor. Both flows use the handler's one
 * signing permit, so the second of two at once ends as Busy. The flows also write their records
 * through write_audit, where a failed write is logged but does not change the answer to the
 * request.
 */
#include "ravlek/bridge/handler/production_handler.hpp"

#include "ravlek/bridge/handler/error_mapping.hpp"
#include "ravlek/bridge/server/origin_policy.hpp"
#include "ravlek/bridge/handler/sign_flow.hpp"
#include "ravlek/bridge/handler/verify_pin_flow.hpp"
#include "ravlek/core/base/encoding.hpp"
#include "ravlek/core/base/log.hpp"
#include "ravlek/core/x509/qualified_cert.hpp"

namespace ravlek::bridge {

namespace {

constexpr std::string_view HANDLER_TARGET = "ravlek_qes_bridge::handler_impl";

// Without the window layer (and for pick-cert, not built yet) a PIN flow
// answers HELPER_ERROR.
HandlerError flow_not_built(std::string_view name) {
  return HandlerError::helper_error(std::string(name) + " is not available in this build");
}

}  // namespace

ProductionHandler::ProductionHandler(core::Pkcs11WorkerHandle worker,
                                     std::shared_ptr<const core::AuditLog> audit)
    : worker_(std::move(worker)), audit_(std::move(audit)) {}

// A caller may pass a permit to share it between handlers. A null one is replaced by a new permit,
// so the flows started with this dialog host have one to take.
ProductionHandler::ProductionHandler(core::Pkcs11WorkerHandle worker, std::shared_ptr<const core::AuditLog> audit,
                                     PinDialogHost dialog_host, std::shared_ptr<SigningPermit> permit)
    : worker_(std::move(worker)),
      audit_(std::move(audit)),
      dialog_host_(std::move(dialog_host)),
      signing_permit_(permit ? std::move(permit) : std::make_shared<SigningPermit>()) {}

// No open log is treated like a failed write: a warning, and the request goes on.
void write_audit(const core::AuditLog* audit, core::AuditRecord record) {
  if (audit == nullptr) {
    log::warn(HANDLER_TARGET, "audit log write failed: no audit log is open");
    return;
  }
  auto written = audit->write(std::move(record));
  if (!written) log::warn(HANDLER_TARGET, "audit log write failed: " + core::display(written.error()));
}

// The code alone decides how the record is marked. Without one, as for PinPromptShown, it counts
// as a success; with one, such as PIN_BLOCKED, as a failure.
core::AuditRecord build_audit_entry(core::AuditAction action, std::optional<std::string_view> cert_thumbprint,
                                    std::optional<std::string_view> code) {
  core::AuditRecord r = core::AuditRecord::make(action, !code.has_value());
  if (cert_thumbprint) r.cert_thumbprint = std::string(*cert_thumbprint);
  if (code) r.error = std::string(*code);
  return r;
}

// Applies the same qualification test as prepare_pin_flow, so a certificate dropped from the list
// would also be refused there. The order is kept, and the result may be empty.
std::vector<core::CertInfo> retain_usable_certs(std::vector<core::CertInfo> certs) {
  std::vector<core::CertInfo> kept;
  kept.reserve(certs.size());
  for (auto& c : certs) {
    if (core::classify_qualified_cert(c.der)) kept.push_back(std::move(c));
  }
  return kept;
}

// Takes its argument by value: list_certs moves its certificates in, while verify_pin_flow passes
// a const one and so pays for a copy.
CertEntry cert_entry_from_info(core::CertInfo info) {
  CertEntry e;
  e.thumbprint = std::move(info.thumbprint);
  e.subject = std::move(info.subject);
  e.issuer = std::move(info.issuer);
  e.valid_from = std::move(info.valid_from);
  e.valid_to = std::move(info.valid_to);
  e.der = core::base64_encode(info.der);
  return e;
}

HandlerResult<std::vector<CertEntry>> ProductionHandler::list_certs() {
  log::debug(HANDLER_TARGET, "list_certs request");
  auto listed = co_await worker_.list_certs();
  if (!listed) {
    HandlerError e = map_worker_error(listed.error());
    // The failure is recorded here because `e` is moved into the answer just below.
    write_audit(audit_.get(), build_audit_entry(core::AuditAction::ListCerts, std::nullopt,
                                                handler_error_audit_code(e.kind)));
    co_return fail(std::move(e));
  }
  // Recorded before filtering: an empty result is still a success.
  write_audit(audit_.get(), build_audit_entry(core::AuditAction::ListCerts, std::nullopt, std::nullopt));
  std::vector<CertEntry> entries;
  // The filtered list is a temporary that lives until the loop ends, so its elements can be moved
  // out.
  for (auto& c : retain_usable_certs(std::move(*listed))) entries.push_back(cert_entry_from_info(std::move(c)));
  co_return entries;
}

HandlerResult<CertEntry> ProductionHandler::verify_pin(std::string cert_thumbprint) {
  // Has to come first, since the context below dereferences the host.
  if (!dialog_host_) co_return fail(flow_not_built("verify-pin"));
  // GCC 12 destroys a braced temporary inside a co_await expression twice
  // (the worker handle's count then drops below its holders): build the
  // context and the flow as named objects first.
  PinFlowContext ctx{worker_, audit_.get(), signing_permit_.get(), *dialog_host_};
  // The context holds plain pointers to the audit log and the permit, so the handler has to stay
  // alive until the flow ends.
  auto flow = verify_pin_flow(std::move(ctx), std::move(cert_thumbprint));
  co_return co_await std::move(flow);
}

HandlerResult<CertEntry> ProductionHandler::pick_cert(std::vector<std::string>, std::optional<SignerFilter>) {
  co_return fail(flow_not_built("pick-cert"));
}

HandlerResult<std::vector<std::uint8_t>> ProductionHandler::sign(Digest digest, std::string cert_thumbprint,
                                                                 std::optional<SignerFilter> filter,
                                                                 std::vector<std::string> allowed) {
  if (!dialog_host_) co_return fail(flow_not_built("sign"));
  // See verify_pin: no braced temporary inside the co_await expression.
  PinFlowContext ctx{worker_, audit_.get(), signing_permit_.get(), *dialog_host_};
  // Filter and allowed list go along because signing, unlike verify_pin, checks the signer and can
  // offer other certificates.
  auto flow = sign_flow(std::move(ctx), digest, std::move(cert_thumbprint), std::move(filter), std::move(allowed));
  co_return co_await std::move(flow);
}

// Leaves two traces: a warning with the origin quoted, and an audit record marked as failed. That
// record names no certificate; its role_name holds the action, a blank and the origin.
void ProductionHandler::deny_origin_action(std::string_view origin, std::string_view action) {
  log::warn(HANDLER_TARGET, "refused " + std::string(action) + " for origin " + quote_origin(origin) +
                                " (per-origin policy)");
  core::AuditRecord r =
      build_audit_entry(core::AuditAction::OriginActionDenied, std::nullopt, "ACTION_NOT_ALLOWED_FOR_ORIGIN");
  r.role_name = std::string(action) + " " + std::string(origin);
  write_audit(audit_.get(), std::move(r));
}

std::string_view ProductionHandler::version() const { return app_version(); }

}  // namespace ravlek::bridge
