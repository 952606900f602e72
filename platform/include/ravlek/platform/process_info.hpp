#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace ravlek::platform {

// The id of the current process.
std::uint32_t current_pid();
// Absolute path of the running executable (/proc/self/exe resolved).
std::optional<std::string> current_exe_path();
// The same, with the system's reason on failure: 0 or the errno (ENAMETOOLONG
// for a path that does not fit).
int current_exe_path(std::string& out);

// Asks the kernel to kill this process (SIGKILL) when the thread that started
// it ends, for a child that must not outlive its parent. False when the parent
// is no longer `parent` (it ended before the request took hold).
bool end_with_parent(std::uint32_t parent);

}  // namespace ravlek::platform
