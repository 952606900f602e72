#pragma once
// The error of our PKCS#11 binding: which step failed (a library load, a
// symbol look-up, or a module function) and the return value it gave. It is
// the "source" carried by the worker errors ModuleLoadFailed and Session.
#include <cstdint>
#include <string>

namespace ravlek::core {

enum class Pkcs11ErrorKind {
  LibraryLoad,   // dlopen failed; message holds the loader's text
  MissingSymbol, // dlsym failed or returned null; function names the symbol
  Call,          // a module function returned rv
  NullFunction,  // the function list has no entry for function
  BadReply,      // the module answered something the binding cannot accept
};

struct Pkcs11Error {
  Pkcs11ErrorKind kind = Pkcs11ErrorKind::Call;
  std::string function;  // "C_GetSlotList", "C_GetFunctionList", ...
  std::uint64_t rv = 0;  // Call only
  std::string message;   // LibraryLoad / BadReply detail
};

// "C_GetSlotList failed: CKR_DEVICE_ERROR (0x30)", "dlopen failed: ..." and so on.
std::string display(const Pkcs11Error& e);
// Structural form for log lines: Pkcs11Error { kind: Call, function: "C_GetSlotList", rv: CKR_DEVICE_ERROR }.
std::string debug(const Pkcs11Error& e);
// "CKR_PIN_INCORRECT" for a known value, else "CKR_0x<hex>".
std::string ckr_name(std::uint64_t rv);

}  // namespace ravlek::core
