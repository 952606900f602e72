#include "ravlek/bridge/desktop/background_tasks.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <string>
#include <string_view>

#include "ravlek/bridge/desktop/app.hpp"
#include "ravlek/bridge/ui/markers.hpp"
#include "ravlek/build_settings.hpp"
#include "ravlek/bridge/net/http_client.hpp"
#include "ravlek/core/base/log.hpp"
#include "ravlek/core/base/text.hpp"
#include "ravlek/core/base/utf8.hpp"
#include "ravlek/platform/files.hpp"

namespace ravlek::bridge::desktop {

namespace {

constexpr const char* kCertFetchTarget = "ravlek_qes_bridge::cert_fetch";

// PENDING (updater): the automatic check returns at once.
void check_and_install_update(App&, const core::AuditLog*, bool /*interactive*/) {}
// PENDING (what's-new window).
void open_whatsnew_window(App&) {}
// PENDING (system-check window).
void open_system_check_window(App&, bool /*first_run*/) {}

// Runs `then` on the Asio pool once `delay` has passed. The timer lives in
// its own completion handler, so nobody has to keep it.
template <class F>
void after(App& app, std::chrono::steady_clock::duration delay, F then) {
  auto timer = std::make_shared<boost::asio::steady_timer>(app.pool(), delay);
  timer->async_wait([timer, then = std::move(then)](const boost::system::error_code& ec) mutable {
    if (!ec) then();
  });
}

void update_cycle(App& app, std::shared_ptr<const core::AuditLog> audit, std::chrono::seconds delay) {
  after(app, delay, [&app, audit] {
    boost::asio::post(app.blocking_pool(), [&app, audit] {
      // The switch is read again before every cycle.
      if (ui::auto_update_enabled()) check_and_install_update(app, audit.get(), false);
      update_cycle(app, audit, settings::UPDATE_CHECK_PERIOD);
    });
  });
}

void refresh_cycle(App& app, std::filesystem::path config_dir) {
  after(app, settings::HELPER_CERT_REFRESH_PERIOD, [&app, config_dir] {
    boost::asio::post(app.blocking_pool(), [&app, config_dir] {
      switch (fetch_helper_cert(config_dir)) {
        case HelperCertFetch::Rotated:
          log::info(kTarget, "helper-cert rotated — restarting helper to reload TLS");
          app.restart();
          return;
        case HelperCertFetch::First:
          log::info(kTarget, "helper-cert first successful fetch post-startup — restarting");
          app.restart();
          return;
        case HelperCertFetch::Unchanged:
        case HelperCertFetch::Failed:
          refresh_cycle(app, config_dir);
          return;
      }
    });
  });
}

}  // namespace

HelperCertFetch fetch_helper_cert(const std::filesystem::path& config_dir) {
  net::HttpRequest request;
  request.url = std::string(settings::HELPER_CERT_URL);
  request.timeout = HELPER_CERT_TIMEOUT;
  request.max_redirects = HELPER_CERT_MAX_REDIRECTS;
  request.max_body_bytes = HELPER_CERT_MAX_BODY;
  // The tag of the last download, when there is a readable one; an empty tag
  // still goes out, with an empty value.
  std::string tag;
  if (platform::read_file(config_dir / "cert.etag", tag) == 0 && core::is_valid_utf8(tag))
    request.headers.push_back({"If-None-Match", std::string(core::trim(tag))});

  auto answer = net::http_request(request);
  if (!answer) {
    log::warn(kCertFetchTarget, "helper-cert fetch transport error: " + net::display(answer.error()));
  } else if (answer->status == 503) {
    log::info(kCertFetchTarget, "helper-cert: server 503 — mirror not yet populated");
  } else if (answer->status >= 400) {
    log::warn(kCertFetchTarget, "helper-cert fetch HTTP " + std::to_string(answer->status));
  } else {
    // PENDING (certificate download): the answer is not read yet.
    log::info(kCertFetchTarget, "helper-cert: HTTP " + std::to_string(answer->status) +
                                    " answer not applied (the downloaded pair is not installed yet)");
  }
  return HelperCertFetch::Failed;
}

void periodic_update_check_task(App& app, std::shared_ptr<const core::AuditLog> audit) {
  update_cycle(app, std::move(audit), settings::UPDATE_FIRST_CHECK_DELAY);
}

void open_whatsnew_later(App& app) {
  after(app, kWhatsNewDelay, [&app] { open_whatsnew_window(app); });
}

void open_system_check_later(App& app) {
  after(app, kSystemCheckDelay, [&app] { open_system_check_window(app, true); });
}

void helper_cert_refresh_loop(std::filesystem::path config_dir, App& app) { refresh_cycle(app, std::move(config_dir)); }

}  // namespace ravlek::bridge::desktop
