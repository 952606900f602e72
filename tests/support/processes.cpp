#include "ravlek/test/processes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace ravlek::test {

namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn_with(std::vector<std::string> args, const std::optional<std::vector<std::string>>& env,
                 const std::optional<std::filesystem::path>& output, int close_fd) {
  std::vector<std::string> env_texts = env.value_or(std::vector<std::string>{});
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env_texts);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (output) {
    posix_spawn_file_actions_addopen(&fa, 1, output->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  if (close_fd >= 0) posix_spawn_file_actions_addclose(&fa, close_fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), env ? envp.data() : environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

}  // namespace

pid_t spawn_group(const std::vector<std::string>& args, const std::optional<std::vector<std::string>>& env,
                  const std::optional<std::filesystem::path>& output) {
  return spawn_with(args, env, output, -1);
}

void stop_group(pid_t pid) {
  using namespace std::chrono_literals;
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      kill(-pid, SIGKILL);  // anything the leader left behind
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

Xvfb::Xvfb(const std::string& screen) {
  int fds[2];
  if (pipe(fds) != 0) return;
  // Xvfb's own messages go nowhere: the display number is all we need of it.
  pid_ = spawn_with({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp"},
                    std::nullopt, std::filesystem::path("/dev/null"), fds[0]);
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  char c;
  while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() { stop_group(pid_); }

}  // namespace ravlek::test
