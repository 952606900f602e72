#pragma once
// The background work the set-up starts and never waits for: the periodic
// update check, the two delayed openers of the start-up windows, the
// twelve-hourly refresh of the local endpoint's certificate, and the
// helper-certificate download they share with the set-up.
//
// PENDING: the updater, the what's-new window, the system-check window and
// the certificate download's handling of the answer are not built yet. Each
// function below keeps its call site in the set-up and does nothing else
// until its feature lands.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "ravlek/core/audit.hpp"

namespace ravlek::bridge::desktop {

class App;

// Result codes of the helper-certificate download.
enum class HelperCertFetch : std::uint8_t { Unchanged = 0, Rotated = 1, First = 2, Failed = 3 };

inline constexpr std::chrono::seconds HELPER_CERT_TIMEOUT{15};
inline constexpr unsigned HELPER_CERT_MAX_REDIRECTS = 5;
inline constexpr std::size_t HELPER_CERT_MAX_BODY = 1024 * 1024;

// GET the settings' HELPER_CERT_URL (with the tag of cert.etag as If-None-Match, when
// readable) and log the outcome. PENDING (certificate download): the answer
// is not used yet, so it answers Failed and never touches the disk.
HelperCertFetch fetch_helper_cert(const std::filesystem::path& config_dir);

// PENDING (updater): returns at once.
void periodic_update_check_task(App& app, std::shared_ptr<const core::AuditLog> audit);
// PENDING (what's-new window): returns at once.
void open_whatsnew_later(App& app);
// PENDING (system-check window): returns at once.
void open_system_check_later(App& app);
// The body of the refresh thread. PENDING (certificate download): returns at
// once, so the thread ends.
void helper_cert_refresh_loop(std::filesystem::path config_dir, App& app);

}  // namespace ravlek::bridge::desktop
