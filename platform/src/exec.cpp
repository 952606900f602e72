/*
 * Prepares what survives an exec (unwritten stream buffers, signal mask, descriptors) and then
 * calls execv. The pointer array borrows the caller's strings, so both must stay alive until that
 * call. Code after execv runs only when it failed, and undoes the mask change.
 */
#include "ravlek/platform/exec.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace ravlek::platform {

namespace {

// Marks every descriptor above 2 close-on-exec rather than closing it, so a
// failed exec leaves the running program's descriptors usable.
void mark_all_cloexec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: walk the descriptor table instead.
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor of this listing, which
    // closedir() closes.
    if (end == e->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) (void)::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace

int exec_in_place(const std::string& path, const std::vector<std::string>& argv) {
  if (path.empty() || argv.empty()) return ENOENT;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  (void)std::fflush(nullptr);
  sigset_t none;
  sigset_t before;
  sigemptyset(&none);
  (void)::pthread_sigmask(SIG_SETMASK, &none, &before);
  mark_all_cloexec();
  ::execv(path.c_str(), args.data());
  // Saved before another call can change errno.
  const int err = errno;
  (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return err;
}

}  // namespace ravlek::platform
