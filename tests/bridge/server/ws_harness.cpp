// ravlek-ws-harness: the production endpoint (WsServer on 127.0.0.1:8765,
// ProductionHandler, the real pkcs11-worker) without the desktop, for
// black-box tests. Folders come from HOME and the XDG variables as in the
// program; it runs until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <memory>

#include "ravlek/bridge/entry/logging.hpp"
#include "ravlek/bridge/entry/roles.hpp"
#include "ravlek/bridge/handler/production_handler.hpp"
#include "ravlek/bridge/server/tls_cert.hpp"
#include "ravlek/bridge/server/ws_server.hpp"
#include "ravlek/core/base/app_dirs.hpp"
#include "ravlek/core/base/audit.hpp"
#include "ravlek/core/base/log.hpp"
#include "ravlek/core/worker/worker.hpp"
#include "ravlek/platform/files.hpp"

namespace core = ravlek::core;
namespace bridge = ravlek::bridge;

int main() {
  // The worker starts this same program as its certificate-list child.
  if (auto code = bridge::run_child_role_if_requested()) return *code;

  // Block the stop signals before any thread starts, then wait for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  bridge::init_logging();
  auto dir = core::config_dir();
  if (!dir) {
    std::fprintf(stderr, "ravlek-ws-harness: no config folder\n");
    return 1;
  }
  if (int e = ravlek::platform::create_dir_all(*dir); e != 0) {
    std::fprintf(stderr, "ravlek-ws-harness: cannot create %s (errno %d)\n", dir->c_str(), e);
    return 1;
  }
  auto audit = core::AuditLog::open(*dir);
  if (!audit) {
    std::fprintf(stderr, "ravlek-ws-harness: %s\n", core::display(audit.error()).c_str());
    return 1;
  }
  auto tls = bridge::ensure_cert(*dir);
  if (!tls) {
    std::fprintf(stderr, "ravlek-ws-harness: TLS cert: %s\n", bridge::display(tls.error()).c_str());
    return 1;
  }
  if (auto cfg = core::config_path()) core::discard_pending_trial(*cfg);

  auto handler = std::make_shared<bridge::ProductionHandler>(
      core::Pkcs11WorkerHandle::spawn(), std::make_shared<const core::AuditLog>(std::move(*audit)));
  auto server = bridge::WsServer::create(bridge::WS_PORT, *tls, handler);
  if (!server) {
    std::fprintf(stderr, "ravlek-ws-harness: WS server init: %s\n", bridge::display(server.error()).c_str());
    return 1;
  }
  bridge::WsServerRuntime runtime(4);
  auto port = runtime.start(std::move(*server));
  if (!port) {
    std::fprintf(stderr, "ravlek-ws-harness: %s\n", bridge::display(port.error()).c_str());
    return 1;
  }
  std::printf("ravlek-ws-harness ready on %u\n", unsigned(*port));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  runtime.stop();
  return 0;
}
