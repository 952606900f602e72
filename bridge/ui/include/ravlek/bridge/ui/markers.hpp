#pragma once
// Marker files: small UTF-8 text files directly in the config folder that
// remember facts across runs (install-date, last-version-seen, welcome-shown,
// system-check-seen, auto-update-disabled, autostart-user-disabled).
// "Present" means a metadata query of the path succeeds; a folder of that
// name counts too.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ravlek/core/base/io_error.hpp"
#include "ravlek/result.hpp"

namespace ravlek::bridge::ui {

inline constexpr std::string_view kInstallDateMarker = "install-date";
inline constexpr std::string_view kLastVersionSeenMarker = "last-version-seen";
inline constexpr std::string_view kWelcomeShownMarker = "welcome-shown";
inline constexpr std::string_view kSystemCheckSeenMarker = "system-check-seen";
inline constexpr std::string_view kAutoUpdateDisabledMarker = "auto-update-disabled";
inline constexpr std::string_view kAutostartUserDisabledMarker = "autostart-user-disabled";

enum class MarkerErrorKind {
  ConfigDirUnavailable,  // "config dir unavailable"
  Mkdir,                 // "mkdir: {e}"
  Write,                 // "write: {e}"
  Delete,                // "delete: {e}"
};

struct MarkerError {
  MarkerErrorKind kind = MarkerErrorKind::ConfigDirUnavailable;
  core::IoError io;  // unused for ConfigDirUnavailable
};

std::string display(const MarkerError& e);

// The trimmed content of config_dir/name; nothing when the folder cannot be
// resolved, the file cannot be read as UTF-8 text, or it trims to empty.
std::optional<std::string> read_marker(std::string_view name);
// Creates config_dir (and parents), then writes config_dir/name, created or
// truncated, with exactly `contents`.
Result<void, MarkerError> write_marker(std::string_view name, std::string_view contents);
// Whether config_dir/name is present.
bool marker_present(std::string_view name);
// Deletes config_dir/name; a missing file counts as success.
Result<void, MarkerError> remove_marker(std::string_view name);
// False exactly when config_dir resolves and auto-update-disabled is present.
bool auto_update_enabled();

// The same against a given folder (nothing: unresolvable), for callers that
// resolved it already and for tests.
std::optional<std::string> read_marker_in(const std::optional<std::filesystem::path>& dir, std::string_view name);
Result<void, MarkerError> write_marker_in(const std::optional<std::filesystem::path>& dir, std::string_view name,
                                          std::string_view contents);
bool marker_present_in(const std::optional<std::filesystem::path>& dir, std::string_view name);
Result<void, MarkerError> remove_marker_in(const std::optional<std::filesystem::path>& dir, std::string_view name);
bool auto_update_enabled_in(const std::optional<std::filesystem::path>& dir);

}  // namespace ravlek::bridge::ui
