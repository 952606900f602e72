#pragma once
// Child processes: posix_spawn without a shell, O_CLOEXEC pipes, each child
// in its own process group, and the few descriptor operations the child
// runner needs (bounded reads, full writes, group kill, non-blocking reap).
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravlek::platform {

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// What a child's standard stream is connected to. SocketPair (standard input
// only) connects it to one end of a Unix stream socket pair, the other end
// being stdin_pipe(): one descriptor that carries both directions.
enum class StdioMode : std::uint8_t { Null, Pipe, Inherit, SocketPair };

// One environment change, applied over the parent's environment in order;
// no value removes the variable.
struct EnvOp {
  std::string name;
  std::optional<std::string> value;
};

struct SpawnRequest {
  std::string program;              // absolute path; no PATH search, no shell
  std::vector<std::string> args;    // argv[1..]; argv[0] is the program path
  std::vector<EnvOp> env;           // last op on a name wins
  StdioMode stdin_mode = StdioMode::Null;
  StdioMode stdout_mode = StdioMode::Pipe;
  StdioMode stderr_mode = StdioMode::Pipe;
};

struct SpawnError {
  int os_code = 0;      // errno (ENOEXEC for an executable of the wrong kind)
  std::string message;  // the system's text
};

// How a reap attempt ended.
struct WaitStatus {
  enum class Kind : std::uint8_t { Running, Exited, Signaled, Failed } kind = Kind::Running;
  int code = 0;         // Exited: exit status; Signaled: signal number; Failed: errno
};

// A started child. Dropping one that was not reaped kills its process group
// and reaps it, so no child outlives its owner.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err);
  ~ChildProcess();
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // Non-blocking: Running while the child lives.
  WaitStatus try_wait();
  // Sleeps at most `d`, returning early once the child has ended (through a
  // pidfd; a plain sleep where the kernel has none). Reaps nothing.
  void sleep_unless_ended(std::chrono::milliseconds d);
  // Blocks until the child has ended (retries EINTR).
  WaitStatus wait();
  // SIGKILL to the child's whole process group (its descendants included);
  // errors ignored. Also used after the child ended, for descendants that
  // still hold its pipes.
  void kill_group();

 private:
  void close_all();
  void dispose();
  pid_t pid_ = -1;
  bool reaped_ = false;
  UniqueFd stdin_, stdout_, stderr_;
  UniqueFd pidfd_;
};

// Starts the program with posix_spawn in a process group of its own. Pipe
// ends kept by the parent are O_CLOEXEC, so no other child inherits them, and
// every descriptor above 2 is closed in the child.
struct SpawnResult {
  std::optional<ChildProcess> child;  // set on success
  SpawnError error;                   // otherwise
};
SpawnResult spawn_process(const SpawnRequest& req);

// One read; retries EINTR. Returns bytes read (0 at end of file) or -errno.
long read_some(int fd, std::span<std::uint8_t> buf);
// Waits until fd is readable (or hung up) or the cancel fd is readable, at
// most timeout (negative: no limit). 1 readable, 0 timeout, 2 cancelled,
// -errno on error.
int wait_readable(int fd, int cancel_fd, std::chrono::milliseconds timeout);
// Writes every byte; retries EINTR and short writes. Returns 0 or -errno
// (EPIPE when the reader is gone; SIGPIPE is ignored process-wide first).
int write_all(int fd, std::span<const std::uint8_t> data);

// shutdown(SHUT_RDWR) of a socket: a reader blocked on it (in this process or
// the peer) sees the end of the stream. Errors ignored.
void shutdown_socket(int fd);

// A one-way signal between threads (an eventfd): the reader threads of a
// child watch it, so a join can be bounded even when a pipe never closes.
class CancelEvent {
 public:
  CancelEvent();
  int fd() const { return fd_.get(); }
  void fire();

 private:
  UniqueFd fd_;
};

// SIGPIPE to SIG_IGN, once per process: a write to a child that died must
// not end the desktop process. SIGCHLD is never touched.
void ignore_sigpipe();

// Names the calling thread (at most 15 bytes show), as tools like ps and
// gdb list it.
void set_current_thread_name(const char* name);

// Names of the current process's environment variables, in environ order.
std::vector<std::string> environment_names();

// strerror text with the code: "No such file or directory (os error 2)".
std::string os_error_text(int err);


}  // namespace ravlek::platform
