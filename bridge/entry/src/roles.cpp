#include "ravlek/bridge/roles.hpp"

namespace ravlek::bridge {

std::optional<int> run_child_role_if_requested() { return std::nullopt; }

}  // namespace ravlek::bridge
