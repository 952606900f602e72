/*
 * Turns worker failures into the errors the request handler answers with, and handler errors into
 * the codes written to the audit log. Both steps look up a constant table by the enum's integer
 * value, so the row order of each table has to follow its enum. The steps do not call each other:
 * a caller maps the worker error first and asks for the audit code of the result when it writes a
 * record.
 */
#include "ravlek/bridge/handler/error_mapping.hpp"

#include <array>

namespace ravlek::bridge {

using core::WorkerErrorKind;

// The extern declaration in the header gives this const external linkage; without that include it
// would be local to this source file.
const std::string_view MODULE_ARCH_HELPER_TEXT =
    "Kurulu kart yazılımı bu bilgisayarın işlemci mimarisiyle uyumlu değil. Elektronik sertifika "
    "hizmet sağlayıcınızın (ESHS) bu bilgisayara uygun paketini kurun.";

namespace {

// How one worker error becomes a handler error.
enum class Into {
  // This is value zero, so a row left off the end of WORKER_TO_HANDLER would still compile and
  // read as TokenNotFound.
  TokenNotFound,
  UnsupportedKeyType,
  DigestLengthMismatch,
  PinBlocked,
  TokenChanged,
  HelperDisplay,     // HelperError with the worker error's display text
  HelperDead,        // HelperError("pkcs11-worker dead")
  HelperArch,        // HelperError(MODULE_ARCH_HELPER_TEXT)
  BadRequestPin,     // BadRequest("PIN_REQUIRED")
};

// Indexed by WorkerErrorKind; one row per variant, in variant order.
constexpr std::array<Into, core::WORKER_ERROR_VARIANTS> WORKER_TO_HANDLER{
    Into::TokenNotFound,         // ModuleLoadFailed
    Into::TokenNotFound,         // NoTokenPresent
    Into::HelperDisplay,         // Session
    Into::HelperDisplay,         // CertNotFound
    Into::HelperDisplay,         // PrivateKeyNotFound
    Into::HelperDisplay,         // KeyResolutionFailed
    Into::UnsupportedKeyType,    // UnsupportedKeyType
    Into::DigestLengthMismatch,  // DigestLengthMismatch
    Into::HelperDisplay,         // DerParse
    Into::PinBlocked,            // LoginFailed
    Into::TokenChanged,          // TokenChanged
    Into::HelperDisplay,         // TokenInfoUnreadable
    Into::HelperDisplay,         // WorkerProtocolMismatch
    Into::BadRequestPin,         // PinRequired
    Into::HelperDead,            // WorkerDead
    Into::HelperDisplay,         // NoUsableMiddleware
    Into::HelperArch,            // ModuleArch
    Into::TokenNotFound,         // NoTokenPresentArch
    Into::HelperDisplay,         // PinLocked
    Into::HelperDisplay,         // PinExpired
    Into::HelperDisplay,         // FinalTryNotConfirmed
    Into::HelperDisplay,         // PerSignatureAuthRequired
    Into::HelperDisplay,         // SignWorker
    Into::HelperDisplay,         // SignWorkerLost
};

// In HandlerErrorKind order. A forgotten entry still compiles: later codes move up one place and
// the last kind gets an empty code.
constexpr std::array<std::string_view, HANDLER_ERROR_VARIANTS> AUDIT_CODES{
    "USER_CANCELLED", "PIN_BLOCKED", "TOKEN_NOT_FOUND", "TOKEN_CHANGED",
    "HELPER_ERROR",   "BAD_REQUEST", "WRONG_PIN",       "BUSY",
    "UNSUPPORTED_KEY_TYPE", "DIGEST_LENGTH_MISMATCH", "NO_MATCHING_SIGNER_CERT", "CERT_SWITCH"};

}  // namespace

// The kind picks a row and the row picks the error: LoginFailed is row 9, which gives PinBlocked
// whether or not the token is really locked. The PIN flows therefore have failure_after_pin, which
// answers a refused login from the token's flags.
HandlerError map_worker_error(const core::WorkerError& error) {
  const auto index = static_cast<std::size_t>(error.kind);
  // A kind outside the table still yields an error with a text instead of a read past the array.
  if (index >= WORKER_TO_HANDLER.size()) return HandlerError::helper_error(core::display(error));
  switch (WORKER_TO_HANDLER[index]) {
    case Into::TokenNotFound: return HandlerError::unit(HandlerErrorKind::TokenNotFound);
    case Into::UnsupportedKeyType: return HandlerError::unit(HandlerErrorKind::UnsupportedKeyType);
    case Into::DigestLengthMismatch: return HandlerError::unit(HandlerErrorKind::DigestLengthMismatch);
    case Into::PinBlocked: return HandlerError::unit(HandlerErrorKind::PinBlocked);
    case Into::TokenChanged: return HandlerError::unit(HandlerErrorKind::TokenChanged);
    case Into::HelperDisplay: return HandlerError::helper_error(core::worker_error_text(error));
    case Into::HelperDead: return HandlerError::helper_error("pkcs11-worker dead");
    case Into::HelperArch: return HandlerError::helper_error(std::string(MODULE_ARCH_HELPER_TEXT));
    case Into::BadRequestPin: return HandlerError::bad_request("PIN_REQUIRED");
  }
  // Reached only if a row holds a value without a case. The switch has no default, so compilers
  // can warn about a missing one.
  return HandlerError::helper_error(core::display(error));
}

// The index is not checked, so kind must be a declared variant. The view points at a string
// literal and stays valid for the life of the process.
std::string_view handler_error_audit_code(HandlerErrorKind kind) {
  return AUDIT_CODES[static_cast<std::size_t>(kind)];
}

// Only this exact message gets its own code; BadRequest("PIN_REQUIRED") is recorded as plain
// "BAD_REQUEST".
std::string audit_code_for(const HandlerError& error) {
  if (error.kind == HandlerErrorKind::BadRequest && error.message == "CERT_NOT_NES") return "CERT_NOT_NES";
  return std::string(handler_error_audit_code(error.kind));
}

}  // namespace ravlek::bridge
