#pragma once
// The background work the set-up starts and never waits for: the periodic
// update check, the two delayed openers of the start-up windows, the
// twelve-hourly refresh of the local endpoint's certificate, and the
// helper-certificate download they share with the set-up.
//
// Every delay is an Asio timer on the application's Asio pool; what waits
// (the update check, the download) runs on its blocking pool. No thread
// sleeps for any of them. The periods are the build settings'.
//
// PENDING: the updater, the what's-new window, the system-check window and
// the certificate download's handling of the answer are not built yet. The
// functions marked below keep their call sites and do nothing else until
// their feature lands.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "ravlek/core/base/audit.hpp"

namespace ravlek::bridge::desktop {

class App;

inline constexpr std::chrono::milliseconds kWhatsNewDelay{1200};
inline constexpr std::chrono::milliseconds kSystemCheckDelay{600};

// Result codes of the helper-certificate download.
enum class HelperCertFetch : std::uint8_t { Unchanged = 0, Rotated = 1, First = 2, Failed = 3 };

inline constexpr std::chrono::seconds HELPER_CERT_TIMEOUT{15};
inline constexpr unsigned HELPER_CERT_MAX_REDIRECTS = 5;
inline constexpr std::size_t HELPER_CERT_MAX_BODY = 1024 * 1024;

// GET the settings' HELPER_CERT_URL (with the tag of cert.etag as If-None-Match, when
// readable) and log the outcome. PENDING (certificate download): the answer
// is not used yet, so it answers Failed and never touches the disk.
HelperCertFetch fetch_helper_cert(const std::filesystem::path& config_dir);

// Each of these starts its timer and returns at once.

// UPDATE_FIRST_CHECK_DELAY, then for ever: when automatic updates are on,
// one check on the blocking pool; the next UPDATE_CHECK_PERIOD counts from
// its end.
void periodic_update_check_task(App& app, std::shared_ptr<const core::AuditLog> audit);
// 1.2 s, then the what's-new window.
void open_whatsnew_later(App& app);
// 0.6 s, then the system-check window (first run).
void open_system_check_later(App& app);
// Every HELPER_CERT_REFRESH_PERIOD the download on the blocking pool; a
// rotated pair or a first download restarts the program in place.
void helper_cert_refresh_loop(std::filesystem::path config_dir, App& app);

}  // namespace ravlek::bridge::desktop
