#pragma once
// Pieces shared by the signing tests: a temporary HOME whose config.json
// approves one module, the stand-in sign-worker, a module folder under an
// allowed root for copies of the fake module, and environment scopes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ravlek/core/app_dirs.hpp"
#include "ravlek/core/middleware.hpp"
#include "ravlek/platform/spawn.hpp"
#include "ravlek/test/temp_dir.hpp"

namespace ravlek::test {

inline std::string standin_exe() { return std::string(RAVLEK_BIN_DIR) + "/ravlek-sign-worker-standin"; }
inline std::string real_sign_worker_exe() { return std::string(RAVLEK_BIN_DIR) + "/sign-worker"; }

// Sets (or removes) an environment variable for the scope.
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

// A HOME of its own whose config.json approves `module` (its canonical path
// and SHA-256), the way a user approves a hand-picked module. Children see
// it too, since they inherit HOME.
class ApprovedHome {
 public:
  explicit ApprovedHome(const std::string& module) : home_env_("HOME", home_.path().string()) {
    if (module.empty()) return;
    core::Config cfg;
    cfg.pkcs11_module_path = core::canonicalize_path(module).value_or(module);
    cfg.pkcs11_module_sha256 = core::sha256_file_hex(*cfg.pkcs11_module_path).value_or("");
    auto saved = core::save_config(home_.path() / ".ravlek-qes" / "config.json", cfg);
    EXPECT_TRUE(saved.has_value());
  }
  const std::filesystem::path& path() const { return home_.path(); }

 private:
  TempDir home_;
  ScopedEnv home_env_;
};

// A folder under /opt (an allowed module root, no "tmp" component) for
// copies of the fake module; removed with the object.
class OptModuleDir {
 public:
  OptModuleDir() {
    std::random_device rd;
    path_ = "/opt/ravlek-signing-test-" + std::to_string(getpid()) + "-" + std::to_string(rd() % 100000);
    std::filesystem::create_directories(path_);
  }
  ~OptModuleDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  OptModuleDir(const OptModuleDir&) = delete;
  OptModuleDir& operator=(const OptModuleDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

inline std::string hex_of(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Every signing test ends with no child process of the test binary left.
class NoChildLeft : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(platform::child_pids_of(getpid()).empty()) << "a child process outlived the test";
  }
};

}  // namespace ravlek::test
