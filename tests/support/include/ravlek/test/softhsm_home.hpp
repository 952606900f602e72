#pragma once
#include <filesystem>
#include <string>

#include "ravlek/test/temp_dir.hpp"

namespace ravlek::test {

// Fresh fixture tokens, built by tests/fixtures/make-test-token.sh in a
// temporary folder of their own (the benchmarks run outside ctest, with no
// master set-up to copy), and a HOME beside them whose config.json approves
// SoftHSM2's canonical path. Removed with the object.
class SoftHsmHome {
 public:
  // Throws std::runtime_error when the tokens cannot be built.
  SoftHsmHome();
  SoftHsmHome(const SoftHsmHome&) = delete;
  SoftHsmHome& operator=(const SoftHsmHome&) = delete;

  // SoftHSM2's canonical path, the one config.json approves.
  const std::string& module() const { return module_; }
  // "HOME=<home>" and "SOFTHSM2_CONF=<the tokens' softhsm2.conf>" for a
  // child's environment.
  std::string home_env() const;
  std::string conf_env() const;
  // Sets HOME and SOFTHSM2_CONF in this process, for the children it starts.
  void apply_env() const;

 private:
  std::filesystem::path home() const { return root_.path() / "home"; }
  std::filesystem::path conf() const { return root_.path() / "tokens" / "softhsm2.conf"; }

  TempDir root_;
  std::string module_;
};

}  // namespace ravlek::test
