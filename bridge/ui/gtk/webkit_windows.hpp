#pragma once
// The GTK shell with its windows in this process, as WebKit web views.
#include <memory>

#include "ravlek/bridge/ui/gtk_shell.hpp"

namespace ravlek::bridge::ui {

// Opens the display and builds the shell. Fails with NoDisplay.
Result<std::unique_ptr<Shell>, ShellError> create_webkit_shell(ShellConfig config);

}  // namespace ravlek::bridge::ui
