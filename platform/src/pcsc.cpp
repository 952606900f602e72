#include "ravlek/platform/pcsc.hpp"

#include <dlfcn.h>

namespace ravlek::platform::pcsc {

namespace {

struct Library {
  decltype(&SCardEstablishContext) establish = nullptr;
  decltype(&SCardListReaders) list = nullptr;
  decltype(&SCardGetStatusChange) status = nullptr;
  decltype(&SCardReleaseContext) release = nullptr;
};

// Found by its soname in the system's folders, as the loader would find a
// linked library; it stays loaded until the process ends.
const Library& library() {
  static const Library lib = [] {
    Library l;
    void* h = dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!h) return l;
    l.establish = reinterpret_cast<decltype(l.establish)>(dlsym(h, "SCardEstablishContext"));
    l.list = reinterpret_cast<decltype(l.list)>(dlsym(h, "SCardListReaders"));
    l.status = reinterpret_cast<decltype(l.status)>(dlsym(h, "SCardGetStatusChange"));
    l.release = reinterpret_cast<decltype(l.release)>(dlsym(h, "SCardReleaseContext"));
    if (!l.establish || !l.list || !l.status || !l.release) l = Library{};
    return l;
  }();
  return lib;
}

}  // namespace

LONG establish_context(DWORD scope, SCARDCONTEXT* context) {
  const Library& l = library();
  return l.establish ? l.establish(scope, nullptr, nullptr, context) : SCARD_E_NO_SERVICE;
}

LONG list_readers(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length) {
  const Library& l = library();
  return l.list ? l.list(context, groups, readers, length) : SCARD_E_NO_SERVICE;
}

LONG get_status_change(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states, DWORD count) {
  const Library& l = library();
  return l.status ? l.status(context, timeout, states, count) : SCARD_E_NO_SERVICE;
}

LONG release_context(SCARDCONTEXT context) {
  const Library& l = library();
  return l.release ? l.release(context) : SCARD_E_NO_SERVICE;
}

}  // namespace ravlek::platform::pcsc
