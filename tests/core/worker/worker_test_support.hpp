#pragma once
// Shared pieces of the worker tests: the helper child program, the check
// that no process of ours outlives a test, a temporary HOME with config.json,
// and a module folder under an allowed root.
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "ravlek/platform/spawn.hpp"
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

// Every test of the worker ends with no child process of the test binary,
// alive or a zombie.
class NoChildLeft : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(platform::child_pids_of(getpid()).empty()) << "a child process outlived the test";
  }
};

// Sets an environment variable for the scope, restoring the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value)
      setenv(name_.c_str(), value->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string sha256_hex_of(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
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
                                               sha256_hex_of(read_file(module)) + "\"}");
  }

 private:
  TempDir temp_;
  ScopedEnv home_env_;
};

// A fresh folder under the allowed module root /usr/local/lib (the roots
// refuse any path through a "tmp" folder); CI runs as root.
class AllowedModuleDir {
 public:
  AllowedModuleDir() {
    std::random_device rd;
    path_ = std::filesystem::path("/usr/local/lib") /
            ("ravlek-worker-test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~AllowedModuleDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  AllowedModuleDir(const AllowedModuleDir&) = delete;
  AllowedModuleDir& operator=(const AllowedModuleDir&) = delete;
  std::filesystem::path operator/(const std::string& n) const { return path_ / n; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace ravlek::test
