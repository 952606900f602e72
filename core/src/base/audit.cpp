/*
 * Appends audit records as single JSON lines to audit.log and keeps older logs beside it under
 * numbered names. Opening creates the folder, opens the file and applies both the size and the age
 * rule; each write serializes the record, appends it under the mutex and then checks the size
 * alone. A due rotation goes through rotate_if_due, which takes the locks and asks again before
 * rotate_locked shifts the names. Rotation also has to replace the open handle in State, since the
 * old one belongs to the renamed file.
 */
#include "ravlek/core/base/audit.hpp"

#include <array>
#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "ravlek/core/base/text.hpp"
#include "ravlek/platform/files.hpp"

namespace ravlek::core {

namespace {

// The position is the numeric value of the AuditAction, so the order must follow the enum. These
// texts are what the log stores; changing one splits old and new records of the same action.
constexpr std::array<std::string_view, kAuditActionCount> kActionNames = {
    "helper_started",
    "helper_stopped",
    "list_certs",
    "sign",
    "sign_pdf",
    "pin_prompt_shown",
    "pin_prompt_cancelled",
    "login_failed",
    "pin_locked_refused",
    "token_not_found",
    "autostart_enabled",
    "autostart_disabled",
    "update_available",
    "update_installed",
    "update_failed",
    "manual_pkcs11_module_approved",
    "manual_pkcs11_module_autoloaded",
    "origin_action_denied",
    "child_module_rejected",
    "audit_role_key_regenerated",
    "trust_root_added",
    "trust_root_removed",
};

// The first line is only read to find its "ts"; a line longer than the whole
// size limit cannot be a record this log wrote.
constexpr std::size_t kFirstLineLimit = AuditLog::kMaxBytes + 1;

AuditError io_error(const std::filesystem::path& path, int err) {
  AuditError e;
  e.kind = AuditErrorKind::Io;
  e.path = path.string();
  e.source = IoError::from_errno(err);
  return e;
}

AuditError rotation_error(std::string message) {
  AuditError e;
  e.kind = AuditErrorKind::Rotation;
  e.message = std::move(message);
  return e;
}

// The number is appended to the file name, not added as a path component: "audit.log" and 2 give
// "audit.log.2".
std::filesystem::path generation(const std::filesystem::path& log, std::uint32_t n) {
  std::filesystem::path g = log;
  g += "." + std::to_string(n);
  return g;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The age rule at open: whole days since the first record's "ts". Any line
// that does not carry a readable time stamp never causes a rotation.
bool first_record_too_old(const std::filesystem::path& path) {
  std::string line;
  if (platform::read_first_line(path, kFirstLineLimit, line) != 0) return false;
  const std::string_view trimmed = trim(line);
  if (trimmed.empty()) return false;
  // With exceptions switched off, a broken line yields a discarded value, which is no object, and
  // ts stays empty.
  const auto value = nlohmann::json::parse(std::string(trimmed), nullptr, false);
  std::string ts;
  if (value.is_object()) {
    auto it = value.find("ts");
    if (it != value.end() && it->is_string()) ts = it->get<std::string>();
  }
  auto at = parse_rfc3339(ts);
  if (!at) return false;
  // The division drops the started day, so a record of exactly kMaxAgeDays days and 23 hours is
  // not yet too old. A time stamp in the future gives zero or a negative age and causes no
  // rotation.
  const std::int64_t age_days = (unix_now() - *at) / 86400;
  return age_days > static_cast<std::int64_t>(AuditLog::kMaxAgeDays);
}

}  // namespace

// A value outside the table gives "unknown" instead of reading past its end.
std::string_view name(AuditAction action) {
  const auto i = static_cast<std::size_t>(action);
  return i < kActionNames.size() ? kActionNames[i] : std::string_view("unknown");
}

// Fills only the time, action and result; the optional details are left to the caller.
AuditRecord AuditRecord::make(AuditAction action, bool success) {
  AuditRecord r;
  r.ts = now_rfc3339();
  r.action = action;
  r.success = success;
  return r;
}

std::string display(const AuditError& e) {
  switch (e.kind) {
    case AuditErrorKind::Io: return "audit log IO failed at " + e.path + ": " + display(e.source);
    case AuditErrorKind::Serialize: return "audit log serialization failed: " + e.message;
    case AuditErrorKind::Rotation: return "rotation failed: " + e.message;
  }
  return e.message;
}

// Fields appear in the order set here, and absent details are left out. The dump has no
// indentation and escapes line breaks inside texts, so a record takes exactly one line.
Result<std::string, AuditError> serialize_audit_record(const AuditRecord& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ts"] = r.ts;
  j["action"] = std::string(name(r.action));
  if (r.demand_id) j["demand_id"] = *r.demand_id;
  if (r.cert_thumbprint) j["cert_thumbprint"] = *r.cert_thumbprint;
  j["success"] = r.success;
  if (r.error) j["error"] = *r.error;
  if (r.file) j["file"] = *r.file;
  if (r.pades_level) j["pades_level"] = *r.pades_level;
  if (r.role_name) j["role_name"] = *r.role_name;
  if (r.has_role) j["has_role"] = *r.has_role;
  if (r.role_len) j["role_len"] = *r.role_len;
  if (r.role_mac) j["role_mac"] = *r.role_mac;
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& ex) {
    // A text that is not valid UTF-8 cannot be a JSON string.
    AuditError e;
    e.kind = AuditErrorKind::Serialize;
    e.message = ex.what();
    return fail(std::move(e));
  }
}

// Kept behind a pointer because a mutex cannot be moved while AuditLog can. The path is set in
// open before the log is handed out; later reads of it and of the limits happen outside the lock.
struct AuditLog::State {
  std::filesystem::path path;
  mutable std::mutex lock;
  platform::File file;  // guarded by lock
  std::uint64_t max_bytes = kMaxBytes;
  std::uint32_t max_age_days = kMaxAgeDays;
  std::uint32_t keep_files = kKeepFiles;

