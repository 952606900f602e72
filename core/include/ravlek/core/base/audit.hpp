#pragma once
// The rotating audit trail: one compact JSON object per line in audit.log,
// with audit.log.1 (newest) to audit.log.3 (oldest) beside it. Each record
// and its line feed go out in one write() on an O_APPEND file, so records of
// concurrent processes never interleave.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ravlek/core/base/io_error.hpp"
#include "ravlek/result.hpp"

namespace ravlek::core {

// The 22 action names, in their fixed order.
enum class AuditAction : std::uint8_t {
  HelperStarted = 0,
  HelperStopped = 1,
  ListCerts = 2,
  Sign = 3,
  SignPdf = 4,
  PinPromptShown = 5,
  PinPromptCancelled = 6,
  LoginFailed = 7,
  PinLockedRefused = 8,
  TokenNotFound = 9,
  AutostartEnabled = 10,
  AutostartDisabled = 11,
  UpdateAvailable = 12,
  UpdateInstalled = 13,
  UpdateFailed = 14,
  ManualPkcs11ModuleApproved = 15,
  ManualPkcs11ModuleAutoloaded = 16,
  OriginActionDenied = 17,
  ChildModuleRejected = 18,
  AuditRoleKeyRegenerated = 19,
  TrustRootAdded = 20,
  TrustRootRemoved = 21,
};
inline constexpr std::size_t kAuditActionCount = 22;

// The written name: "helper_started", "list_certs", ...
std::string_view name(AuditAction action);

// One line of the log. Optional members are left out of the line when unset.
struct AuditRecord {
  std::string ts;  // now_rfc3339() at the event
  AuditAction action = AuditAction::HelperStarted;
  std::optional<std::string> demand_id;
  std::optional<std::string> cert_thumbprint;
  bool success = false;
  std::optional<std::string> error;
  std::optional<std::string> file;
  std::optional<std::string> pades_level;
  std::optional<std::string> role_name;
  std::optional<bool> has_role;
  std::optional<std::uint32_t> role_len;
  std::optional<std::string> role_mac;

  // A record stamped now with only ts, action and success set.
  static AuditRecord make(AuditAction action, bool success);
};

enum class AuditErrorKind { Io, Serialize, Rotation };

struct AuditError {
  AuditErrorKind kind = AuditErrorKind::Io;
  std::string path;    // Io: the file or folder
  IoError source;      // Io: the system error
  std::string message; // Serialize: the serialiser's text; Rotation: the reason
};

// "audit log IO failed at {path}: {source}", "audit log serialization
// failed: {message}", "rotation failed: {message}".
std::string display(const AuditError& e);

// The compact JSON line of a record, without the line feed.
Result<std::string, AuditError> serialize_audit_record(const AuditRecord& record);

class AuditLog {
 public:
  static constexpr std::uint64_t kMaxBytes = 10485760;  // 10 MiB
  static constexpr std::uint32_t kMaxAgeDays = 30;
  static constexpr std::uint32_t kKeepFiles = 3;

  // Opens folder/audit.log for appending (creating the folder and the file),
  // rotating it when it is larger than 10 MiB or its first record is older
  // than 30 days.
  static Result<AuditLog, AuditError> open(const std::filesystem::path& folder);

  AuditLog(AuditLog&&) noexcept;
  AuditLog& operator=(AuditLog&&) noexcept;
  ~AuditLog();

  // Appends one record; safe from any thread. May report Rotation although
  // the record itself was written.
  Result<void, AuditError> write(AuditRecord record) const;

  // Full path of the current file.
  const std::filesystem::path& path() const;

  // Shifts the generations and starts an empty audit.log.
  Result<void, AuditError> rotate() const;

 private:
  struct State;
  explicit AuditLog(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Current UTC time as RFC 3339 ("2026-12-19T03:05:53.5Z"; no fraction at a
// whole second).
std::string now_rfc3339();
// The same format for a given instant (nanos < 1e9); "1970-01-01T00:00:00Z"
// when the year falls outside 0000..9999.
std::string format_rfc3339(std::int64_t unix_secs, std::uint32_t nanos);
// Parses an RFC 3339 date-time with any offset into whole Unix seconds.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

}  // namespace ravlek::core
