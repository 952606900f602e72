/*
 * Gives each test its own copy of a set of SoftHSM2 tokens that is built once and shared. The
 * TokenCopy constructor gets the master directory, building it if needed, copies it, writes a
 * configuration for the copy and reads serials and slots from fixture.env. The lookups by label
 * and the certificate paths then work on the copy alone. SoftHSM2 uses the copy in this process
 * only after apply_env has been called.
 */
#include "ravlek/test/token_fixture.hpp"

#include <stdlib.h>

#include <fstream>
#include <map>
#include <stdexcept>

namespace ravlek::test {

namespace fs = std::filesystem;

std::vector<std::uint8_t> FixtureCert::ckaid() const {
  std::vector<std::uint8_t> out;
  // Takes two hex digits per byte, so "a1" gives the single byte 0xa1; an odd last digit is
  // dropped.
  for (std::size_t i = 0; i + 1 < ckaid_hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(ckaid_hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

fs::path master_token_dir() {
  const fs::path dir = RAVLEK_TOKEN_DIR;
  if (!fs::exists(dir / "ready")) {
    // Outside ctest nobody ran the fixture: build it now, one process at a time.
    const std::string script = std::string(RAVLEK_SOURCE_DIR) + "/tests/fixtures/make-test-token.sh";
    // The ready file is tested again under the lock, so a process that waited for another's build
    // does not build a second time. The "-" fills $0, which makes the directory $1 and the script
    // $2.
    const std::string cmd = "flock '" + dir.string() + ".lock' sh -c 'test -e \"$1/ready\" || \"$2\" \"$1\"' - '" +
                            dir.string() + "' '" + script + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0 || !fs::exists(dir / "ready")) {
      throw std::runtime_error("could not build the SoftHSM2 test tokens in " + dir.string());
    }
  }
  return dir;
}

namespace {

std::map<std::string, std::string> read_env_file(const fs::path& p) {
  std::map<std::string, std::string> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    // Splits at the first "=", so a value may itself contain one. Lines without "=" are skipped,
    // and a repeated key keeps its last value.
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

}  // namespace

TokenCopy::TokenCopy() {
  const fs::path master = master_token_dir();
  for (const char* sub : {"tokens", "certs", "ca"}) {
    fs::copy(master / sub, dir() / sub, fs::copy_options::recursive);
  }
  fs::copy_file(master / "fixture.env", dir() / "fixture.env");
  // The token directory must be that of the copy; otherwise tests would change the shared master.
  write_file(conf_path(), "directories.tokendir = " + (dir() / "tokens").string() +
                              "\nobjectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n");
  auto env = read_env_file(dir() / "fixture.env");
  // A missing serial becomes an empty string here and is caught by the check below, while a
  // missing slot makes at() throw.
  serial_a_ = env["TOKEN_A_SERIAL"];
  serial_b_ = env["TOKEN_B_SERIAL"];
  slot_a_ = std::stoull(env.at("TOKEN_A_SLOT"));
  slot_b_ = std::stoull(env.at("TOKEN_B_SLOT"));
  if (serial_a_.empty() || serial_b_.empty()) throw std::runtime_error("fixture.env lacks the token serials");
}

void TokenCopy::apply_env() const { ::setenv("SOFTHSM2_CONF", conf_path().c_str(), 1); }

const std::string& TokenCopy::serial(std::string_view token_label) const {
  if (token_label == TOKEN_A_LABEL) return serial_a_;
  if (token_label == TOKEN_B_LABEL) return serial_b_;
  throw std::invalid_argument("no fixture token labelled " + std::string(token_label));
}

std::uint64_t TokenCopy::slot_id(std::string_view token_label) const {
  if (token_label == TOKEN_A_LABEL) return slot_a_;
  if (token_label == TOKEN_B_LABEL) return slot_b_;
  throw std::invalid_argument("no fixture token labelled " + std::string(token_label));
}

fs::path TokenCopy::cert_der_path(const FixtureCert& c) const {
  return dir() / "certs" / (std::string(c.name) + ".der");
}
fs::path TokenCopy::cert_pem_path(const FixtureCert& c) const {
  return dir() / "certs" / (std::string(c.name) + ".pem");
}
fs::path TokenCopy::public_key_pem_path(const FixtureCert& c) const {
  return dir() / "certs" / (std::string(c.name) + ".pub.pem");
}

std::vector<std::uint8_t> TokenCopy::cert_der(const FixtureCert& c) const {
  const std::string bytes = read_file(cert_der_path(c));
  return {bytes.begin(), bytes.end()};
}

std::string TokenCopy::cert_pem(const FixtureCert& c) const { return read_file(cert_pem_path(c)); }

}  // namespace ravlek::test
