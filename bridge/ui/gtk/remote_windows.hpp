#pragma once
// The GTK shell of the desktop process, its web windows in a window host.
#include <memory>

#include "ravlek/bridge/ui/gtk_shell.hpp"

namespace ravlek::bridge::ui {

// Opens the display and builds the shell. Fails with NoDisplay.
Result<std::unique_ptr<Shell>, ShellError> create_remote_shell(ShellConfig config);

}  // namespace ravlek::bridge::ui
