/*
 * Starts child processes for the tests, gathers their output and reaps them. Programs are launched
 * through spawn_with, which turns a few options into posix_spawn actions; run_in_child forks
 * instead, since it runs a function of this very process. The run_* calls return only after their
 * child has been reaped, while a pid from spawn_group stays with the caller until stop_group ends
 * its whole group. The process lists at the end are read from /proc anew at each call and are
 * snapshots that may be out of date at once.
 */
#include "ravlek/test/processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ravlek/platform/spawn.hpp"

// POSIX leaves this declaration to the program. It is what a child gets when no environment is
// given.
extern char** environ;

namespace ravlek::test {

namespace {

// The result points into `texts`, which must outlive it and stay unchanged. The closing null is
// how posix_spawn finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// How a child's standard output and error are set up (stdin is always
// /dev/null), and whether it leads a process group of its own.
struct SpawnOptions {
  std::optional<std::filesystem::path> output;  // stdout and stderr appended to this file
  int stdout_fd = -1;                           // else stdout onto this descriptor, stderr to /dev/null
  int stderr_fd = -1;                           // ... or onto this one when given
  int close_fd = -1;                            // a descriptor the child must not keep
  // When off, the child stays in the caller's group, and stop_group is no use for it: no group
  // bears its pid.
  bool own_group = true;
};

// Returns -1 on failure. `args` must not be empty, and argv[0] is taken as a path, with no search
// along PATH. With neither `output` nor `stdout_fd` set, the child inherits this process's stdout
// and stderr.
pid_t spawn_with(std::vector<std::string> args, const std::optional<std::vector<std::string>>& env,
                 const SpawnOptions& o) {
  std::vector<std::string> env_texts = env.value_or(std::vector<std::string>{});
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env_texts);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (o.output) {
    posix_spawn_file_actions_addopen(&fa, 1, o.output->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The actions run in the order they are added: descriptor 1 must be open on the file before 2
    // is made a copy of it.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else if (o.stdout_fd >= 0) {
    // dup2 leaves the copy without close-on-exec, so the child keeps 1 and 2 while the O_CLOEXEC
    // pipe ends themselves close on exec.
    posix_spawn_file_actions_adddup2(&fa, o.stdout_fd, 1);
    if (o.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&fa, o.stderr_fd, 2);
    else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (o.close_fd >= 0) posix_spawn_file_actions_addclose(&fa, o.close_fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (o.own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered like the child's pid, which lets stop_group signal -pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  // An env that is given but empty yields an empty environment; only a missing one falls back to
  // environ.
  if (posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), env ? envp.data() : environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

}  // namespace

pid_t spawn_group(const std::vector<std::string>& args, const std::optional<std::vector<std::string>>& env,
                  const std::optional<std::filesystem::path>& output) {
  SpawnOptions o;
  o.output = output;
  return spawn_with(args, env, o);
}

std::optional<Finished> run_to_end(const std::vector<std::string>& args,
                                   const std::optional<std::vector<std::string>>& env) {
  int p[2];
  // Close-on-exec keeps the write end out of other children started meanwhile; one holding it
  // would delay the end of the output.
  if (pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  SpawnOptions o;
  o.stdout_fd = p[1];
  o.own_group = false;
  const pid_t pid = spawn_with(args, env, o);
  // This process's copy of the write end has to go, or the read loop below would never see the end
  // of the output.
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    return std::nullopt;
  }
  Finished f;
  char buf[65536];
  // Reads before waiting: a child that fills the pipe blocks until somebody reads, so waiting
  // first could hang both.
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) f.out.append(buf, static_cast<std::size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) f.exit_code = WEXITSTATUS(status);
  return f;
}

ChildResult run_captured(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout) {
  int out_p[2], err_p[2];
  if (pipe2(out_p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(err_p, O_CLOEXEC) != 0) {
    close(out_p[0]);
    close(out_p[1]);
    throw std::runtime_error("pipe");
  }
  SpawnOptions o;
  o.stdout_fd = out_p[1];
  o.stderr_fd = err_p[1];
  o.own_group = false;
  const pid_t pid = spawn_with(args, env, o);
  close(out_p[1]);
  close(err_p[1]);
  if (pid < 0) {
    close(out_p[0]);
    close(err_p[0]);
    throw std::runtime_error("posix_spawn failed for " + args.at(0));
  }
  ChildResult r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out_p[0], POLLIN, 0}, {err_p[0], POLLIN, 0}};
  // Counts the pipes still open; the loop ends when both have reached their end or the time is up.
  int open_fds = 2;
  while (open_fds > 0) {
    // Worked out anew on each pass from one fixed deadline, so steady output cannot stretch the
    // limit: of 5000 ms, 3800 are left after 1200.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // What was read so far is kept, and the result then normally shows signal 9 with exit_code
      // -1.
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A closed write end may be reported as POLLHUP without POLLIN, so it has to lead to a read
      // too, which then returns 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips entries with a negative descriptor, so the other pipe can be read on alone.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

std::string helper_exe() { return std::string(RAVLEK_BIN_DIR) + "/ravlek-qes-helper"; }

ChildResult run_child(const std::string& exe, std::vector<std::string> env, int timeout_s,
                      std::vector<std::string> args) {
  env.push_back("PATH=/usr/bin:/bin");
  args.insert(args.begin(), exe);
  return run_captured(args, env, std::chrono::seconds(timeout_s));
}

ChildResult run_in_child(const std::function<void()>& body, const std::filesystem::path& out,
                         const std::filesystem::path& err,
                         const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
  // Text still buffered would be copied by fork and written a second time by the child's own
  // flush.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    for (const auto& [k, v] : env) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Exit code 90 tells the caller that an output file could not be opened and `body` never ran.
    if (o < 0 || e < 0) _exit(90);
    dup2(o, 1);
    dup2(e, 2);
    body();
    std::fflush(nullptr);
    // _exit skips the exit handlers and static destructors inherited from the test process. It
    // does not flush stdio either, hence the call before it.
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return {};
  ChildResult r;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

void stop_group(pid_t pid) {
  using namespace std::chrono_literals;
  // With 0, kill would signal the caller's own group; -1 is what a failed start leaves behind.
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  // 50 rounds of 100 ms make the 5 s of grace.
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      kill(-pid, SIGKILL);  // anything the leader left behind
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  kill(-pid, SIGKILL);
  // May block without a limit, since SIGKILL cannot be caught or ignored.
  waitpid(pid, nullptr, 0);
}

Xvfb::Xvfb(const std::string& screen) {
  // An X server that another test starts at the same moment may take the
  // display number this one tried, and this one then ends without a number:
  // try again a few times.
  for (int attempt = 0; attempt < 5 && display_.empty(); ++attempt) {
    if (attempt > 0) {
      // start() overwrites pid_, so the failed server is ended and reaped first.
      stop_group(pid_);
      pid_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    start(screen);
  }
}

void Xvfb::start(const std::string& screen) {
  int fds[2];
  // No close-on-exec here, unlike the other pipes: Xvfb must inherit the write end, whose number
  // it gets as an argument.
  if (pipe(fds) != 0) return;
  // Xvfb's own messages go nowhere: the display number is all we need of it.
  SpawnOptions o;
  o.output = std::filesystem::path("/dev/null");
  o.close_fd = fds[0];
  pid_ = spawn_with({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp"},
                    std::nullopt, o);
  // Without this, an Xvfb that dies early would not end the read, and the loop would sit out its
  // 10 s.
  close(fds[1]);
  // Read byte by byte up to the newline: "7" gives display ":7". Nothing read leaves display_
  // empty, which makes the constructor try again.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  char c;
  while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() { stop_group(pid_); }

namespace {
// The state letter of /proc/<pid>/stat (after the command's closing
// parenthesis), and the command name.
bool alive_with_name(pid_t pid, std::string* name) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto rp = line.rfind(')');
  // In "412 (sh) S 1" the last ')' is at index 7 and the state letter two further on, at 9.
  if (rp == std::string::npos || rp + 2 >= line.size() || line[rp + 2] == 'Z') return false;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::getline(comm, *name);
  return true;
}
}  // namespace

std::vector<pid_t> child_pids_of(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long p = std::strtol(e->d_name, &end, 10);
    // Passes over entries that are not process numbers, such as "self" or "meminfo".
    if (!end || *end != '\0' || p <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    // A process may end between the listing and this read; it is then left out.
    if (!std::getline(f, line)) continue;
    // The command name is in parentheses and may hold blanks: parse after
    // the last ')'.
    auto rp = line.rfind(')');
    if (rp == std::string::npos) continue;
    // From "412 (sh) S 1" this leaves " S 1": state S, parent 1.
    std::istringstream rest(line.substr(rp + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(static_cast<pid_t>(p));
  }
  ::closedir(d);
  return out;
}

std::vector<Descendant> descendants_of(pid_t pid) {
  std::vector<Descendant> out;
  // Parents still to be searched, used as a stack. If 10 has the children 11 and 12, and 12 has
  // 13, the result is 11, 12, 13.
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    for (pid_t child : child_pids_of(parent)) {
      Descendant d{child, {}};
      // Zombies and processes already gone are not listed.
      if (alive_with_name(child, &d.name)) out.push_back(d);
      todo.push_back(child);
    }
  }
  return out;
}

std::vector<Descendant> webkit_processes_of(pid_t pid) {
  // A prefix is enough and survives the cut to 15 bytes, which turns WebKitNetworkProcess into
  // "WebKitNetworkPr".
  std::vector<Descendant> out;
  for (auto& d : descendants_of(pid))
    if (d.name.rfind("WebKit", 0) == 0) out.push_back(std::move(d));
  return out;
}

}  // namespace ravlek::test
