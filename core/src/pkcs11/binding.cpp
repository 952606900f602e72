#include "binding.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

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

std::string hex8(CK_RV rv) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(rv));
  return buf;
}

std::string hex_plain(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

Result<OpenedModule, Pkcs11Error> open_module(const std::string& path) {
  std::string err;
  void* lib = nullptr;
  {
    platform::ScopedErrorMode quiet;
    lib = platform::dynlib_open(path, &err);
  }
  if (!lib) return fail(Pkcs11Error{Pkcs11ErrorKind::LibraryLoad, "dlopen", 0, err});

  std::string ignored;
  if (void* gi = platform::dynlib_symbol(lib, "C_GetInterface", &ignored)) {
    auto get_interface = reinterpret_cast<CkGetInterface>(gi);
    Ck3Interface* iface = nullptr;
    CK_UTF8CHAR name[] = "PKCS 11";
    if (get_interface(name, nullptr, &iface, 0) == CKR_OK && iface && iface->function_list) {
      auto* list = static_cast<CK_FUNCTION_LIST*>(iface->function_list);
      if (list->version.major >= 3) return OpenedModule{lib, list};
    }
  }

  void* sym = platform::dynlib_symbol(lib, "C_GetFunctionList", &err);
  if (!sym) {
    platform::dynlib_close(lib);
    return fail(Pkcs11Error{Pkcs11ErrorKind::MissingSymbol, "C_GetFunctionList", 0, err});
  }
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(sym);
  CK_FUNCTION_LIST* list = nullptr;
  const CK_RV rv = get_list(&list);
  if (rv != CKR_OK) {
    platform::dynlib_close(lib);
    return fail(call_error("C_GetFunctionList", rv));
  }
  if (!list) {
    platform::dynlib_close(lib);
    return fail(bad_reply("C_GetFunctionList", "null function list"));
  }
  return OpenedModule{lib, list};
}

Result<std::vector<CK_SLOT_ID>, Pkcs11Error> slots_with_token(CK_FUNCTION_LIST* f) {
  if (!f->C_GetSlotList) return fail(null_function("C_GetSlotList"));
  for (int attempt = 0; attempt < 16; ++attempt) {
    CK_ULONG count = 0;
    CK_RV rv = f->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) return fail(call_error("C_GetSlotList", rv));
    std::vector<CK_SLOT_ID> slots(count);
    if (count == 0) return slots;
    rv = f->C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv == CKR_BUFFER_TOO_SMALL) continue;
    if (rv != CKR_OK) return fail(call_error("C_GetSlotList", rv));
    slots.resize(std::min<std::size_t>(slots.size(), count));
    return slots;
  }
  return fail(call_error("C_GetSlotList", CKR_BUFFER_TOO_SMALL));
}

}  // namespace ravlek::core::pkcs11
