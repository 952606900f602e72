#pragma once
// The border between the pkcs11-worker and the pages: worker error to
// handler error, and handler error to audit code. The wire codes are in
// messages.hpp (error_code_as_str); all three tables are tested together.
#include <string>
#include <string_view>

#include "ravlek/bridge/server/messages.hpp"
#include "ravlek/core/worker/worker_error.hpp"

namespace ravlek::bridge {

// Every one of the 24 worker errors maps to one handler error; a HelperError
// carries the worker error's display text (fixed texts for WorkerDead and
// ModuleArch).
HandlerError map_worker_error(const core::WorkerError& error);

// The audit result code of a variant: the wire code, except "TOKEN_CHANGED"
// at index 3.
std::string_view handler_error_audit_code(HandlerErrorKind kind);

// "CERT_NOT_NES" for BadRequest("CERT_NOT_NES"), else the variant's audit
// code. Used by the sign records.
std::string audit_code_for(const HandlerError& error);

// The fixed page-side text of a module-architecture failure.
extern const std::string_view MODULE_ARCH_HELPER_TEXT;

}  // namespace ravlek::bridge
