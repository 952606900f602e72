#include "ravlek/bridge/desktop/tray.hpp"

#include "ravlek/bridge/desktop/app.hpp"
#include "ravlek/bridge/desktop/autostart.hpp"
#include "ravlek/core/log.hpp"

namespace ravlek::bridge::desktop {

Result<void, std::string> build_tray(App& app, const Autostart& autostart, const std::filesystem::path&,
                                     std::shared_ptr<const core::AuditLog>) {
  log::info(kTarget, "SETUP: tray menu \xE2\x80\x94 label");
  log::info(kTarget, "SETUP: tray menu \xE2\x80\x94 separator");
  log::info(kTarget, "SETUP: tray menu \xE2\x80\x94 autostart query");
  auto queried = autostart.query();
  const bool autostart_initial = queried && *queried;
  log::info(kTarget, std::string("SETUP: autostart_initial = ") + (autostart_initial ? "true" : "false"));
  log::info(kTarget, "SETUP: tray icon \xE2\x80\x94 default window icon lookup");
  const Context& c = app.context();
  if (c.default_window_icon.empty() || c.icon_width <= 0 || c.icon_height <= 0) return fail(std::string(kNoDefaultIconText));
  log::info(kTarget, "SETUP: tray icon \xE2\x80\x94 build");
  // Pending: the tray icon, its menu and handler are built here once the
  // tray exists.
  log::info(kTarget, "SETUP: tray icon pending (no tray in this build)");
  return ok;
}

}  // namespace ravlek::bridge::desktop
