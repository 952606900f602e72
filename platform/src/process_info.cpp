/*
 * Answers questions about the running process straight from the kernel and ties its life to its
 * parent's. The optional form of current_exe_path() drops the errno of the other one.
 */
#include "ravlek/platform/process_info.hpp"

#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace ravlek::platform {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

int current_exe_path(std::string& out) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return errno;
  // A link text that fills the buffer may have been cut.
  if (static_cast<std::size_t>(n) >= sizeof buf) return ENAMETOOLONG;
  if (n == 0) return ENOENT;
  // readlink() adds no terminating zero, so the length must be passed.
  out.assign(buf, static_cast<std::size_t>(n));
  return 0;
}

bool end_with_parent(std::uint32_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  // Checked after the request: a parent that ended earlier sends no signal, but the parent id has
  // changed by then.
  return static_cast<std::uint32_t>(::getppid()) == parent;
}

std::optional<std::string> current_exe_path() {
  std::string path;
  if (current_exe_path(path) != 0) return std::nullopt;
  return path;
}

}  // namespace ravlek::platform
