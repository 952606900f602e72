#include "ravlek/platform/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace ravlek::platform {

void UniqueFd::reset() {
  if (fd_ >= 0) {
    // close() is not retried on EINTR: on Linux the descriptor is gone anyway.
    ::close(fd_);
    fd_ = -1;
  }
}

// --- ChildProcess ----------------------------------------------------------

ChildProcess::ChildProcess(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid),
      stdin_(std::move(in)),
      stdout_(std::move(out)),
      stderr_(std::move(err)),
      // glibc 2.36's <sys/pidfd.h> lacks C linkage for C++; the system call
      // itself is the same.
      pidfd_(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1) {}

ChildProcess::~ChildProcess() { dispose(); }

void ChildProcess::sleep_unless_ended(std::chrono::milliseconds d) {
  if (!pidfd_ || reaped_) {
    std::this_thread::sleep_for(d);
    return;
  }
  // The pidfd turns readable when the process ends: the caller's poll loop
  // keeps its interval but sees an ended child at once.
  pollfd p{pidfd_.get(), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(d.count()));
  } while (r < 0 && errno == EINTR);
}

void ChildProcess::dispose() {
  close_all();
  if (pid_ > 0 && !reaped_) {
    kill_group();
    wait();
  }
  pidfd_.reset();
  pid_ = -1;
  reaped_ = false;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(std::exchange(o.reaped_, false)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      pidfd_(std::move(o.pidfd_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    dispose();
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = std::exchange(o.reaped_, false);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    pidfd_ = std::move(o.pidfd_);
  }
  return *this;
}

void ChildProcess::close_all() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
}

static WaitStatus decode_status(int st) {
  if (WIFEXITED(st)) return {WaitStatus::Kind::Exited, WEXITSTATUS(st)};
  if (WIFSIGNALED(st)) return {WaitStatus::Kind::Signaled, WTERMSIG(st)};
  return {WaitStatus::Kind::Failed, EINVAL};
}

WaitStatus ChildProcess::try_wait() {
  if (pid_ <= 0) return {WaitStatus::Kind::Failed, ECHILD};
  if (reaped_) return {WaitStatus::Kind::Failed, ECHILD};
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == 0) return {WaitStatus::Kind::Running, 0};
    if (r == pid_) {
      reaped_ = true;
      return decode_status(st);
    }
    if (errno == EINTR) continue;
    return {WaitStatus::Kind::Failed, errno};
  }
}

WaitStatus ChildProcess::wait() {
  if (pid_ <= 0 || reaped_) return {WaitStatus::Kind::Failed, ECHILD};
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) {
      reaped_ = true;
      return decode_status(st);
    }
    if (r < 0 && errno == EINTR) continue;
    int err = errno;
    // The process can no longer be waited for (someone else reaped it);
    // treat it as gone so the destructor does not try again.
    reaped_ = true;
    return {WaitStatus::Kind::Failed, err};
  }
}

void ChildProcess::kill_group() {
  if (pid_ <= 0) return;
  // The child leads its own group (POSIX_SPAWN_SETPGROUP), so -pid reaches
  // it and every descendant that stayed in the group.
  if (::kill(-pid_, SIGKILL) != 0 && !reaped_) ::kill(pid_, SIGKILL);
}

// --- spawn -----------------------------------------------------------------

namespace {

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t at;
  SpawnAttr() { posix_spawnattr_init(&at); }
  ~SpawnAttr() { posix_spawnattr_destroy(&at); }
};

std::vector<std::string> build_env(const std::vector<EnvOp>& ops) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  for (const auto& op : ops) {
    const std::string prefix = op.name + "=";
    std::size_t w = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i].compare(0, prefix.size(), prefix) == 0) continue;
      if (w != i) out[w] = std::move(out[i]);
      ++w;
    }
    out.resize(w);
    if (op.value) out.push_back(prefix + *op.value);
  }
  return out;
}

