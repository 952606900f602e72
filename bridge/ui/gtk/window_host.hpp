#pragma once
// The window host's side of the socket pair (window_host.cpp).
#include "ravlek/bridge/ui/gtk_shell.hpp"

namespace ravlek::bridge::ui {

// Shows the windows the desktop process asks for over `fd` until told to
// end or the socket closes; returns the exit code.
int serve_window_host(ShellConfig config, int fd);

}  // namespace ravlek::bridge::ui
