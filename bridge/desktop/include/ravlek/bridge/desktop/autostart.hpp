#pragma once
// Start at login: the per-user XDG autostart entry
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop (else ~/.config/autostart)
// that starts the program's absolute path with the single argument
// "--hidden". The set-up queries and enables it; the tray queries, enables
// and disables it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravlek/core/base/io_error.hpp"
#include "ravlek/result.hpp"

namespace ravlek::bridge::desktop {

inline constexpr std::string_view kAutostartArgument = "--hidden";

enum class AutostartErrorKind {
  NoConfigDir,    // no per-user config folder can be found
  NoExecutable,   // the program's own path cannot be read
  NotUtf8,        // the program's path is not UTF-8, which a desktop entry must be
  Io,             // reading, writing or removing the entry failed
};

struct AutostartError {
  AutostartErrorKind kind = AutostartErrorKind::Io;
  std::string path;  // Io: the file or folder
  core::IoError io;  // Io
};

// "no user config folder for the autostart entry", "cannot find the
// program's own path", "program path is not valid UTF-8: {path}",
// "autostart entry {path}: {io}".
std::string display(const AutostartError& e);

// The Exec value that starts `executable` with `args`: every argument in
// double quotes with ", `, $ and \ escaped, % doubled, then the string escapes
// of a desktop entry value (\\, \n, \t, \r) applied on top.
std::string desktop_exec_value(const std::string& executable, const std::vector<std::string>& args);

class Autostart {
 public:
  // `executable` defaults to the running program (/proc/self/exe resolved).
  Autostart(std::string identifier, std::string name, std::optional<std::filesystem::path> executable = {});

  // <user config folder>/autostart/<identifier>.desktop.
  Result<std::filesystem::path, AutostartError> entry_path() const;
  // Enabled when the entry exists and neither hides itself (Hidden=true) nor
  // is switched off (X-GNOME-Autostart-enabled=false). A missing entry or
  // folder is "disabled"; any other read failure is an error.
  Result<bool, AutostartError> query() const;
  // Writes the entry whole (temporary file, rename), creating the folder.
  Result<void, AutostartError> enable() const;
  // Removes the entry; a missing one is success.
  Result<void, AutostartError> disable() const;

  // The entry's text as enable() writes it.
  Result<std::string, AutostartError> entry_text() const;

 private:
  std::string identifier_;
  std::string name_;
  std::optional<std::filesystem::path> executable_;
};

}  // namespace ravlek::bridge::desktop