std::vector<char*> c_vector(std::vector<std::string>& v) {
  std::vector<char*> p;
  p.reserve(v.size() + 1);
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

SpawnResult spawn_process(const SpawnRequest& req) {
  auto err = [](int e) {
    SpawnResult r;
    r.error = SpawnError{e, os_error_text(e)};
    return r;
  };

  // Pipes: [0] read end, [1] write end; both O_CLOEXEC so that no other
  // child started meanwhile inherits them. dup2 in the child clears the flag
  // on the standard stream only.
  int in_p[2] = {-1, -1}, out_p[2] = {-1, -1}, err_p[2] = {-1, -1};
  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
  if (req.stdin_mode == StdioMode::Pipe) {
    if (::pipe2(in_p, O_CLOEXEC) != 0) return err(errno);
    in_r = UniqueFd(in_p[0]);
    in_w = UniqueFd(in_p[1]);
  }
  if (req.stdin_mode == StdioMode::SocketPair) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_p) != 0) return err(errno);
    in_r = UniqueFd(in_p[0]);  // the child's end
    in_w = UniqueFd(in_p[1]);  // ours
  }
  if (req.stdout_mode == StdioMode::SocketPair || req.stderr_mode == StdioMode::SocketPair) return err(EINVAL);
  if (req.stdout_mode == StdioMode::Pipe) {
    if (::pipe2(out_p, O_CLOEXEC) != 0) return err(errno);
    out_r = UniqueFd(out_p[0]);
    out_w = UniqueFd(out_p[1]);
  }
  if (req.stderr_mode == StdioMode::Pipe) {
    if (::pipe2(err_p, O_CLOEXEC) != 0) return err(errno);
    err_r = UniqueFd(err_p[0]);
    err_w = UniqueFd(err_p[1]);
  }

  FileActions fa;
  auto wire = [&](StdioMode mode, int child_end, int target, int null_flags) -> int {
    switch (mode) {
      case StdioMode::Pipe:
      case StdioMode::SocketPair: return posix_spawn_file_actions_adddup2(&fa.fa, child_end, target);
      case StdioMode::Null: return posix_spawn_file_actions_addopen(&fa.fa, target, "/dev/null", null_flags, 0);
      case StdioMode::Inherit: return 0;
    }
    return 0;
  };
  if (int e = wire(req.stdin_mode, in_r.get(), 0, O_RDONLY)) return err(e);
  if (int e = wire(req.stdout_mode, out_w.get(), 1, O_WRONLY)) return err(e);
  if (int e = wire(req.stderr_mode, err_w.get(), 2, O_WRONLY)) return err(e);
  // Nothing but the three standard streams reaches the child, whatever
  // another part of the process opened without O_CLOEXEC (a listening
  // socket held by a stray grandchild would keep the port busy).
  if (int e = posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3)) return err(e);

  SpawnAttr at;
  // Own process group, so a time-out kills the child with its descendants.
  // Signals the parent ignores (SIGPIPE) are reset: ignored dispositions
  // survive exec, and a child must not inherit ours.
  sigset_t mask, defaults;
  sigemptyset(&mask);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&defaults, s);
  posix_spawnattr_setpgroup(&at.at, 0);
  posix_spawnattr_setsigmask(&at.at, &mask);
  posix_spawnattr_setsigdefault(&at.at, &defaults);
  posix_spawnattr_setflags(&at.at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s;
  argv_s.push_back(req.program);
  for (const auto& a : req.args) argv_s.push_back(a);
  auto argv = c_vector(argv_s);
  auto env_s = build_env(req.env);
  auto envp = c_vector(env_s);

  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the program is an absolute path and no
  // shell or PATH search is involved. glibc reports exec failures (ENOENT,
  // EACCES, ENOEXEC) as the return value.
  int rc = ::posix_spawn(&pid, req.program.c_str(), &fa.fa, &at.at, argv.data(), envp.data());
  if (rc != 0) return err(rc);

  // The child's ends are closed here by the UniqueFd destructors.
  SpawnResult ok;
  ok.child.emplace(pid, std::move(in_w), std::move(out_r), std::move(err_r));
  return ok;
}

// --- descriptors -----------------------------------------------------------

long read_some(int fd, std::span<std::uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return -errno;
  }
}

void shutdown_socket(int fd) {
  if (fd >= 0) (void)::shutdown(fd, SHUT_RDWR);
}

int wait_readable(int fd, int cancel_fd, std::chrono::milliseconds timeout) {
  pollfd p[2] = {{fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
  nfds_t n = cancel_fd >= 0 ? 2 : 1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int ms = -1;
    if (timeout.count() >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
    }
    int r = ::poll(p, n, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (r == 0) return 0;
    if (n == 2 && p[1].revents) return 2;
    if (p[0].revents) return 1;
  }
}

int write_all(int fd, std::span<const std::uint8_t> data) {
  ignore_sigpipe();
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    off += static_cast<std::size_t>(n);
  }
  return 0;
}

CancelEvent::CancelEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void CancelEvent::fire() {
  if (!fd_) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

void set_current_thread_name(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

std::vector<std::string> environment_names() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    out.emplace_back(*e, eq ? static_cast<std::size_t>(eq - *e) : std::strlen(*e));
  }
  return out;
}

std::string os_error_text(int err) {
  char buf[256];
  const char* s = ::strerror_r(err, buf, sizeof buf);
  return std::string(s) + " (os error " + std::to_string(err) + ")";
}


}  // namespace ravlek::platform
