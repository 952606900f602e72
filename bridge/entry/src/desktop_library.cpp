#include "ravlek/bridge/entry/desktop_library.hpp"

#include <cstdio>
#include <string>
#include <string_view>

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
  // The window host writes no log file of its own: its parent sees it end.
  const bool window_host = argc > 1 && std::string_view(argv[1]) == kWindowHostArgument;
  auto failed = [window_host](const std::string& text) {
    if (!window_host) refuse(text);
    std::fprintf(stderr, "ravlek-qes-helper window host: %s\n", text.c_str());
    return 1;
  };
  std::string error;
  // The library stays loaded until the process ends (it holds GTK).
  platform::DynamicLibrary library = platform::open_own_library(kLibraryName, &error);
  if (!library) return failed("cannot load the desktop library: " + error);
  library.keep_loaded();
  auto abi = reinterpret_cast<int (*)()>(library.symbol("ravlek_desktop_abi", &error));
  auto entry = reinterpret_cast<int (*)(int, char**)>(
      library.symbol(window_host ? "ravlek_window_host_main" : "ravlek_desktop_main", &error));
  if (!abi || !entry) return failed("desktop library incomplete: " + error);
  if (abi() != kDesktopLibraryAbi) return failed("desktop library of another build");
  return entry(argc, argv);
}

}  // namespace ravlek::bridge
