#pragma once
// One call of a PKCS#11 module function: a missing entry in the function
// list and a failing return value both become the binding's Pkcs11Error,
// named after the function, so no bare CK_RV has to travel further.
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <initializer_list>
#include <string>

#include "ravlek/core/pkcs11/pkcs11_error.hpp"
#include "ravlek/result.hpp"

namespace ravlek::core::pkcs11 {

inline Pkcs11Error call_error(const char* function, CK_RV rv) {
  return Pkcs11Error{Pkcs11ErrorKind::Call, function, rv, {}};
}
inline Pkcs11Error null_function(const char* function) {
  return Pkcs11Error{Pkcs11ErrorKind::NullFunction, function, 0, {}};
}
inline Pkcs11Error bad_reply(const char* function, std::string detail) {
  return Pkcs11Error{Pkcs11ErrorKind::BadReply, function, 0, std::move(detail)};
}

// Calls fn(args...). CKR_OK and the values in `accepted` are handed back;
// any other value is a Call error, a null fn a NullFunction error.
template <class Fn, class... Args>
Result<CK_RV, Pkcs11Error> call_accepting(std::initializer_list<CK_RV> accepted, const char* function, Fn fn,
                                          Args... args) {
  if (fn == nullptr) return fail(null_function(function));
  const CK_RV rv = fn(args...);
  if (rv != CKR_OK && std::find(accepted.begin(), accepted.end(), rv) == accepted.end())
    return fail(call_error(function, rv));
  return rv;
}

// Calls fn(args...); anything but CKR_OK is an error.
template <class Fn, class... Args>
Result<void, Pkcs11Error> call(const char* function, Fn fn, Args... args) {
  auto rv = call_accepting({}, function, fn, args...);
  if (!rv) return fail(std::move(rv).error());
  return ok;
}

}  // namespace ravlek::core::pkcs11
