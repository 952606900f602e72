#pragma once
// The set-up sequence of the desktop role (setup_app, declared with the
// application object): config folder, audit log, start at login, the local
// endpoint's certificate, the dialog states, the pkcs11-worker, the request
// handler and the server, the background work, the tray, the marker files
// and the start-up windows.
#include <cstdint>

#include "ravlek/bridge/desktop/app.hpp"
#include "ravlek/bridge/server/ws_server.hpp"

namespace ravlek::bridge::desktop {

// The running version; the what's-new decision compares the marker with it
// as text.
inline constexpr const char* kRunningVersion = "0.3.13";

// What tests may change; production keeps the defaults.
struct SetupOptions {
  std::uint16_t port = WS_PORT;
  WsServerOptions server;
};

// setup_app(app) is this with the defaults.
Result<void, std::string> setup_app(App& app, SetupOptions options);

// Today's UTC date as YYYY-MM-DD.
std::string utc_date_today();

}  // namespace ravlek::bridge::desktop
