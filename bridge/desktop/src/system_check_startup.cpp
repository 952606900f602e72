#include "ravlek/bridge/desktop/system_check_startup.hpp"

namespace ravlek::bridge::desktop {

// Pending the system check; see the header.
void system_check_startup_rule(App&, std::shared_ptr<ui::BridgeSystemCheck>, std::string, bool) {}

}  // namespace ravlek::bridge::desktop
