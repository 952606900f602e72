#pragma once
// Child processes of the tests and benchmarks, all started here: this
// project's executables and other programs run to their end with their
// output read, children in a process group of their own so that whatever
// they start is ended with them, a function run in a forked child, and an
// Xvfb of their own.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ravlek::test {

// How a child run to its end ended.
struct ChildResult {
  int exit_code = -1;  // -1 when it did not exit of itself
  int signal = 0;      // the signal that ended it
  std::string out;
  std::string err;
};

// Runs `args` (argv[0] a full path) with exactly `env`, stdin from
// /dev/null, its standard output and error read apart; killed after
// `timeout`. Throws std::runtime_error when it cannot start.
ChildResult run_captured(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         std::chrono::milliseconds timeout);

// The helper as built, the executable every child role runs.
std::string helper_exe();

// Runs this project's executable `exe` with `args`, exactly `env` plus PATH,
// and a time-out of `timeout_s` seconds.
ChildResult run_child(const std::string& exe, std::vector<std::string> env, int timeout_s = 30,
                      std::vector<std::string> args = {});

// Runs `body` in a forked child whose standard output and error go to the
// files `out` and `err` (the result's texts stay empty), with `env` set or
// (nullopt) unset first, so that process-wide set-up (the log sink, the
// terminate handler) and process-ending paths (panic) can be tested without
// touching the test process itself. The child exits 0 after `body`.
ChildResult run_in_child(const std::function<void()>& body, const std::filesystem::path& out,
                         const std::filesystem::path& err,
                         const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {});

// Starts `args` (argv[0] a full path) leading a new process group, stdin
// from /dev/null. `env` replaces the environment when given; `output`
// receives stdout and stderr (appended) when given. -1 when it cannot start.
pid_t spawn_group(const std::vector<std::string>& args, const std::optional<std::vector<std::string>>& env = {},
                  const std::optional<std::filesystem::path>& output = {});

// Ends the group `pid` leads: TERM, KILL after 5 s, and reaps the leader.
void stop_group(pid_t pid);

// How a program run by run_to_end ended: its exit code (-1 when it did not
// exit of itself) and all it wrote to its standard output.
struct Finished {
  int exit_code = -1;
  std::string out;
};

// Runs `args` (argv[0] a full path) with exactly `env` (this process's
// environment when none is given), stdin and stderr on /dev/null, reads its
// standard output to the end and reaps it; nullopt when it cannot start. No
// time limit: for programs that end of themselves.
std::optional<Finished> run_to_end(const std::vector<std::string>& args,
                                   const std::optional<std::vector<std::string>>& env = {});

// Processes whose parent is pid (from /proc), zombies included.
std::vector<pid_t> child_pids_of(pid_t pid);
// Every living (not zombie) descendant of `pid`, children first, with its
// command name (/proc/<pid>/comm, at most 15 bytes).
struct Descendant {
  pid_t pid = -1;
  std::string name;
};
std::vector<Descendant> descendants_of(pid_t pid);
// The WebKit helper processes (network, web) among them.
std::vector<Descendant> webkit_processes_of(pid_t pid);

// Xvfb on a display number it picks itself (-displayfd), ended with this object.
class Xvfb {
 public:
  explicit Xvfb(const std::string& screen = "1280x800x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  // ":N", empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  void start(const std::string& screen);
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace ravlek::test
