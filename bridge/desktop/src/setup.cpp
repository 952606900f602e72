#include "ravlek/bridge/desktop/setup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <system_error>
#include <thread>

#include "ravlek/bridge/desktop/autostart.hpp"
#include "ravlek/bridge/desktop/background_tasks.hpp"
#include "ravlek/bridge/desktop/system_check_startup.hpp"
#include "ravlek/bridge/desktop/tray.hpp"
#include "ravlek/bridge/entry/fatal_log.hpp"
#include "ravlek/bridge/handler/production_handler.hpp"
#include "ravlek/bridge/server/tls_cert.hpp"
#include "ravlek/bridge/ui/markers.hpp"
#include "ravlek/bridge/ui/pin_dialog.hpp"
#include "ravlek/bridge/ui/system_check_state.hpp"
#include "ravlek/core/base/app_dirs.hpp"
#include "ravlek/core/base/audit.hpp"
#include "ravlek/core/base/log.hpp"
#include "ravlek/core/worker/worker.hpp"
#include "ravlek/platform/files.hpp"

namespace ravlek::bridge::desktop {

namespace fs = std::filesystem;

namespace {

void info(const std::string& message) { log::info(kTarget, message); }

std::string errno_text(int err) { return core::display(core::IoError::from_errno(err)); }

// The system's text of a marker that could not be written (the folder
// exists: set-up made it first).
std::string marker_error_text(const ui::MarkerError& e) { return core::display(e.io); }

// A thread of the process that nobody joins; a refused thread is a fatal
// failure of the process.
template <class Body>
void start_detached_thread(const char* what, Body body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    panic(std::string(what) + ": " + e.what());
  }
}

// Start at login, unless the user switched it off from the tray.
void autostart_rule(const Autostart& autostart, const fs::path& disabled_marker, const core::AuditLog& audit) {
  if (platform::exists(disabled_marker)) return;
  auto state = autostart.query();
  if (state && *state) return;
  auto enabled = autostart.enable();
  if (enabled) {
    info("autostart auto-enabled on boot");
    auto w = audit.write(core::AuditRecord::make(core::AuditAction::AutostartEnabled, true));
    if (!w) log::warn(kTarget, "audit write on autostart auto-enable: " + core::display(w.error()));
  } else {
    log::warn(kTarget, "autostart auto-enable failed (non-fatal): " + display(enabled.error()));
    auto r = core::AuditRecord::make(core::AuditAction::AutostartEnabled, false);
    r.error = "ENABLE_FAILED";
    auto w = audit.write(std::move(r));
    if (!w) log::warn(kTarget, "audit write on autostart auto-enable failure: " + core::display(w.error()));
  }
}

}  // namespace

std::string utc_date_today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

Result<void, std::string> setup_app(App& app) { return setup_app(app, SetupOptions{}); }

