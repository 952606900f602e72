/*
 * Locates the fake PKCS#11 modules, writes their line-based configuration and reads their log back
 * one string per line.
 */
#include "ravlek/test/fake_pkcs11.hpp"

#include <cstdio>
#include <fstream>

#include "ravlek/test/temp_dir.hpp"

namespace ravlek::test {

std::filesystem::path fake_pkcs11_path() { return std::filesystem::path(RAVLEK_LIB_DIR) / "libravlek-fake-pkcs11.so"; }
std::filesystem::path fake_pkcs11_v2_path() {
  return std::filesystem::path(RAVLEK_LIB_DIR) / "libravlek-fake-pkcs11-v2.so";
}

std::string FakeSlot::hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char would make the shift yield an index below zero.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string FakeSlot::num(unsigned long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", v);
  return buf;
}

std::string FakeSlot::text() const {
  std::string out = "slot " + std::to_string(id_) + "\n";
  for (const auto& l : lines_) out += l + "\n";
  return out;
}

// General lines come before the first slot line, so they are not taken as part of a slot's block.
std::string FakePkcs11Config::text() const {
  std::string out;
  for (const auto& l : lines_) out += l + "\n";
  for (const auto& s : slots_) out += s.text();
  return out;
}

void FakePkcs11Config::write(const std::filesystem::path& p) const { write_file(p, text()); }

std::vector<std::string> read_fake_pkcs11_log(const std::filesystem::path& p) {
  std::vector<std::string> out;
  // A log that does not exist gives an empty list, not an error.
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace ravlek::test
