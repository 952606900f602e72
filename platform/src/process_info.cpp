#include "ravlek/platform/process_info.hpp"

#include <limits.h>
#include <unistd.h>

namespace ravlek::platform {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::string> current_exe_path() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace ravlek::platform
