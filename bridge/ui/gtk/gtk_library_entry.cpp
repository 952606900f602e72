// The entry points of libravlek-shell-gtk.so, the desktop process's shell.
#include "gtk_shell.hpp"
#include "remote_windows.hpp"

using namespace ravlek::bridge::ui;

extern "C" __attribute__((visibility("default"))) int ravlek_shell_gtk_abi() { return kGtkShellAbi; }

// The config is handed over as an rvalue, so the caller must not count on its contents afterwards;
// on a null result the reason is in *error.
extern "C" __attribute__((visibility("default"))) Shell* ravlek_shell_gtk_create(ShellConfig* config,
                                                                                ShellError* error) {
  return hand_over(create_remote_shell(std::move(*config)), error);
}
