/*
 * Turns PKCS#11 return values and Pkcs11Error records into text. display builds a readable
 * sentence and debug a structured form with quoted fields; both pick the fields that belong to the
 * error's kind and take the name of a return value from ckr_name. That lookup runs over a fixed
 * table and falls back to hex, so an unlisted value still gives a usable text.
 */
#include "ravlek/core/pkcs11/pkcs11_error.hpp"

#include <p11-kit/pkcs11.h>

#include <cstdio>

#include "ravlek/core/base/encoding.hpp"

namespace ravlek::core {
namespace {

// One row of the lookup table. The name points to a string literal, so it stays valid for the
// whole run and needs no owner.
struct RvName {
  CK_RV rv;
  const char* name;
};

// The return values a middleware module gives in practice; others show as hex.
constexpr RvName kNames[] = {
    {CKR_OK, "CKR_OK"},
    {CKR_CANCEL, "CKR_CANCEL"},
    {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
    {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
    {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
    {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
    {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
    {CKR_NO_EVENT, "CKR_NO_EVENT"},
    {CKR_NEED_TO_CREATE_THREADS, "CKR_NEED_TO_CREATE_THREADS"},
    {CKR_CANT_LOCK, "CKR_CANT_LOCK"},
    {CKR_ATTRIBUTE_READ_ONLY, "CKR_ATTRIBUTE_READ_ONLY"},
    {CKR_ATTRIBUTE_SENSITIVE, "CKR_ATTRIBUTE_SENSITIVE"},
    {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {CKR_ATTRIBUTE_VALUE_INVALID, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {CKR_DATA_INVALID, "CKR_DATA_INVALID"},
    {CKR_DATA_LEN_RANGE, "CKR_DATA_LEN_RANGE"},
    {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
    {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY"},
    {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
    {CKR_FUNCTION_CANCELED, "CKR_FUNCTION_CANCELED"},
    {CKR_FUNCTION_NOT_PARALLEL, "CKR_FUNCTION_NOT_PARALLEL"},
    {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
    {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
    {CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT"},
    {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
    {CKR_MECHANISM_PARAM_INVALID, "CKR_MECHANISM_PARAM_INVALID"},
    {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"},
    {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE"},
    {CKR_OPERATION_NOT_INITIALIZED, "CKR_OPERATION_NOT_INITIALIZED"},
    {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
    {CKR_PIN_INVALID, "CKR_PIN_INVALID"},
    {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE"},
    {CKR_PIN_EXPIRED, "CKR_PIN_EXPIRED"},
    {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
    {CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED"},
    {CKR_SESSION_COUNT, "CKR_SESSION_COUNT"},
    {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
    {CKR_SESSION_PARALLEL_NOT_SUPPORTED, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
    {CKR_SESSION_READ_ONLY, "CKR_SESSION_READ_ONLY"},
    {CKR_SESSION_EXISTS, "CKR_SESSION_EXISTS"},
    {CKR_SIGNATURE_INVALID, "CKR_SIGNATURE_INVALID"},
    {CKR_SIGNATURE_LEN_RANGE, "CKR_SIGNATURE_LEN_RANGE"},
    {CKR_TEMPLATE_INCOMPLETE, "CKR_TEMPLATE_INCOMPLETE"},
    {CKR_TEMPLATE_INCONSISTENT, "CKR_TEMPLATE_INCONSISTENT"},
    {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
    {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED"},
    {CKR_TOKEN_WRITE_PROTECTED, "CKR_TOKEN_WRITE_PROTECTED"},
    {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN"},
    {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
    {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED"},
    {CKR_USER_TYPE_INVALID, "CKR_USER_TYPE_INVALID"},
    {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL"},
    {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {CKR_MUTEX_BAD, "CKR_MUTEX_BAD"},
    {CKR_MUTEX_NOT_LOCKED, "CKR_MUTEX_NOT_LOCKED"},
};

// Shared by ckr_name and display, so a number looks the same in both.
std::string hex(std::uint64_t v) { return "0x" + hex_number(v); }

// Escapes the quote and the backslash so that the end of a field stays recognisable: a"b becomes
// "a\"b". Other characters, line breaks included, pass through unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Scans the table from the top and returns the first match. A value without a row, such as a
// vendor-defined one, becomes CKR_0x followed by its hex digits, so different unknown values
// remain distinguishable.
std::string ckr_name(std::uint64_t rv) {
  for (const auto& n : kNames)
    if (n.rv == rv) return n.name;
  return "CKR_" + hex(rv);
}

// Only the fields named in a branch are read, so whoever creates an error of that kind must fill
// them: function and rv for Call, function and message for BadReply.
std::string display(const Pkcs11Error& e) {
  switch (e.kind) {
    case Pkcs11ErrorKind::LibraryLoad: return "library load failed: " + e.message;
    case Pkcs11ErrorKind::MissingSymbol:
      // The loader's text is optional; without it the colon is left out too.
      return "symbol " + e.function + " not found" + (e.message.empty() ? "" : ": " + e.message);
    // The number follows the name even when the name is known, so a log line can be searched by
    // either. An unlisted value therefore shows its hex twice.
    case Pkcs11ErrorKind::Call: return e.function + " failed: " + ckr_name(e.rv) + " (" + hex(e.rv) + ")";
    case Pkcs11ErrorKind::NullFunction: return e.function + " is missing from the module's function list";
    case Pkcs11ErrorKind::BadReply: return e.function + " gave an unusable reply: " + e.message;
  }
  // Reached only if kind holds none of the listed values. Because the switch has no default,
  // compilers can warn when a new kind is added without a branch.
  return "PKCS#11 error";
}

// Gives less detail than display in two places: MissingSymbol leaves out the loader's message, and
// Call shows the name of the return value without the number beside it.
std::string debug(const Pkcs11Error& e) {
  switch (e.kind) {
    case Pkcs11ErrorKind::LibraryLoad: return "LibraryLoad(" + quoted(e.message) + ")";
    case Pkcs11ErrorKind::MissingSymbol: return "MissingSymbol(" + quoted(e.function) + ")";
    case Pkcs11ErrorKind::Call: return "Pkcs11 { function: " + quoted(e.function) + ", rv: " + ckr_name(e.rv) + " }";
    case Pkcs11ErrorKind::NullFunction: return "NullFunction(" + quoted(e.function) + ")";
    case Pkcs11ErrorKind::BadReply:
      return "BadReply { function: " + quoted(e.function) + ", detail: " + quoted(e.message) + " }";
  }
  return "Pkcs11Error";
}

}  // namespace ravlek::core
