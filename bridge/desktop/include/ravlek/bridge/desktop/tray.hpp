#pragma once
// The tray icon and its menu, built once by the set-up.
//
// PENDING: the tray itself (icon, menu, handler) is not built yet. build_tray
// keeps the set-up's step in place: its log lines, the start-at-login query
// that gives the autostart item its initial state, and the check that the
// application has a default window icon to show; the icon is not created.
#include <filesystem>
#include <memory>
#include <string>

#include "ravlek/core/audit.hpp"
#include "ravlek/result.hpp"

namespace ravlek::bridge::desktop {

class App;
class Autostart;

inline constexpr const char* kNoDefaultIconText =
    "no default window icon is configured in the application configuration";

// Fails with the framework's text, or kNoDefaultIconText.
Result<void, std::string> build_tray(App& app, const Autostart& autostart,
                                     const std::filesystem::path& autostart_disabled_marker,
                                     std::shared_ptr<const core::AuditLog> audit);

}  // namespace ravlek::bridge::desktop
