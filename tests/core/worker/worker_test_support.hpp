#pragma once
// Shared pieces of the worker tests: the helper child program, whether a
// process is still alive, and a temporary HOME with config.json.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ravlek/test/module_dir.hpp"
#include "ravlek/test/no_child_left.hpp"
#include "ravlek/test/scoped_env.hpp"
#include "ravlek/test/sha256.hpp"
#include "ravlek/test/temp_dir.hpp"

namespace ravlek::test {

inline std::string test_child_exe() { return std::string(RAVLEK_BIN_DIR) + "/ravlek-test-child"; }

// Alive means the process exists and is not a zombie (an orphan's zombie may
// wait for a reaper that a container does not have).
inline bool process_alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  auto rp = line.rfind(')');
  return rp != std::string::npos && rp + 2 < line.size() && line[rp + 2] != 'Z';
}

// A temporary HOME (set for the scope, so list children read its
// config.json) whose data folder may approve one module.
class WorkerHome {
 public:
  WorkerHome() : home_env_("HOME", temp_.path().string()) {}
  std::filesystem::path data_dir() const { return temp_.path() / ".ravlek-qes"; }
  void approve(const std::filesystem::path& module) const {
    write_file(data_dir() / "config.json", "{\"pkcs11_module_path\":\"" + module.string() +
                                               "\",\"pkcs11_module_sha256\":\"" +
                                               sha256_hex(read_file(module)) + "\"}");
  }

 private:
  TempDir temp_;
  ScopedEnv home_env_;
};

}  // namespace ravlek::test
