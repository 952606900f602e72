#pragma once
// The error of every token operation: loading a module, listing
// certificates, the child modes, the pkcs11-worker's requests and the
// sign-worker client. The child modes print its display text on standard
// error, the worker replies with it, and the signing service maps it to its
// wire codes, so the variant order, the payloads and the texts are fixed.
#include <cstdint>
#include <string>
#include <string_view>

#include "ravlek/core/middleware/module_file.hpp"
#include "ravlek/core/pkcs11/pkcs11_error.hpp"

namespace ravlek::core {

// Why the sign-worker program failed; values 1 to 17. Display and debug
// text are both the name.
enum class SignWorkerFailure : std::uint8_t {
  Protocol = 1,
  ModuleRejected = 2,
  DlOpen = 3,
  Pkcs11 = 4,
  TokenChanged = 5,
  PinIncorrect = 6,
  PinLocked = 7,
  PinExpired = 8,
  PinInvalid = 9,
  FinalTryNotConfirmed = 10,
  KeyResolution = 11,
  UnsupportedKey = 12,
  DigestMismatch = 13,
  PerSignatureAuthRequired = 14,
  ContextLoginFailed = 15,
  TokenRemoved = 16,
  FlagsUnreadable = 17,
};

// "PinIncorrect"; a value outside 1..17 shows as its number.
std::string display(SignWorkerFailure f);

// The 24 variants, in their fixed order.
enum class WorkerErrorKind : std::uint8_t {
  ModuleLoadFailed = 0,        // path + source
  NoTokenPresent = 1,
  Session = 2,                 // source
  CertNotFound = 3,            // text
  PrivateKeyNotFound = 4,      // text
  KeyResolutionFailed = 5,     // text
  UnsupportedKeyType = 6,      // text
  DigestLengthMismatch = 7,    // text
  DerParse = 8,                // text
  LoginFailed = 9,
  TokenChanged = 10,
  TokenInfoUnreadable = 11,
  WorkerProtocolMismatch = 12,
  PinRequired = 13,
  WorkerDead = 14,
  NoUsableMiddleware = 15,
  ModuleArch = 16,             // arch
  NoTokenPresentArch = 17,     // arch
  PinLocked = 18,
  PinExpired = 19,
  FinalTryNotConfirmed = 20,
  PerSignatureAuthRequired = 21,
  SignWorker = 22,             // sign_code + rv
  SignWorkerLost = 23,         // text
};

inline constexpr std::size_t WORKER_ERROR_VARIANTS = 24;

// The variant name ("DerParse").
std::string_view worker_error_name(WorkerErrorKind kind);

// One worker error. Only the fields of the kind's payload are meaningful;
// build values with the named constructors below.
struct WorkerError {
  WorkerErrorKind kind = WorkerErrorKind::DerParse;
  std::string text;        // text variants; the module path of ModuleLoadFailed
  Pkcs11Error source;      // ModuleLoadFailed, Session
  ModuleArchError arch = ModuleArchError::UnsupportedModule;  // ModuleArch, NoTokenPresentArch
  SignWorkerFailure sign_code = SignWorkerFailure::Protocol;  // SignWorker
  std::uint64_t rv = 0;    // SignWorker

  // A variant without payload (NoTokenPresent, LoginFailed, WorkerDead, ...).
  static WorkerError unit(WorkerErrorKind k) { return WorkerError{k, {}, {}, {}, {}, 0}; }
  // A variant with a text payload (CertNotFound .. DerParse, SignWorkerLost).
  static WorkerError with_text(WorkerErrorKind k, std::string t) {
    return WorkerError{k, std::move(t), {}, {}, {}, 0};
  }
  static WorkerError der_parse(std::string t) { return with_text(WorkerErrorKind::DerParse, std::move(t)); }
  static WorkerError module_load_failed(std::string path, Pkcs11Error source) {
    return WorkerError{WorkerErrorKind::ModuleLoadFailed, std::move(path), std::move(source), {}, {}, 0};
  }
  static WorkerError session(Pkcs11Error source) {
    return WorkerError{WorkerErrorKind::Session, {}, std::move(source), {}, {}, 0};
  }
  static WorkerError module_arch(ModuleArchError a) {
    return WorkerError{WorkerErrorKind::ModuleArch, {}, {}, a, {}, 0};
  }
  static WorkerError no_token_present_arch(ModuleArchError a) {
    return WorkerError{WorkerErrorKind::NoTokenPresentArch, {}, {}, a, {}, 0};
  }
  static WorkerError sign_worker(SignWorkerFailure code, std::uint64_t rv) {
    return WorkerError{WorkerErrorKind::SignWorker, {}, {}, {}, code, rv};
  }

  bool is(WorkerErrorKind k) const { return kind == k; }
};

// Equality over the kind and the fields of its payload only.
bool operator==(const WorkerError& a, const WorkerError& b);

// English display text: "DER parse error: abc", "PKCS#11 worker thread
// unavailable", "sign-worker error PinIncorrect (rv 0xa0)", ...
std::string display(const WorkerError& e);
// The same text under the name the signing service and the system check use.
inline std::string worker_error_text(const WorkerError& e) { return display(e); }
// Structural debug form for log lines: LoginFailed, DerParse("abc"),
// ModuleLoadFailed { path: "...", source: ... }, ModuleArch(NoCommonArch),
// SignWorker { code: PinIncorrect, rv: 160 }.
std::string debug(const WorkerError& e);

// A text in its quoted debug form: inside double quotes, with backslash,
// double quote and control characters escaped by a backslash. Used for
// module paths in log and error texts.
std::string debug_quoted(std::string_view text);

}  // namespace ravlek::core
