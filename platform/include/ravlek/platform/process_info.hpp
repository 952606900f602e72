#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace ravlek::platform {

// The id of the current process.
std::uint32_t current_pid();
// Absolute path of the running executable (/proc/self/exe resolved).
std::optional<std::string> current_exe_path();

}  // namespace ravlek::platform
