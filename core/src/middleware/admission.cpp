// Admission of a child's module path, and the module list of the desktop
// process. A missing or broken config.json only means: no approved module,
// no trial.
#include <filesystem>
#include <mutex>
#include <set>

#include "ravlek/core/base/app_dirs.hpp"
#include "ravlek/core/base/audit.hpp"
#include "ravlek/core/base/openssl.hpp"
#include "ravlek/core/base/utf8.hpp"
#include "ravlek/core/middleware/admission.hpp"
#include "ravlek/core/middleware/candidates.hpp"
#include "ravlek/platform/env.hpp"

namespace ravlek::core {
namespace {

// Folds every failure, from an unknown path to a file that does not parse, into a default Config,
// so callers test single fields and never handle a config error.
Config read_config_or_default() {
  auto path = config_path();
  if (!path) return Config{};
  auto cfg = deserialize_config(*path);
  if (!cfg) return Config{};
  return std::move(*cfg);
}

bool is_absolute_path(const std::string& p) { return !p.empty() && p[0] == '/'; }

std::optional<AuditLog> open_data_audit_log() {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  std::error_code ec;
  // The error code is not looked at here: if the folder could not be made, opening the log below
  // decides the result.
  std::filesystem::create_directories(*dir, ec);
  auto log = AuditLog::open(*dir);
  if (!log) return std::nullopt;
  return std::move(*log);
}

}  // namespace

std::string display(ModulePathRejection r) {
  switch (r) {
    case ModulePathRejection::NotAbsolute: return "not_absolute";
    case ModulePathRejection::NotKnown: return "not_known";
    case ModulePathRejection::PinMismatch: return "pin_mismatch";
    case ModulePathRejection::TargetOutsideSystemDir: return "target_outside_system_dir";
  }
  return "not_known";
}

// An empty result means admitted; a value is the reason for refusal. A path equal to a built-in
// candidate is decided inside the loop and never falls through to the approved hash. Its link
// target must itself be known: /usr/lib/libakisp11.so pointing to /usr/lib/akis/a.so passes on
// Linux, while one pointing to /home/u/a.so gives TargetOutsideSystemDir.
ModuleAdmission check_module_path(const std::string& path, const std::vector<CandidateModule>& candidates,
                                  const ApprovedModule& approved) {
  if (!is_absolute_path(path)) return ModulePathRejection::NotAbsolute;
  for (const CandidateModule& c : candidates) {
    if (!paths_equal(path, c.path)) continue;
    auto canon = canonicalize_path(path);
    if (!canon) return ModulePathRejection::NotKnown;
    if (is_known_module_path(*canon, candidates, kHostPlatform)) return std::nullopt;
    return ModulePathRejection::TargetOutsideSystemDir;
  }
  if (!approved.path || !paths_equal(path, *approved.path)) return ModulePathRejection::NotKnown;
  // A file that cannot be read counts as a mismatch, so admission by approval always needs a hash
  // that was computed and found equal.
  auto hash = sha256_file_hex(path);
  if (!hash || *hash != approved.sha256) return ModulePathRejection::PinMismatch;
  return std::nullopt;
}

// Judges the path in two rounds: first against the built-in list and the permanently approved
// module, then, if that fails, against the pending trial module from the same config.
ModuleAdmission check_module_trial_token(const std::string& path) {
  std::optional<std::string> token = platform::env_bytes("RAVLEK_MODULE_TRIAL_TOKEN");
  if (token && !is_valid_utf8(*token)) token.reset();
  const Config cfg = read_config_or_default();
  const std::vector<CandidateModule> candidates = candidate_module_paths(kHostPlatform);
  const std::uint64_t now = unix_now_secs();

  ApprovedModule approved;
  // Path and hash are needed together. If the path does not resolve to a trusted folder,
  // approved.path stays empty and the check below answers NotKnown for a path outside the built-in
  // list.
  if (cfg.pkcs11_module_path && cfg.pkcs11_module_sha256) {
    approved.path = resolve_approved_module(cfg.pkcs11_module_path);
    approved.sha256 = *cfg.pkcs11_module_sha256;
  }
  ModuleAdmission result = check_module_path(path, candidates, approved);

  // Only NotKnown opens the trial round. A changed approved file (PinMismatch) or a candidate link
  // leading outside stays refused, whatever token was given.
  if (result == ModulePathRejection::NotKnown && token && cfg.pending_module_token_sha256) {
    const bool token_ok = sha256_hex(*token) == *cfg.pending_module_token_sha256;
    // Accepts an expiry from now up to 30 seconds ahead. With an expiry of 1000, times 970 to 1000
    // pass; 1001 is too late, and 969 fails because 1000 is more than 30 seconds away. The upper
    // bound keeps a far-off expiry in the config from making a long-lived trial.
    const bool fresh = cfg.pending_module_expires && now <= *cfg.pending_module_expires &&
                       *cfg.pending_module_expires <= now + 30;
    if (token_ok && fresh) {
      auto pending = resolve_approved_module(cfg.pending_module_path);
      // The trial module goes through the same check as an approved one, so its file must match
      // the pending hash; the token alone admits nothing.
      if (pending && cfg.pending_module_sha256)
        result = check_module_path(path, candidates, ApprovedModule{pending, *cfg.pending_module_sha256});
    }
  }
  return result;
}

// Returns 0 to go on and 1 for a refusal. The audit record is best effort: if the log cannot be
// opened or written, the refusal still stands, and the reason is already on standard error.
int admit_child_module(const std::string& path) {
  const ModuleAdmission result = check_module_trial_token(path);
  if (!result) return 0;
  const std::string line = "child module path rejected: " + display(*result) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  auto log = open_data_audit_log();
  if (!log) return 1;
  AuditRecord rec = AuditRecord::make(AuditAction::ChildModuleRejected, false);
  rec.ts = now_rfc3339();
  rec.error = "child_module_rejected:" + display(*result);
  (void)log->write(std::move(rec));
  return 1;
}

// Builds the list in order of preference: the approved module first if its hash still matches,
// then the built-in candidates that exist, in their built-in order.
std::vector<CandidateModule> auto_select_module() {
  const std::vector<CandidateModule> candidates = candidate_module_paths(kHostPlatform);
  std::vector<CandidateModule> kept;
  for (const CandidateModule& c : candidates) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::status(c.path, ec)) || ec) continue;
    // A candidate whose link leads to an unknown place is left out, which matches what
    // check_module_path would refuse later.
    auto canon = canonicalize_path(c.path);
    if (!canon || !is_known_module_path(*canon, candidates, kHostPlatform)) continue;
    kept.push_back(c);
  }

  const Config cfg = read_config_or_default();
  std::optional<std::string> approved_sha;
  std::vector<CandidateModule> result;
  if (cfg.pkcs11_module_path && cfg.pkcs11_module_sha256) {
    auto canon = resolve_approved_module(cfg.pkcs11_module_path);
    if (canon) {
      auto hash = sha256_file_hex(*canon);
      if (hash && *hash == *cfg.pkcs11_module_sha256) {
        result.push_back(CandidateModule{encode_utf8(decode_utf8_lossy(*canon)), Provider::Unknown});
        approved_sha = *hash;
      }
    }
  }
  result.insert(result.end(), kept.begin(), kept.end());

  if (approved_sha) {
    // Shared by all calls in the process and guarded by mu. Each hash is recorded once, so
    // repeated listing does not fill the audit log, while a different approved file gets a record
    // of its own. The lock covers only the set, not the file writing.
    static std::mutex mu;
    static std::set<std::string> recorded;
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      first = recorded.insert(*approved_sha).second;
    }
    if (first) {
      if (auto log = open_data_audit_log()) {
        AuditRecord rec = AuditRecord::make(AuditAction::ManualPkcs11ModuleAutoloaded, true);
        rec.ts = now_rfc3339();
        // This field carries the module file's SHA-256 here, not a certificate's.
        rec.cert_thumbprint = *approved_sha;
        rec.error = "config_override_autoloaded";
        rec.role_name = "unknown";
        (void)log->write(std::move(rec));
      }
    }
  }
  return result;
}

}  // namespace ravlek::core
