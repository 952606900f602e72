#pragma once
// Pieces shared by the signing tests: a temporary HOME whose config.json
// approves one module, the stand-in and the real sign-worker, a file's lines
// and bytes as hex text.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ravlek/core/base/app_dirs.hpp"
#include "ravlek/core/middleware/candidates.hpp"
#include "ravlek/test/module_dir.hpp"
#include "ravlek/test/no_child_left.hpp"
#include "ravlek/test/scoped_env.hpp"
#include "ravlek/test/temp_dir.hpp"

namespace ravlek::test {

inline std::string standin_exe() { return std::string(RAVLEK_BIN_DIR) + "/ravlek-sign-worker-standin"; }
inline std::string real_sign_worker_exe() { return std::string(RAVLEK_BIN_DIR) + "/sign-worker"; }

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

}  // namespace ravlek::test