Result<void, std::string> setup_app(App& app, SetupOptions options) {
  ui::AppState& state = app.state();

  // Config folder: resolve, then create.
  info("SETUP: enter");
  info("SETUP: resolve config_dir");
  const std::optional<fs::path> resolved = core::config_dir();
  if (!resolved) return fail(std::string("could not resolve user config directory"));
  const fs::path config_dir = *resolved;
  info("SETUP: config_dir = " + config_dir.string());
  if (int err = platform::create_dir_all(config_dir)) return fail("create config dir: " + errno_text(err));

  // Audit log: open, then helper_started.
  info("SETUP: open audit log");
  auto opened = core::AuditLog::open(config_dir);
  if (!opened) return fail("audit log open: " + core::display(opened.error()));
  auto audit = std::make_shared<core::AuditLog>(std::move(*opened));
  if (auto w = audit->write(core::AuditRecord::make(core::AuditAction::HelperStarted, true)); !w)
    return fail("audit log write: " + core::display(w.error()));
  state.audit = audit;

  // Start at login, unless the user switched it off.
  const fs::path autostart_disabled = config_dir / std::string(ui::kAutostartUserDisabledMarker);
  const Autostart autostart(app.context().config.identifier, std::string(kProductName));
  autostart_rule(autostart, autostart_disabled, *audit);

  // Helper certificate download: it logs its own outcome; its code does not
  // matter here.
  info("SETUP: cert_fetch (best-effort)");
  (void)fetch_helper_cert(config_dir);

  // Local TLS pair: one whose key does not belong to its certificate counts
  // as unreadable and is regenerated (inside ensure_cert).
  info("SETUP: ensure_cert");
  auto material = ensure_cert(config_dir);
  if (!material) return fail("TLS cert: " + display(material.error()));
  info("TLS cert ready at " + (config_dir / "cert.pem").string());

  // Window states: the PIN window and the certificate picker.
  info("SETUP: install_state");
  auto pin_state = std::make_shared<ui::PinDialogState>();
  state.pin_dialog = pin_state;
  state.cert_picker = std::make_shared<ui::CertPickerState>();
  // A PIN window closed from its title bar cancels its request from here
  // too; the page's own cancel may never arrive. The handler takes the
  // state's lock, so it runs off the event loop.
  app.shell().listen_window(std::string(ui::kPinDialogLabel), [&app, pin_state](const ui::WindowEvent& event) {
    boost::asio::post(app.pool(), [pin_state, event] { ui::on_pin_dialog_window_event(*pin_state, event); });
  });

  // The pkcs11-worker: nothing of config.json stays in memory; the worker
  // reads it itself.
  info("SETUP: Pkcs11WorkerHandle::spawn");
  if (auto path = core::config_path()) core::discard_stale_pending_trial(*path, core::unix_now_secs());
  std::shared_ptr<core::Pkcs11WorkerHandle> worker;
  try {
    worker = std::make_shared<core::Pkcs11WorkerHandle>(core::Pkcs11WorkerHandle::spawn());
  } catch (const std::system_error& e) {
    // "spawn pkcs11-worker thread: <system error>"
    panic(e.what());
  }
  state.worker = worker;

  // Request handler.
  info("SETUP: ProductionHandler::new");
  auto handler = std::make_shared<ProductionHandler>(*worker, audit, PinDialogHost{&app.shell(), pin_state},
                                                     app.signing_permit());

  // WebSocket server.
  info("SETUP: WsServer::new");
  auto server = WsServer::create(options.port, *material, handler, std::move(options.server));
  if (!server) return fail("WS server init: " + display(server.error()));

  // Server task: a bind failure (another copy holds the port) ends only this
  // task.
  boost::asio::co_spawn(
      app.pool(),
      [s = std::move(*server)]() mutable -> boost::asio::awaitable<void> {
        auto ended = co_await run_ws_server(std::move(s));
        if (!ended) log::error(kTarget, "WebSocket server stopped: " + display(ended.error()));
      },
      boost::asio::detached);

  // Update checks and helper certificate refresh: timers on the Asio pool;
  // the check and the download themselves run on the blocking pool.
  periodic_update_check_task(app, audit);
  helper_cert_refresh_loop(config_dir, app);

  // Tray.
  if (auto tray = build_tray(app); !tray) return fail(tray.error());

  // install-date marker, written once.
  const fs::path install_date = config_dir / std::string(ui::kInstallDateMarker);
  if (!platform::exists(install_date)) {
    if (auto w = ui::write_marker_in(config_dir, ui::kInstallDateMarker, utc_date_today()); !w)
      log::warn(kTarget, "install-date marker write failed: " + marker_error_text(w.error()));
  }

  // What's new after an update: exact text comparison after trimming, not a
  // version comparison.
  info("SETUP: whatsnew detection (post-update only)");
  const std::string& running = app.context().config.version;
  const fs::path welcome_shown = config_dir / std::string(ui::kWelcomeShownMarker);
  const bool welcome_present = platform::exists(welcome_shown);
  const std::optional<std::string> last_seen = ui::read_marker_in(config_dir, ui::kLastVersionSeenMarker);
  bool whats_new_pending = false;
  if (last_seen && *last_seen != running) {
    whats_new_pending = true;
  } else if (!last_seen && welcome_present) {
    whats_new_pending = true;  // installed by a version that did not write the marker yet
  } else if (!last_seen) {
    (void)ui::write_marker_in(config_dir, ui::kLastVersionSeenMarker, running);
  }
  if (whats_new_pending) open_whatsnew_later(app);

  // System check at start-up: the first start opens its window; later
  // starts run the start-up rule until the check was seen.
  info("SETUP: system check startup rule");
  if (!welcome_present) {
    if (auto w = ui::write_marker_in(config_dir, ui::kWelcomeShownMarker, "1"); !w)
      log::warn(kTarget, "welcome-shown marker write failed: " + marker_error_text(w.error()));
    open_system_check_later(app);
  } else if (!platform::exists(config_dir / std::string(ui::kSystemCheckSeenMarker))) {
    auto check = state.system_check;
    start_detached_thread("spawn system-check startup thread", [&app, check, running, whats_new_pending] {
      system_check_startup_rule(app, check, running, whats_new_pending);
    });
  }

  info("SETUP: exit OK");
  return ok;
}

}  // namespace ravlek::bridge::desktop
