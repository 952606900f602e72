#include "ravlek/bridge/desktop/app.hpp"

namespace ravlek::bridge::desktop {

// The set-up sequence (config folder, audit log, autostart, TLS certificate,
// dialog states, pkcs11-worker, request handler and server, background tasks,
// tray, markers, start-up windows) comes with the signing flows; until then
// the desktop role starts with no window and waits.
Result<void, std::string> setup_app(App&) { return ok; }

}  // namespace ravlek::bridge::desktop
