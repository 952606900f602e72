// The entry points of libravlek-desktop.so, which the process entry opens
// after the child-mode switch. Every other symbol of the library stays
// hidden, so its copies of the core never bind to the executable's.
#include "ravlek/bridge/desktop/app.hpp"
#include "ravlek/bridge/entry/desktop_library.hpp"

extern "C" __attribute__((visibility("default"))) int ravlek_desktop_abi() {
  return ravlek::bridge::kDesktopLibraryAbi;
}

extern "C" __attribute__((visibility("default"))) int ravlek_desktop_main(int argc, char** argv) {
  return ravlek::bridge::desktop::run_desktop_role(argc, argv);
}

extern "C" __attribute__((visibility("default"))) int ravlek_window_host_main(int argc, char** argv) {
  return ravlek::bridge::desktop::run_window_host_role(argc, argv);
}
