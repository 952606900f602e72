#pragma once
// The certificate picker's shared state: at most one pending pick, whose
// reply carries the chosen thumbprint (none: cancelled). Installed empty by
// the set-up; the picker flow and its two page commands fill and empty it
// once they are built.
#include <mutex>
#include <optional>
#include <string>

#include "ravlek/core/worker/channel.hpp"

namespace ravlek::bridge::ui {

struct PendingCertPick {
  core::ReplySender<std::optional<std::string>> reply;
};

struct CertPickerState {
  std::mutex mutex;
  std::optional<PendingCertPick> pending;
};

}  // namespace ravlek::bridge::ui
