/*
 * Loads the window libraries at run time and calls into them through functions looked up by name.
 * Both shells are created through load_shell, while run_window_host opens the WebKit library
 * itself and runs a host function from it. Each path first checks that the library belongs to this
 * build, before other entry points are used.
 */
#include "ravlek/bridge/ui/gtk_shell.hpp"
#include "ravlek/platform/dynlib.hpp"

namespace ravlek::bridge::ui {

namespace {

// The named library of this build with its ABI checked, or the reason. It
// stays loaded for the life of the process: GTK cannot be unloaded.
Result<platform::DynamicLibrary, ShellError> open_shell_library(const char* file_name, const char* abi_symbol) {
  std::string errors;
  // Beside the executable when installed; ../lib in the build tree.
  platform::DynamicLibrary library = platform::open_own_library(file_name, &errors);
  if (!library) return fail(ShellError{ShellErrorKind::LibraryLoad, "cannot load the window library: " + errors});
  // Done before anything is looked up, because the library handle is a local that goes away in the
  // callers while the created Shell still runs code from the library.
  library.keep_loaded();
  std::string error;
  auto abi = reinterpret_cast<int (*)()>(library.symbol(abi_symbol, &error));
  if (!abi) return fail(ShellError{ShellErrorKind::LibraryLoad, "window library incomplete: " + error});
  // The versions must be equal, not merely compatible: ShellConfig and ShellError cross the
  // boundary as C++ objects, so both sides must agree on their layout.
  if (abi() != kGtkShellAbi) return fail(ShellError{ShellErrorKind::LibraryLoad, "window library of another build"});
  return library;
}

// Only the name is looked up; the signature F is not checked, so it must match the library's
// definition exactly.
template <class F>
Result<F*, ShellError> entry(const platform::DynamicLibrary& library, const char* name) {
  std::string error;
  auto* fn = reinterpret_cast<F*>(library.symbol(name, &error));
  if (!fn) return fail(ShellError{ShellErrorKind::LibraryLoad, "window library incomplete: " + error});
  return fn;
}

Result<std::unique_ptr<Shell>, ShellError> load_shell(const char* file_name, const char* abi_symbol,
                                                      const char* create_symbol, ShellConfig config) {
  auto library = open_shell_library(file_name, abi_symbol);
  if (!library) return fail(std::move(library.error()));
  auto create = entry<Shell*(ShellConfig*, ShellError*)>(*library, create_symbol);
  if (!create) return fail(std::move(create.error()));
  ShellError failure;
  // The raw pointer passes ownership to the unique_ptr below. On null, the error filled in by the
  // library is handed on.
  Shell* shell = (*create)(&config, &failure);
  if (!shell) return fail(std::move(failure));
  return std::unique_ptr<Shell>(shell);
}

constexpr const char* kGtkLibrary = "libravlek-shell-gtk.so";
constexpr const char* kWebKitLibrary = "libravlek-shell-webkit.so";

}  // namespace

std::string page_url(const ShellConfig& config, std::string_view page) {
  return config.scheme + "://" + config.host + "/" + std::string(page);
}

Result<std::unique_ptr<Shell>, ShellError> load_gtk_shell(ShellConfig config) {
  return load_shell(kGtkLibrary, "ravlek_shell_gtk_abi", "ravlek_shell_gtk_create", std::move(config));
}

Result<std::unique_ptr<Shell>, ShellError> load_webkit_shell(ShellConfig config) {
  return load_shell(kWebKitLibrary, "ravlek_shell_webkit_abi", "ravlek_shell_webkit_create", std::move(config));
}

// A library or symbol that cannot be loaded gives 1, and the reason is dropped; otherwise the
// result is the host function's own.
int run_window_host(ShellConfig config, int fd) {
  auto library = open_shell_library(kWebKitLibrary, "ravlek_shell_webkit_abi");
  if (!library) return 1;
  auto run = entry<int(ShellConfig*, int)>(*library, "ravlek_window_host_run");
  if (!run) return 1;
  return (*run)(&config, fd);
}

}  // namespace ravlek::bridge::ui
