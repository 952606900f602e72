#pragma once
// The application's shared state, one typed member per piece, reachable from
// every command, task and hook. The system check's two pieces exist from the
// start; the set-up installs the others before any window or command exists.
#include <memory>

#include "ravlek/bridge/ui/cert_picker_state.hpp"
#include "ravlek/bridge/ui/pin_dialog.hpp"
#include "ravlek/bridge/ui/system_check_state.hpp"
#include "ravlek/core/base/audit.hpp"
#include "ravlek/core/worker/worker.hpp"

namespace ravlek::bridge::ui {

struct AppState {
  std::shared_ptr<core::AuditLog> audit;
  std::shared_ptr<PinDialogState> pin_dialog;
  std::shared_ptr<CertPickerState> cert_picker;
  std::shared_ptr<core::Pkcs11WorkerHandle> worker;
  std::shared_ptr<BridgeSystemCheck> system_check = std::make_shared<BridgeSystemCheck>();
  std::shared_ptr<PendingManualPick> manual_pick = std::make_shared<PendingManualPick>();
};

}  // namespace ravlek::bridge::ui
