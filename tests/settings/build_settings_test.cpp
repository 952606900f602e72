// The updater key is checked when the build is configured: a file that is no
// minisign public key fails, and a release build that still trusts the
// project's test key (under any file name) fails. The generated unit carries
// the key file's key line.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "ravlek/build_settings.hpp"
#include "ravlek/test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kTestKey = RAVLEK_SOURCE_DIR "/tests/fixtures/update-test-key.pub";

struct ShellRun {
  int status = -1;
  std::string output;
};

ShellRun shell(const std::string& command) {
  ShellRun r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  while (std::size_t n = fread(buf.data(), 1, buf.size(), p)) r.output.append(buf.data(), n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A key file of minisign's form for a key of our own (any 32 bytes do).
std::string own_key_file() {
  std::string raw = "Ed";
  for (int i = 0; i < 40; ++i) raw += static_cast<char>(i * 7 + 1);
  unsigned char line[64] = {};
  EVP_EncodeBlock(line, reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  return "untrusted comment: minisign public key 0F0E0D0C0B0A0908\n" + std::string(reinterpret_cast<char*>(line)) +
         "\n";
}

std::string key_line(const fs::path& file) {
  const std::string text = ravlek::test::read_file(file);
  const auto first = text.find('\n');
  return text.substr(first + 1, text.find('\n', first + 1) - first - 1);
}

TEST(UpdateKeyAtConfigure, OnlyARealKeyOfItsOwnPassesARelease) {
  ravlek::test::TempDir d;
  ravlek::test::write_file(d / "own.pub", own_key_file());
  ravlek::test::write_file(d / "copy-of-test.pub", ravlek::test::read_file(kTestKey));
  ravlek::test::write_file(d / "broken.pub", "untrusted comment: x\nnot-a-key\n");
  struct Row {
    fs::path key;
    bool release;
    const char* expect;  // in the output; fails unless it is the key's base64
  } rows[] = {
      {kTestKey, false, "-- updater public key dW50cnVzdGVkIGNvbW1lbnQ6"},
      {d / "own.pub", true, "-- updater public key dW50cnVzdGVkIGNvbW1lbnQ6"},
      {kTestKey, true, "needs an updater public key of its own"},
      {d / "copy-of-test.pub", true, "needs an updater public key of its own"},
      {d / "broken.pub", false, "not a minisign public key file"},
      {d / "missing.pub", false, "updater public key file not found"},
  };
  for (const Row& row : rows) {
    const ShellRun r = shell(std::string(RAVLEK_CMAKE) + " -DRAVLEK_UPDATER_PUBKEY_FILE=" + row.key.string() +
                        " -DRAVLEK_RELEASE=" + (row.release ? "ON" : "OFF") +
                        " -P " RAVLEK_SOURCE_DIR "/cmake/RavlekUpdateKey.cmake");
    const bool passes = std::string(row.expect).rfind("--", 0) == 0;
    EXPECT_EQ(r.status == 0, passes) << row.key << "\n" << r.output;
    EXPECT_NE(r.output.find(row.expect), std::string::npos) << row.key << "\n" << r.output;
  }
}

TEST(UpdateKeyAtConfigure, AReleaseConfigureWithTheTestKeyFails) {
  ravlek::test::TempDir d;
  const ShellRun r = shell(std::string(RAVLEK_CMAKE) + " -S " RAVLEK_SOURCE_DIR " -B " + (d / "build").string() +
                      " -DRAVLEK_RELEASE=ON -DRAVLEK_BUILD_TESTS=OFF -DRAVLEK_BUILD_BENCH=OFF");
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("RAVLEK_RELEASE=ON needs an updater public key of its own"), std::string::npos)
      << r.output;
  EXPECT_FALSE(fs::exists(d / "build" / "build.ninja"));
}

TEST(BuildSettings, CarryTheKeyFilesKeyLine) {
  EXPECT_EQ(ravlek::settings::UPDATER_PUBKEY_LINE, key_line(kTestKey));
  EXPECT_EQ(ravlek::settings::UPDATER_PUBKEY.size(), 152u);
}

}  // namespace
