#pragma once
// The system check's two pieces of shared state, installed by the desktop
// role while it builds its application object, before any window or command
// exists. The check engine and its window fill them in.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ravlek::bridge::ui {

struct BridgeSystemCheck {
  std::mutex mutex;
  std::uint64_t run_counter = 0;
  // The last report; its own type arrives with the check engine.
  std::optional<nlohmann::json> last_report;
  bool running = false;
  bool first_run = false;
};

// The hand-picked middleware path waiting for approval.
struct PendingManualPick {
  std::mutex mutex;
  std::optional<std::string> path;
};

}  // namespace ravlek::bridge::ui
