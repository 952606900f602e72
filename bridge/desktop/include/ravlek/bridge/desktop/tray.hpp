#pragma once
// The tray icon and its menu, built once by the set-up.
//
// PENDING: the tray itself (icon, menu, handler) is not built yet. build_tray
// keeps the set-up's step in place: the check that the application has a
// default window icon to show, and one log line saying the tray is missing.
#include <string>

#include "ravlek/result.hpp"

namespace ravlek::bridge::desktop {

class App;

inline constexpr const char* kNoDefaultIconText =
    "no default window icon is configured in the application configuration";

// Fails with kNoDefaultIconText when the application has no icon to show.
Result<void, std::string> build_tray(App& app);

}  // namespace ravlek::bridge::desktop
