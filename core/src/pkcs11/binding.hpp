#pragma once
// Our PKCS#11 binding: opens a module file and reaches its function list;
// every call's failure becomes a Pkcs11Error naming the function and its
// return value, so no bare CK_RV leaves the pkcs11 folder.
#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

#include "ravlek/core/pkcs11/pkcs11_error.hpp"
#include "ravlek/result.hpp"

namespace ravlek::core::pkcs11 {

struct OpenedModule {
  void* library = nullptr;
  CK_FUNCTION_LIST* functions = nullptr;
};

inline Pkcs11Error call_error(const char* function, CK_RV rv) {
  return Pkcs11Error{Pkcs11ErrorKind::Call, function, rv, {}};
}
inline Pkcs11Error null_function(const char* function) {
  return Pkcs11Error{Pkcs11ErrorKind::NullFunction, function, 0, {}};
}
inline Pkcs11Error bad_reply(const char* function, std::string detail) {
  return Pkcs11Error{Pkcs11ErrorKind::BadReply, function, 0, std::move(detail)};
}

// Loads the library from exactly this path and obtains its function list:
// the version 3 interface through C_GetInterface when offered, else
// C_GetFunctionList. The library is released again when this fails.
Result<OpenedModule, Pkcs11Error> open_module(const std::string& path);

// Slots with a token present, fetched again while the module answers
// CKR_BUFFER_TOO_SMALL.
Result<std::vector<CK_SLOT_ID>, Pkcs11Error> slots_with_token(CK_FUNCTION_LIST* f);

// "00000005": a return value as eight (or more) lowercase hex digits.
std::string hex8(CK_RV rv);
// "5": lowercase hex without leading zeros.
std::string hex_plain(std::uint64_t v);

}  // namespace ravlek::core::pkcs11
