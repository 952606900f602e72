/*
 * Forwards four PC/SC calls to function pointers looked up at run time. The first call of any
 * wrapper makes library() load the shared object and fill the table; later calls reuse it. A
 * wrapper whose pointer is null answers with the no-service code itself.
 */
#include "ravlek/platform/pcsc.hpp"

#include <string>

#include "ravlek/platform/dynlib.hpp"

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
  // A static local is initialised once, even with several threads calling. A failed load is
  // remembered as well, so it is not tried again in this process.
  static const Library lib = [] {
    Library l;
    std::string ignored;
    DynamicLibrary h = DynamicLibrary::open("libpcsclite.so.1", &ignored);
    if (!h) return l;
    // Needed because `h` is destroyed when this lambda returns, while the pointers taken from it
    // live on in the table.
    h.keep_loaded();
    l.establish = reinterpret_cast<decltype(l.establish)>(h.symbol("SCardEstablishContext", &ignored));
    l.list = reinterpret_cast<decltype(l.list)>(h.symbol("SCardListReaders", &ignored));
    l.status = reinterpret_cast<decltype(l.status)>(h.symbol("SCardGetStatusChange", &ignored));
    l.release = reinterpret_cast<decltype(l.release)>(h.symbol("SCardReleaseContext", &ignored));
    // All or nothing: one missing symbol empties the table, so a context can never be established
    // without a way to release it.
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
