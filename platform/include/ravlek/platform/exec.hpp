#pragma once
// Replacing the running program by a fresh start of an executable, in the
// same process (same PID): what a restart of the desktop role is.
#include <string>
#include <vector>

namespace ravlek::platform {

// Executes `path` with `argv` (argv[0] included) and the current
// environment in place of this process. Before the exec: C streams are
// flushed, the calling thread's signal mask is emptied (a new start must not
// inherit blocked signals) and every descriptor above 2 is marked
// close-on-exec, so the new image starts with standard input, output and
// error only. Returns only when the exec failed, with its errno; the signal
// mask is then put back (the descriptors stay open, marked close-on-exec).
int exec_in_place(const std::string& path, const std::vector<std::string>& argv);

}  // namespace ravlek::platform
