#include "ravlek/bridge/desktop/background_tasks.hpp"

#include <string>
#include <string_view>

#include "ravlek/build_settings.hpp"
#include "ravlek/core/log.hpp"
#include "ravlek/core/utf8.hpp"
#include "ravlek/net/http_client.hpp"
#include "ravlek/platform/files.hpp"

namespace ravlek::bridge::desktop {

namespace {

constexpr const char* kCertFetchTarget = "ravlek_qes_bridge::cert_fetch";

std::string_view trim_blanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Each body below this one is pending its feature; see the header.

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
    request.headers.push_back({"If-None-Match", std::string(trim_blanks(tag))});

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

void periodic_update_check_task(App&, std::shared_ptr<const core::AuditLog>) {}

void open_whatsnew_later(App&) {}

void open_system_check_later(App&) {}

void helper_cert_refresh_loop(std::filesystem::path, App&) {}

}  // namespace ravlek::bridge::desktop
