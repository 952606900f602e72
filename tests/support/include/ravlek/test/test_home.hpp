#pragma once
// A temporary HOME for the child roles, whose data folder (.ravlek-qes)
// holds config.json, and one that approves a module.
#include <filesystem>
#include <string>

#include "ravlek/test/sha256.hpp"
#include "ravlek/test/temp_dir.hpp"

namespace ravlek::test {

class TestHome {
 public:
  std::filesystem::path home() const { return temp_.path(); }
  std::filesystem::path data_dir() const { return temp_.path() / ".ravlek-qes"; }
  std::string home_env() const { return "HOME=" + home().string(); }
  void write_config(const std::string& json) const { write_file(data_dir() / "config.json", json); }
  // Approves one module the way the system check's manual approval leaves it.
  void approve(const std::filesystem::path& module) const {
    write_config("{\"pkcs11_module_path\":\"" + module.string() + "\",\"pkcs11_module_sha256\":\"" +
                 sha256_hex(read_file(module)) + "\"}");
  }
  std::string audit_log() const { return read_file(data_dir() / "audit.log"); }

 private:
  TempDir temp_;
};

}  // namespace ravlek::test
