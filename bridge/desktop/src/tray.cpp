/*
 * Checks that the context carries a non-empty icon with positive dimensions, then logs that the
 * tray is pending and succeeds without creating one.
 */
#include "ravlek/bridge/desktop/tray.hpp"

#include "ravlek/bridge/desktop/app.hpp"
#include "ravlek/core/base/log.hpp"

namespace ravlek::bridge::desktop {

Result<void, std::string> build_tray(App& app) {
  const Context& c = app.context();
  if (c.default_window_icon.empty() || c.icon_width <= 0 || c.icon_height <= 0) return fail(std::string(kNoDefaultIconText));
  log::info(kTarget, "SETUP: tray icon pending (no tray in this build)");
  return ok;
}

}  // namespace ravlek::bridge::desktop
