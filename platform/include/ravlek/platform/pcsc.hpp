#pragma once
// pcsc-lite, opened on first use. Only the PC/SC status child talks to the
// smart-card service, and the other roles of this same executable never map
// the library. Each call has pcsc-lite's contract; when the library cannot
// be opened, every call answers SCARD_E_NO_SERVICE, as a machine without the
// service would.
#include <PCSC/winscard.h>

namespace ravlek::platform::pcsc {

LONG establish_context(DWORD scope, SCARDCONTEXT* context);
LONG list_readers(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length);
LONG get_status_change(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE* states, DWORD count);
LONG release_context(SCARDCONTEXT context);

}  // namespace ravlek::platform::pcsc
