/*
 * Sets up a home directory with SoftHSM2 tokens and a config file for tests. The constructor
 * builds the tokens with the fixture script, then records the module's path and SHA-256. The
 * environment helpers give the same settings as strings or set them in this process.
 */
#include "ravlek/test/softhsm_home.hpp"

#include <cstdlib>
#include <stdexcept>

#include "ravlek/test/sha256.hpp"
#include "ravlek/test/token_fixture.hpp"

namespace ravlek::test {

SoftHsmHome::SoftHsmHome() {
  const std::string cmd = "'" RAVLEK_SOURCE_DIR "/tests/fixtures/make-test-token.sh' '" +
                          (root_.path() / "tokens").string() + "' >/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("token fixture failed");
  // Resolving links first makes the recorded path and the hash below refer to the same real file.
  module_ = std::filesystem::canonical(SOFTHSM_MODULE).string();
  write_file(home() / ".ravlek-qes" / "config.json", "{\"pkcs11_module_path\":\"" + module_ +
                                                         "\",\"pkcs11_module_sha256\":\"" +
                                                         sha256_hex(read_file(module_)) + "\"}");
}

std::string SoftHsmHome::home_env() const { return "HOME=" + home().string(); }

std::string SoftHsmHome::conf_env() const { return "SOFTHSM2_CONF=" + conf().string(); }

void SoftHsmHome::apply_env() const {
  setenv("HOME", home().c_str(), 1);
  setenv("SOFTHSM2_CONF", conf().c_str(), 1);
}

}  // namespace ravlek::test
