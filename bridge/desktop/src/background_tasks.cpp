#include "ravlek/bridge/desktop/background_tasks.hpp"

namespace ravlek::bridge::desktop {

// Each body is pending its feature; see the header.

HelperCertFetch fetch_helper_cert(const std::filesystem::path&) { return HelperCertFetch::Failed; }

void periodic_update_check_task(App&, std::shared_ptr<const core::AuditLog>) {}

void open_whatsnew_later(App&) {}

void open_system_check_later(App&) {}

void helper_cert_refresh_loop(std::filesystem::path, App&) {}

}  // namespace ravlek::bridge::desktop
