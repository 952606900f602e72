// The entry points of libravlek-shell-webkit.so: the shell with its web
// windows in the calling process, and the window host's life.
#include "gtk_shell.hpp"
#include "webkit_windows.hpp"
#include "window_host.hpp"

using namespace ravlek::bridge::ui;

extern "C" __attribute__((visibility("default"))) int ravlek_shell_webkit_abi() { return kGtkShellAbi; }

extern "C" __attribute__((visibility("default"))) Shell* ravlek_shell_webkit_create(ShellConfig* config,
                                                                                   ShellError* error) {
  return hand_over(create_webkit_shell(std::move(*config)), error);
}

extern "C" __attribute__((visibility("default"))) int ravlek_window_host_run(ShellConfig* config, int fd) {
  return serve_window_host(std::move(*config), fd);
}
