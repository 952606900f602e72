#pragma once
// Where the program's files live, and the settings file config.json.
//
// Two per-user folders: the config folder ($XDG_CONFIG_HOME or ~/.config, plus
// "ravlek-qes") holds the desktop process's audit.log, the local endpoint's
// certificate files and the marker files; the data folder ($HOME, plus
// ".ravlek-qes") holds config.json and the core's own audit.log. Neither
// function creates its folder. config.json has no owner in memory: every
// reader reads the file, every writer replaces it whole (temporary file,
// fsync, rename), so the desktop process and its children never see half a
// file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ravlek/core/base/io_error.hpp"
#include "ravlek/result.hpp"

namespace ravlek::core {

// The content of config.json. Every field is optional: absent and JSON null
// both mean "not set". Fields are written in this order.
struct Config {
  std::optional<std::string> pkcs11_module_path;           // approved hand-picked module
  std::optional<std::string> pkcs11_module_sha256;         // its SHA-256, lowercase hex
  std::optional<std::string> pending_module_path;          // module under trial
  std::optional<std::string> pending_module_sha256;        // its SHA-256
  std::optional<std::string> pending_module_token_sha256;  // SHA-256 of the trial token's UTF-8
  std::optional<std::uint64_t> pending_module_expires;     // Unix seconds
  // Carried only: read and written back unchanged.
  std::optional<bool> telemetry_consent;
  std::optional<std::uint32_t> telemetry_notice_version;
  std::optional<bool> verify_online_revocation;
  std::optional<bool> verify_online_informed;
  std::optional<std::uint32_t> verify_online_notice_version;
  // Every other top-level key with its value, ordered by key.
  std::map<std::string, nlohmann::json> extra;

  // Sets the four pending_module_* fields to absent; leaves the rest alone.
  void clear_pending_trial();
  bool has_pending_trial() const;

  bool operator==(const Config&) const = default;
};

// The config folder, or nothing when no home folder can be found.
std::optional<std::filesystem::path> config_dir();
// The data folder: $HOME (unchecked) when set, else the home folder from the
// password database; plus ".ravlek-qes". Nothing when neither exists.
std::optional<std::filesystem::path> data_dir();
// data_dir() / "config.json".
std::optional<std::filesystem::path> config_path();

// Reads config.json whole. A missing file gives an IoError of kind NotFound;
// a parse or type failure gives kind InvalidData with the parser's message.
// A known key that occurs twice fails the whole read.
Result<Config, IoError> deserialize_config(const std::filesystem::path& path);

// The pretty JSON text that save_config writes ("{}" for an empty Config).
// Fails (InvalidData) when a text is not valid UTF-8.
Result<std::string, IoError> serialize_config(const Config& config);

// Replaces the file whole: creates the parent folders, writes
// "<name>.tmp.<pid>" (created only if new), fsyncs it and renames it onto the
// target. On failure the old file stays and no temporary file is left.
Result<void, IoError> save_config(const std::filesystem::path& path, const Config& config);

// Removes any pending trial from the file. A missing file is silent; other
// failures are logged as warnings (target "ravlek_qes_core::app_dirs").
void discard_pending_trial(const std::filesystem::path& path);
// Same, but keeps a trial whose expiry lies in [now, now + 30].
void discard_stale_pending_trial(const std::filesystem::path& path, std::uint64_t now);

// Current time in whole seconds since 1970 (0 when the clock reads earlier).
std::uint64_t unix_now_secs();

}  // namespace ravlek::core
