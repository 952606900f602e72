#pragma once
// The admission of a child's module path before anything is loaded, and the
// module list of the desktop process.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ravlek/core/middleware/candidates.hpp"

namespace ravlek::core {

// Why a child refuses its module path.
enum class ModulePathRejection : std::uint8_t {
  NotAbsolute = 0,
  NotKnown = 1,
  PinMismatch = 2,
  TargetOutsideSystemDir = 3,
};

// "not_absolute", "not_known", "pin_mismatch", "target_outside_system_dir".
std::string display(ModulePathRejection r);

// Admission of a module path: no value means admitted.
using ModuleAdmission = std::optional<ModulePathRejection>;

// Argument of check_module_path: the resolved approved path (if any) and the
// SHA-256 text its file must have.
struct ApprovedModule {
  std::optional<std::string> path;
  std::string sha256;
};

ModuleAdmission check_module_path(const std::string& path,
                                  const std::vector<CandidateModule>& candidates,
                                  const ApprovedModule& approved);
// Full admission of a child's module path with config.json and the trial token
// (RAVLEK_MODULE_TRIAL_TOKEN).
ModuleAdmission check_module_trial_token(const std::string& path);
// Runs check_module_trial_token; on refusal writes the standard-error line and
// the data-folder audit record. Returns 0 when admitted, 1 when refused.
int admit_child_module(const std::string& path);

// The modules the desktop process tries, in order: the approved hand-picked
// module (while its file keeps its SHA-256), then the installed candidates.
std::vector<CandidateModule> auto_select_module();

}  // namespace ravlek::core
