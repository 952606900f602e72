#pragma once
// Environment variables as the bytes the process received.
#include <optional>
#include <string>

namespace ravlek::platform {

// The variable's value, or nothing when it is absent.
std::optional<std::string> env_bytes(const char* name);

}  // namespace ravlek::platform
