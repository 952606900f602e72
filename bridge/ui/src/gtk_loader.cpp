#include "ravlek/bridge/ui/gtk_shell.hpp"
#include "ravlek/platform/dynlib.hpp"

namespace ravlek::bridge::ui {

namespace {
constexpr const char* kLibraryName = "libravlek-shell-gtk.so";
}

std::string page_url(const ShellConfig& config, std::string_view page) {
  return config.scheme + "://" + config.host + "/" + std::string(page);
}

Result<std::unique_ptr<Shell>, ShellError> load_gtk_shell(ShellConfig config) {
  std::string errors;
  // Beside the executable when installed; ../lib in the build tree.
  void* library = platform::open_own_library(kLibraryName, &errors);
  if (!library) return fail(ShellError{ShellErrorKind::LibraryLoad, "cannot load the window library: " + errors});
  // The library stays loaded for the life of the process: GTK cannot be unloaded.
  std::string error;
  auto abi = reinterpret_cast<int (*)()>(platform::dynlib_symbol(library, "ravlek_shell_gtk_abi", &error));
  auto create = reinterpret_cast<Shell* (*)(ShellConfig*, ShellError*)>(
      platform::dynlib_symbol(library, "ravlek_shell_gtk_create", &error));
  if (!abi || !create) return fail(ShellError{ShellErrorKind::LibraryLoad, "window library incomplete: " + error});
  if (abi() != kGtkShellAbi)
    return fail(ShellError{ShellErrorKind::LibraryLoad, "window library of another build"});
  ShellError failure;
  Shell* shell = create(&config, &failure);
  if (!shell) return fail(std::move(failure));
  return std::unique_ptr<Shell>(shell);
}

}  // namespace ravlek::bridge::ui
