#include "ravlek/bridge/entry/desktop_library.hpp"

#include <string>

#include "ravlek/bridge/entry/fatal_log.hpp"
#include "ravlek/platform/dynlib.hpp"

namespace ravlek::bridge {

namespace {
constexpr const char* kLibraryName = "libravlek-desktop.so";

// The desktop role's start has not run yet, so its fatal hook is installed
// here first: a helper without its library is a failed build of the
// application, recorded in fatal.log like any other.
[[noreturn]] void refuse(const std::string& text) {
  install_fatal_panic_hook();
  panic_build_failed(text);
}
}  // namespace

int run_desktop_library(int argc, char** argv) {
  std::string error;
  // The library stays loaded until the process ends (it holds GTK).
  void* library = platform::open_own_library(kLibraryName, &error);
  if (!library) refuse("cannot load the desktop library: " + error);
  auto abi = reinterpret_cast<int (*)()>(platform::dynlib_symbol(library, "ravlek_desktop_abi", &error));
  auto entry =
      reinterpret_cast<int (*)(int, char**)>(platform::dynlib_symbol(library, "ravlek_desktop_main", &error));
  if (!abi || !entry) refuse("desktop library incomplete: " + error);
  if (abi() != kDesktopLibraryAbi) refuse("desktop library of another build");
  return entry(argc, argv);
}

}  // namespace ravlek::bridge
