#pragma once
// The one RequestHandler of the desktop process: every token request goes
// through the pkcs11-worker, every outcome into the audit log.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravlek/bridge/handler/pin_dialog_request.hpp"
#include "ravlek/bridge/server/request_handler.hpp"
#include "ravlek/bridge/handler/signing_permit.hpp"
#include "ravlek/core/base/audit.hpp"
#include "ravlek/core/pkcs11/certs.hpp"
#include "ravlek/core/worker/worker.hpp"

namespace ravlek::bridge {

class ProductionHandler final : public RequestHandler {
 public:
  // audit may be null (no audit log open): records are then dropped with the
  // same WARN line as a failed write.
  ProductionHandler(core::Pkcs11WorkerHandle worker, std::shared_ptr<const core::AuditLog> audit);
  // With the application's window layer and PinDialogState: sign and
  // verify-pin ask for the PIN in the PIN window (without them they answer
  // HELPER_ERROR). The permit is the application's one SigningPermit (a
  // restart takes it too); a handler of its own gets a fresh one.
  ProductionHandler(core::Pkcs11WorkerHandle worker, std::shared_ptr<const core::AuditLog> audit,
                    PinDialogHost dialog_host,
                    std::shared_ptr<SigningPermit> permit = std::make_shared<SigningPermit>());

  HandlerResult<std::vector<CertEntry>> list_certs() override;
  HandlerResult<CertEntry> verify_pin(std::string cert_thumbprint) override;
  HandlerResult<CertEntry> pick_cert(std::vector<std::string> allowed,
                                     std::optional<SignerFilter> filter) override;
  HandlerResult<std::vector<std::uint8_t>> sign(Digest digest, std::string cert_thumbprint,
                                                std::optional<SignerFilter> filter,
                                                std::vector<std::string> allowed) override;
  void deny_origin_action(std::string_view origin, std::string_view action) override;
  std::string_view version() const override;

 private:
  core::Pkcs11WorkerHandle worker_;
  std::shared_ptr<const core::AuditLog> audit_;
  std::optional<PinDialogHost> dialog_host_;
  // Shared by sign and verify-pin: a second PIN flow gets BUSY at once.
  std::shared_ptr<SigningPermit> signing_permit_ = std::make_shared<SigningPermit>();
};

// The handler's one way to a record: ts now, the action, the thumbprint when
// given, success exactly when no code is given, and the code as error.
core::AuditRecord build_audit_entry(core::AuditAction action, std::optional<std::string_view> cert_thumbprint,
                                    std::optional<std::string_view> code);

// Writes one record; a failure is logged as WARN "audit log write failed: {}"
// and otherwise ignored.
void write_audit(const core::AuditLog* audit, core::AuditRecord record);

// The certificates classify_qualified_cert accepts, in list order.
std::vector<core::CertInfo> retain_usable_certs(std::vector<core::CertInfo> certs);

// thumbprint, subject, issuer and validity moved over; der in padded base64.
CertEntry cert_entry_from_info(core::CertInfo info);

}  // namespace ravlek::bridge