  // The size rule, and at open also the age rule. The checks that only
  // decide whether to rotate never fail.
  bool rotation_due(bool check_age) const {
    // A file whose size cannot be read is not rotated. One of exactly max_bytes stays; a single
    // byte more makes it due.
    std::uint64_t size = 0;
    if (platform::file_size(path, size) != 0) return false;
    if (size > max_bytes) return true;
    return check_age && size > 0 && first_record_too_old(path);
  }

  // Two writers that saw the same oversized file, in this process (the
  // mutex) or in another one (the folder lock), rotate it once: the second
  // finds the fresh file and stops.
  Result<void, AuditError> rotate_if_due(bool check_age) {
    // The mutex comes first, then the folder lock, and both are held until the rotation is
    // finished. If the folder lock cannot be had, rotation goes ahead under the mutex alone.
    std::lock_guard<std::mutex> g(lock);
    platform::File folder_lock;
    (void)platform::lock_folder(path.parent_path(), folder_lock);  // best effort
    if (!rotation_due(check_age)) return ok;
    return rotate_locked();
  }

  // Rotation proper; the caller holds `lock`.
  Result<void, AuditError> rotate_locked() {
    // Names are shifted from the oldest down, so each target is free before its successor moves
    // in. With keep_files at 3: .3 is deleted, .2 becomes .3, .1 becomes .2, and the current log
    // then becomes .1. In the opposite order, each rename would overwrite a log not yet moved.
    for (std::uint32_t n = keep_files; n >= 2; --n) {
      const auto older = generation(path, n);
      const auto newer = generation(path, n - 1);
      // A gap in the numbering is left alone, and the older log above it is kept.
      if (!platform::exists(newer)) continue;
      if (platform::exists(older)) {
        if (int e = platform::remove_file(older)) return fail(rotation_error(IoError::from_errno(e).message));
      }
      if (int e = platform::rename_replace(newer, older))
        return fail(rotation_error(IoError::from_errno(e).message));
    }
    // Clears the two numbers just past the limit; a failure here does not stop the rotation.
    for (std::uint32_t n = keep_files + 1; n <= keep_files + 2; ++n) {
      const auto stray = generation(path, n);
      if (platform::exists(stray)) (void)platform::remove_file(stray);
    }
    if (platform::exists(path)) {
      if (int e = platform::rename_replace(path, generation(path, 1)))
        return fail(rotation_error(IoError::from_errno(e).message));
    }
    // The new file is opened into a local first, so that if this fails, file still holds its
    // previous handle.
    platform::File fresh;
    if (int e = platform::open_append(path, fresh)) return fail(rotation_error(display(io_error(path, e))));
    file = std::move(fresh);
    return ok;
  }
};

AuditLog::AuditLog(std::unique_ptr<State> state) : state_(std::move(state)) {}
AuditLog::AuditLog(AuditLog&&) noexcept = default;
AuditLog& AuditLog::operator=(AuditLog&&) noexcept = default;
// The special members are defined here because deleting the state needs the complete State type,
// which only this source file has.
AuditLog::~AuditLog() = default;

// Must not be called on a log that was moved from, as its state pointer is then null.
const std::filesystem::path& AuditLog::path() const { return state_->path; }

Result<AuditLog, AuditError> AuditLog::open(const std::filesystem::path& folder) {
  if (int e = platform::create_dir_all(folder)) return fail(io_error(folder, e));
  auto state = std::make_unique<State>();
  state->path = folder / "audit.log";
  if (int e = platform::open_append(state->path, state->file)) return fail(io_error(state->path, e));
  AuditLog log(std::move(state));

  // A first look without the locks, which spares them in the usual case; rotate_if_due asks again
  // once it holds them. A failed rotation makes opening fail.
  if (!log.state_->rotation_due(true)) return log;
  if (auto r = log.state_->rotate_if_due(true); !r) return fail(std::move(r).error());  // closes with `log`
  return log;
}

Result<void, AuditError> AuditLog::write(AuditRecord record) const {
  auto json = serialize_audit_record(record);
  if (!json) return fail(std::move(json).error());
  std::string line = std::move(*json);
  // The line break goes out in the same call as the record, so another thread's record cannot come
  // between them.
  line.push_back('\n');
  {
    std::lock_guard<std::mutex> g(state_->lock);
    if (int e = platform::write_all(state_->file, line)) return fail(io_error(state_->path, e));
  }
  std::uint64_t size = 0;
  // This runs after the block above has released the mutex, because rotate_if_due takes the same
  // mutex, which is not recursive. An error returned from the rotation does not mean the record is
  // missing: it has already been appended.
  if (platform::file_size(state_->path, size) != 0 || size <= state_->max_bytes) return ok;
  return state_->rotate_if_due(false);
}

// Rotates whatever the size or age of the log.
Result<void, AuditError> AuditLog::rotate() const {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->rotate_locked();
}

}  // namespace ravlek::core
