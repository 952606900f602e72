#pragma once
// Runs a function in a forked child with its standard output and error sent
// to files, so process-wide set-up (the log sink, the terminate handler) and
// process-ending paths (panic) can be tested without touching the test
// process itself.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ravlek::test {

struct ChildResult {
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal ended it
};

inline ChildResult run_in_child(const std::function<void()>& body, const std::filesystem::path& out,
                                const std::filesystem::path& err,
                                const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {}) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    for (const auto& [k, v] : env) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) ::_exit(90);
    ::dup2(o, 1);
    ::dup2(e, 2);
    body();
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return {};
  ChildResult r;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace ravlek::test
