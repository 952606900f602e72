/*
 * Starts a program with posix_spawn, gathers its stdout and stderr through two pipes until both
 * close or a deadline passes, then reaps it and reports how it ended. TestHome lays out a
 * temporary home folder and can write a config.json that names a module by path and SHA-256. The
 * two meet in the environment list: a test puts home_env() into the list it gives to run_child,
 * and so points the child at that folder.
 */
#pragma once
// Running this project's executables as real child processes in the tests,
// with an exact environment, and a HOME whose config.json approves a module.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ravlek/test/module_dir.hpp"
#include "ravlek/test/sha256.hpp"
#include "ravlek/test/temp_dir.hpp"

namespace ravlek::test {

inline std::string helper_exe() { return std::string(RAVLEK_BIN_DIR) + "/ravlek-qes-helper"; }

struct ChildResult {
  int exit_code = -1;  // -1 when killed by a signal
  // Stays 0 unless a signal ended the child; a run cut off at the deadline ordinarily shows
  // SIGKILL here.
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs exe with exactly env (plus PATH), stdin from /dev/null; kills it after
// timeout_s seconds.
inline ChildResult run_child(const std::string& exe, std::vector<std::string> env, int timeout_s = 30,
                             std::vector<std::string> args = {}) {
  // env is taken by value, so the caller's list is untouched. This push must come before the
  // pointers are gathered, since growing the vector can move the strings they point to.
  env.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_p[2], err_p[2];
  // O_CLOEXEC keeps the original pipe ends out of the new program; the copies that dup2 makes on 1
  // and 2 do not carry the flag and stay open there.
  if (pipe2(out_p, O_CLOEXEC) != 0 || pipe2(err_p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_p[1], 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its own write ends, or read would not report end of file after the child
  // is gone and each run would last until the deadline.
  close(out_p[1]);
  close(err_p[1]);
  if (rc != 0) {
    close(out_p[0]);
    close(err_p[0]);
    throw std::runtime_error("posix_spawn failed for " + exe);
  }
  ChildResult r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  pollfd fds[2] = {{out_p[0], POLLIN, 0}, {err_p[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    // The wait is worked out anew on each turn, so a child that keeps printing cannot stretch the
    // total beyond timeout_s.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors, so a finished pipe can stay in the array. POLLHUP counts
      // as well, because a closed pipe without data may report nothing else.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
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

// A temporary HOME whose data folder (.ravlek-qes) holds config.json.
class TestHome {
 public:
  std::filesystem::path home() const { return temp_.path(); }
  std::filesystem::path data_dir() const { return temp_.path() / ".ravlek-qes"; }
  std::string home_env() const { return "HOME=" + home().string(); }
  void write_config(const std::string& json) const { write_file(data_dir() / "config.json", json); }
  // Approves one module the way the system check's manual approval leaves it.
  void approve(const std::filesystem::path& module) const {
    // The hash is that of the module's bytes at this moment; after changing the file, approve it
    // again.
    write_config("{\"pkcs11_module_path\":\"" + module.string() + "\",\"pkcs11_module_sha256\":\"" +
                 sha256_hex(read_file(module)) + "\"}");
  }
  std::string audit_log() const { return read_file(data_dir() / "audit.log"); }

 private:
  TempDir temp_;
};

}  // namespace ravlek::test
