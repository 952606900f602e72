/*
 * Opens a PKCS#11 module, obtains its function list, initialises it and finds the slots that hold
 * a token. open_module_file comes first and reports a failure as the step it stopped at, which
 * module_open_error turns into the binding's general error. initialise_null then needs an opened
 * module whose list is set, while slots_with_token works on the bare list. The list pointer
 * travels beside the library handle in OpenedModule, because it points into the module and is
 * usable only while the library stays loaded.
 */
#include "binding.hpp"

#include <algorithm>

#include "ravlek/platform/dynlib.hpp"

namespace ravlek::core::pkcs11 {
namespace {

// p11-kit's pkcs11.h predates version 3.0 of the standard, so the few 3.0
// names we need are declared here; the 3.0 function list begins with the
// 2.40 layout, which is all this program calls.
struct Ck3Interface {
  CK_UTF8CHAR* name;
  void* function_list;
  CK_FLAGS flags;
};
using CkGetInterface = CK_RV (*)(CK_UTF8CHAR*, CK_VERSION*, Ck3Interface**, CK_FLAGS);

}  // namespace

Result<OpenedModule, ModuleOpenError> open_module_file(const std::string& path, ModuleInterface which) {
  std::string err;
  OpenedModule module;
  {
    platform::ScopedErrorMode quiet;
    module.library = platform::DynamicLibrary::open(path, &err);
  }
  if (!module.library) return fail(ModuleOpenError{ModuleOpenStep::Load, err, CKR_OK});

  if (which == ModuleInterface::PreferVersion3) {
    std::string ignored;
    if (void* gi = module.library.symbol("C_GetInterface", &ignored)) {
      auto get_interface = reinterpret_cast<CkGetInterface>(gi);
      Ck3Interface* iface = nullptr;
      CK_UTF8CHAR name[] = "PKCS 11";
      // A null version asks for the module's default interface, which may still be a 2.x one, so
      // the major number is checked before the list is taken. Any miss here falls through to
      // C_GetFunctionList.
      if (get_interface(name, nullptr, &iface, 0) == CKR_OK && iface && iface->function_list) {
        auto* list = static_cast<CK_FUNCTION_LIST*>(iface->function_list);
        if (list->version.major >= 3) {
          module.functions = list;
          return module;
        }
      }
    }
  }

  void* sym = module.library.symbol("C_GetFunctionList", &err);
  if (!sym) return fail(ModuleOpenError{ModuleOpenStep::FindFunctionList, err, CKR_OK});
  const CK_RV rv = reinterpret_cast<CK_C_GetFunctionList>(sym)(&module.functions);
  if (rv != CKR_OK) return fail(ModuleOpenError{ModuleOpenStep::GetFunctionList, {}, rv});
  if (!module.functions) return fail(ModuleOpenError{ModuleOpenStep::NullList, {}, CKR_OK});
  return module;
}

Pkcs11Error module_open_error(const ModuleOpenError& e) {
  switch (e.step) {
    case ModuleOpenStep::Load: return Pkcs11Error{Pkcs11ErrorKind::LibraryLoad, "dlopen", 0, e.loader_text};
    case ModuleOpenStep::FindFunctionList:
      return Pkcs11Error{Pkcs11ErrorKind::MissingSymbol, "C_GetFunctionList", 0, e.loader_text};
    case ModuleOpenStep::GetFunctionList: return call_error("C_GetFunctionList", e.rv);
    case ModuleOpenStep::NullList: return bad_reply("C_GetFunctionList", "null function list");
  }
  return bad_reply("C_GetFunctionList", "unknown failure");
}

CK_RV initialise_null(OpenedModule& module) {
  const CK_RV rv = module.functions->C_Initialize(nullptr);
  if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) module.library.keep_loaded();
  return rv;
}

Result<std::vector<CK_SLOT_ID>, Pkcs11Error> slots_with_token(CK_FUNCTION_LIST* f) {
  // The token count can grow between the two calls, so the pair is repeated, at most 16 times so
  // that a module which keeps answering "too small" cannot hold us here forever.
  for (int attempt = 0; attempt < 16; ++attempt) {
    CK_ULONG count = 0;
    if (auto r = call("C_GetSlotList", f->C_GetSlotList, CK_TRUE, nullptr, &count); !r) return fail(r.error());
    std::vector<CK_SLOT_ID> slots(count);
    if (count == 0) return slots;
    auto rv = call_accepting({CKR_BUFFER_TOO_SMALL}, "C_GetSlotList", f->C_GetSlotList, CK_TRUE, slots.data(), &count);
    if (!rv) return fail(rv.error());
    if (*rv == CKR_BUFFER_TOO_SMALL) continue;
    // The second call may report fewer slots than the first: 3 and then 2 leaves two entries. The
    // minimum keeps a larger count from adding zero slots that the module never wrote.
    slots.resize(std::min<std::size_t>(slots.size(), count));
    return slots;
  }
  return fail(call_error("C_GetSlotList", CKR_BUFFER_TOO_SMALL));
}

}  // namespace ravlek::core::pkcs11
