#pragma once
// Our PKCS#11 binding: opens a module file and reaches its function list;
// every call's failure becomes a Pkcs11Error naming the function and its
// return value, so no bare CK_RV leaves the pkcs11 folder.
#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

#include "ravlek/core/pkcs11/call.hpp"
#include "ravlek/core/pkcs11/pkcs11_error.hpp"
#include "ravlek/platform/dynlib.hpp"
#include "ravlek/result.hpp"

namespace ravlek::core::pkcs11 {

// Which function list a module is asked for.
enum class ModuleInterface {
  FunctionList,    // C_GetFunctionList only
  PreferVersion3,  // the version 3 interface through C_GetInterface when offered, else C_GetFunctionList
};

struct OpenedModule {
  platform::DynamicLibrary library;  // released with the handle unless kept
  CK_FUNCTION_LIST* functions = nullptr;
};

// The step at which opening a module file failed; each caller words it.
enum class ModuleOpenStep {
  Load,             // dlopen; loader_text holds the loader's text
  FindFunctionList, // no C_GetFunctionList symbol; loader_text holds the loader's text
  GetFunctionList,  // C_GetFunctionList returned rv
  NullList,         // C_GetFunctionList succeeded with a null list
};
struct ModuleOpenError {
  ModuleOpenStep step = ModuleOpenStep::Load;
  std::string loader_text;
  CK_RV rv = CKR_OK;
};

// Loads the library from exactly this path and obtains its function list.
// The library is released again when this fails.
Result<OpenedModule, ModuleOpenError> open_module_file(const std::string& path, ModuleInterface which);

// The binding's error for a failed open: LibraryLoad, MissingSymbol, or the
// call's error.
Pkcs11Error module_open_error(const ModuleOpenError& e);

// C_Initialize(NULL_PTR) through the list (whose entry the caller checked).
// CKR_OK and CKR_CRYPTOKI_ALREADY_INITIALIZED leave the module initialised,
// and its library is then kept loaded for good.
CK_RV initialise_null(OpenedModule& module);

// Slots with a token present, fetched again while the module answers
// CKR_BUFFER_TOO_SMALL.
Result<std::vector<CK_SLOT_ID>, Pkcs11Error> slots_with_token(CK_FUNCTION_LIST* f);

}  // namespace ravlek::core::pkcs11
