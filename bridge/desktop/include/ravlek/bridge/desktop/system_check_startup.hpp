#pragma once
// The system check's start-up rule: run on its own thread by the set-up when
// the first-run system check was offered before but never seen.
//
// PENDING: the system check's driver checks and window are not built yet;
// the rule keeps its call site in the set-up and does nothing else.
#include <memory>
#include <string>

#include "ravlek/bridge/ui/system_check_state.hpp"

namespace ravlek::bridge::desktop {

class App;

// PENDING (system check): returns at once.
void system_check_startup_rule(App& app, std::shared_ptr<ui::BridgeSystemCheck> state, std::string version,
                               bool whats_new_pending);

}  // namespace ravlek::bridge::desktop
