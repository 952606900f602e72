// The trusted-folder policy, path equality, the built-in lists, the AKIS
// name test, token text cleaning, and admission of module paths against real
// files and a real config.json.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "ravlek/core/base/app_dirs.hpp"
#include "ravlek/core/middleware/admission.hpp"
#include "ravlek/core/middleware/candidates.hpp"
#include "ravlek/core/pkcs11/loader.hpp"
#include "ravlek/test/temp_dir.hpp"
#include "ravlek/test/module_dir.hpp"
#include "ravlek/test/sha256.hpp"
#include "ravlek/test/test_home.hpp"

namespace ravlek::core {
namespace {

namespace fs = std::filesystem;
using V = ModuleDirVerdict;
using R = ModulePathRejection;

TEST(IsTrustedModuleDir, WindowsRules) {
  const std::pair<const char*, V> cases[] = {
      {"C:\\Windows\\System32\\foo.dll", V::Allowed},
      {"c:/windows/system32/foo.dll", V::Allowed},
      {"\\\\?\\C:\\Windows\\System32\\foo.dll", V::Allowed},
      {"C:\\Program Files (x86)\\Vendor\\p11.dll", V::Allowed},
      {"C:\\Windows\\System32", V::OutsideRoots},
      {"C:\\Windows\\System32Evil\\x.dll", V::OutsideRoots},
      {"C:\\Users\\u\\x.dll", V::OutsideRoots},
      {"C:\\Program Files\\Temp\\x.dll", V::RefusedComponent},
      {"C:\\Users\\u\\Downloads\\x.dll", V::RefusedComponent},
      {"C:\\Program Files\\Temp2\\x.dll", V::Allowed},
      {"\\\\server\\share\\x.dll", V::NetworkPath},
      {"//server/share/x.dll", V::NetworkPath},
      {"\\\\?\\UNC\\server\\share\\x.dll", V::NetworkPath},
      {"x.dll", V::NotAbsolute},
      {"C:x.dll", V::NotAbsolute},
      {"C", V::NotAbsolute},
      {"\\\\?\\C", V::NotAbsolute},
      {"", V::NotAbsolute},
  };
  for (const auto& [path, verdict] : cases)
    EXPECT_EQ(is_trusted_module_dir(path, Platform::Windows), verdict) << path;
}

// The roots depend on the platform: /opt is one on Linux and not on macOS. Case is ignored here
// too, so /opt/TMP is refused like tmp, while tmpx is a different component and passes.
// /usr/libexec merely begins with the letters of /usr/lib and stays outside. A leading double
// backslash counts as a network path on Linux as well, and a byte that is not UTF-8 does not stop
// the check.
TEST(IsTrustedModuleDir, LinuxAndMacRules) {
  const std::tuple<const char*, Platform, V> cases[] = {
      {"/usr/lib/softhsm/libsofthsm2.so", Platform::Linux, V::Allowed},
      {"/usr/local/lib/x.so", Platform::Linux, V::Allowed},
      {"/opt/akis/libakisp11.so", Platform::Linux, V::Allowed},
      {"/USR/LIB/x.so", Platform::Linux, V::Allowed},
      {"/usr/lib", Platform::Linux, V::OutsideRoots},
      {"/usr/libexec/x.so", Platform::Linux, V::OutsideRoots},
      {"/home/u/x.so", Platform::Linux, V::OutsideRoots},
      {"/usr/lib/tmp/x.so", Platform::Linux, V::RefusedComponent},
      {"/tmp/x.so", Platform::Linux, V::RefusedComponent},
      {"/opt/TMP/x.so", Platform::Linux, V::RefusedComponent},
      {"/opt/tmpx/x.so", Platform::Linux, V::Allowed},
      {"usr/lib/x.so", Platform::Linux, V::NotAbsolute},
      {"", Platform::Linux, V::NotAbsolute},
      {"\\\\server\\x.so", Platform::Linux, V::NetworkPath},
      {"/Library/AKİS/akisp11.dylib", Platform::MacOs, V::Allowed},
      {"/opt/x.dylib", Platform::MacOs, V::OutsideRoots},
      {"/usr/lib/\xff.so", Platform::Linux, V::Allowed},
  };
  for (const auto& [path, platform, verdict] : cases)
    EXPECT_EQ(is_trusted_module_dir(path, platform), verdict) << path;
}

// Paths are split at both kinds of slash, and empty and "." components are dropped. So
// C:/Windows//System32/./akisp11.dll becomes the same four parts as the backslash form: C:,
// Windows, System32 and akisp11.dll.
TEST(PathsEqual, ComparesComponents) {
  EXPECT_TRUE(paths_equal("C:\\Windows\\System32\\akisp11.dll", "C:/Windows//System32/./akisp11.dll"));
  EXPECT_TRUE(paths_equal("/usr/lib//x.so", "/usr/lib/./x.so"));
  // Case counts here, unlike in is_trusted_module_dir.
  EXPECT_FALSE(paths_equal("C:\\Windows\\System32\\akisp11.dll", "C:\\windows\\System32\\akisp11.dll"));
  EXPECT_FALSE(paths_equal("\\\\?\\C:\\Windows\\System32\\akisp11.dll", "C:\\Windows\\System32\\akisp11.dll"));
  EXPECT_FALSE(paths_equal("/usr/lib/x.so", "usr/lib/x.so"));
  // ".." is not resolved. Doing so on the text alone could name another file when the folder
  // before it is a link.
  EXPECT_FALSE(paths_equal("/usr/lib/../lib/x.so", "/usr/lib/x.so"));
}

// Pins positions as well as sizes, so inserting or moving an entry in a list shows up here.
TEST(CandidateModulePaths, ListsInOrder) {
  const auto win = candidate_module_paths(Platform::Windows);
  // Ends the test before the index accesses if the list is shorter.
  ASSERT_EQ(win.size(), 8u);
  EXPECT_EQ(win[0].path, "C:\\Windows\\System32\\akisp11.dll");
  EXPECT_EQ(win[5].vendor, Provider::Turktrust);
  EXPECT_EQ(win[7].vendor, Provider::EgmSm);
  EXPECT_EQ(candidate_module_paths(Platform::MacOs).size(), 11u);
  const auto lin = candidate_module_paths(Platform::Linux);
  ASSERT_EQ(lin.size(), 9u);
  EXPECT_EQ(lin[3].path, "/usr/lib/arnica_p11.so");
  // A value that names no platform still gets nine entries, as many as the Linux list.
  EXPECT_EQ(candidate_module_paths(static_cast<Platform>(7)).size(), 9u);
  EXPECT_EQ(windows_32bit_candidate_paths().size(), 7u);
  EXPECT_EQ(display(Provider::EgmSm), "EgmSm");
  // These short names also reach the child's stderr: the refused child in list_client_test is
  // expected to write not_known.
  EXPECT_EQ(display(R::TargetOutsideSystemDir), "target_outside_system_dir");
  EXPECT_EQ(display(R::NotAbsolute), "not_absolute");
  EXPECT_EQ(display(R::NotKnown), "not_known");
  EXPECT_EQ(display(R::PinMismatch), "pin_mismatch");
}

// The whole file name is compared without regard to case. An extra ending such as .bak fails, and
// so does akisp11 with no extension, although the bare name AKIS is accepted.
TEST(ModuleNameMatches, AkisFileNamesOfEveryList) {
  for (const char* yes : {"AKISP11.DLL", "akisp11.dll", "arksigner_p11.dll", "libakisp11.dylib", "AkiS",
                          "libakisp11.so", "akisp11.so", "AKIS"})
    EXPECT_TRUE(module_name_matches(yes)) << yes;
  for (const char* no : {"akisp11.dll.bak", "eTPKCS11.dll", "libsofthsm2.so", "", "akisp11"})
    EXPECT_FALSE(module_name_matches(no)) << no;
  // Both slash kinds end a folder, whatever the host, and the case of the name is kept.
  EXPECT_EQ(module_file_name("C:\\dir\\AKISP11.DLL"), "AKISP11.DLL");
  EXPECT_EQ(module_file_name("/a/b/akisp11.so"), "akisp11.so");
  EXPECT_EQ(module_file_name("akisp11.so"), "akisp11.so");
  // The bad byte sits in a folder name and the file name is plain, yet the result is empty: the
  // whole path has to be UTF-8.
  EXPECT_EQ(module_file_name("/a/\xff/akisp11.so"), std::nullopt);
}

TEST(CleanTokenText, CleansPaddedFields) {
  // Passes pointer and length, as for a fixed-size field without a terminator, so a zero byte
  // inside the text reaches the function.
  const auto clean = [](std::string s) {
    return clean_token_text(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  // Ten characters and 22 blanks make a padded field of 32 bytes.
  EXPECT_EQ(clean("ACME Token" + std::string(22, ' ')), "ACME Token");
  EXPECT_EQ(clean(std::string(16, ' ')), "");
  EXPECT_EQ(clean("A\tB\xC2\x85" "C  "), "ABC");  // tab and U+0085 dropped, not blanked
  EXPECT_EQ(clean("  lead"), "lead");
  // A byte that is not UTF-8 becomes U+FFFD, three bytes long. The literals are split because c
  // and d are hex digits and would otherwise be read as part of the escape.
  EXPECT_EQ(clean("ab\xFF" "cd"), "ab\xEF\xBF\xBD" "cd");
  // The length is given because the string constructor would stop at the zero byte. That byte is
  // dropped like the other control characters.
  EXPECT_EQ(clean(std::string("x\0y", 3)), "xy");
  EXPECT_EQ(clean("\xC2\xA0nbsp\xE3\x80\x80"), "nbsp");  // Unicode white space at both ends
  // 63 letters, a blank and 6 letters are 70 bytes. Cutting at 64 leaves the blank at the end, so
  // trimming before the cut alone would return 64 characters and not 63.
  const std::string seventy = std::string(63, 'a') + " " + std::string(6, 'b');
  EXPECT_EQ(clean(seventy), std::string(63, 'a'));  // cut at 64, then trimmed again
  EXPECT_EQ(clean(std::string(70, 'z')).size(), 64u);
  // Both texts are written as hex bytes with a colon between them: A and B are 41 and 42, x is 78.
  // Two empty texts still give the colon.
  EXPECT_EQ(expected_token_value("AB", "x"), "4142:78");
  EXPECT_EQ(expected_token_value("", ""), ":");
}

TEST(Sha256FileHex, HashesWholeFilesAndReportsErrors) {
  test::TempDir dir;
  const std::string big(100000, 'q');
  test::write_file(dir / "f", big);
  EXPECT_EQ(*sha256_file_hex((dir / "f").string()), test::sha256_hex(big));
  test::write_file(dir / "e", "");
  // The SHA-256 of no bytes at all: an empty file has a hash and is not an error.
  EXPECT_EQ(*sha256_file_hex((dir / "e").string()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(sha256_file_hex((dir / "missing").string()));
  // On Linux a folder can be opened for reading and then fails at the read, so this covers a
  // failure after the open, where the missing file fails at the open.
  EXPECT_FALSE(sha256_file_hex(dir.path().string()));
}

// Admission against real files: a module folder under /usr/local/lib and a
// link from there out of the allowed roots.
class Admission : public ::testing::Test {
 protected:
  // missing.so is listed but not created, and vendor.so exists but is not listed, so the table can
  // tell a candidate from an approved module. One link stays inside the allowed roots and the
  // other leaves them.
  void SetUp() override {
    test::write_file(mods / "vendor.so", "module bytes");
    test::write_file(outside / "evil.so", "evil bytes");
    fs::create_symlink(outside / "evil.so", mods / "link-out.so");
    fs::create_symlink(mods / "vendor.so", mods / "link-in.so");
    candidates = {{(mods / "missing.so").string(), Provider::Akis},
                  {(mods / "link-out.so").string(), Provider::Etugra},
                  {(mods / "link-in.so").string(), Provider::Etugra}};
  }
  test::ModuleDir mods;
  test::TempDir outside;
  std::vector<CandidateModule> candidates;
};

// An admission without a value means admitted; otherwise it holds the reason for the refusal.
TEST_F(Admission, CheckModulePathTable) {
  const std::string vendor = (mods / "vendor.so").string();
  const ApprovedModule approved{vendor, test::sha256_hex("module bytes")};
  const ApprovedModule wrong_hash{vendor, test::sha256_hex("other bytes")};
  struct Case {
    const char* name;
    std::string path;
    ApprovedModule approved;
    ModuleAdmission want;
  };
  // A candidate needs no hash, but its link target is checked: link-in passes with no approval,
  // link-out is refused. A path outside the list needs an approval with the current hash, so
  // vendor.so gives PinMismatch when the hash differs and NotKnown when there is no approval. The
  // "./" row shows that the approved path is not compared as plain text.
  const Case cases[] = {
      {"relative", "vendor.so", approved, R::NotAbsolute},
      {"missing candidate", (mods / "missing.so").string(), approved, R::NotKnown},
      {"candidate linking out of the roots", (mods / "link-out.so").string(), approved, R::TargetOutsideSystemDir},
      {"candidate linking inside", (mods / "link-in.so").string(), {}, std::nullopt},
      {"approved with its hash", vendor, approved, std::nullopt},
      {"approved, written differently", (mods.path() / "." / "vendor.so").string(), approved, std::nullopt},
      {"approved but changed", vendor, wrong_hash, R::PinMismatch},
      {"not approved", vendor, {}, R::NotKnown},
      {"outside the roots", (outside / "evil.so").string(), approved, R::NotKnown},
  };
  for (const Case& c : cases) EXPECT_EQ(check_module_path(c.path, candidates, c.approved), c.want) << c.name;
}

// check_module_trial_token and auto_select_module read HOME and the trial
// token from this process's environment.
class TrialToken : public Admission {
 protected:
  void SetUp() override {
    // This override replaces the base one, which creates the module files, so it has to be called.
    Admission::SetUp();
    // Copied into a string, because the pointer from getenv may not outlive the setenv below.
    old_home_ = getenv("HOME") ? std::optional<std::string>(getenv("HOME")) : std::nullopt;
    setenv("HOME", home.home().c_str(), 1);
    // A token left in the environment of the test run must not reach the first checks.
    unsetenv("RAVLEK_MODULE_TRIAL_TOKEN");
  }
  // Runs before the members are destroyed, so a saved HOME is back before the test home goes away.
  void TearDown() override {
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
    unsetenv("RAVLEK_MODULE_TRIAL_TOKEN");
  }
  // Writes a pending entry for the bytes SetUp put into vendor.so, whatever path is given. A
  // negative expires_in gives an entry that has already ended. The path goes into the JSON
  // unescaped, so it must hold no quote or backslash. The token goes in as its hash, so even one
  // that is not UTF-8 leaves the JSON readable.
  void pending(const std::string& path, long long expires_in, const std::string& token = "trial-token") {
    home.write_config("{\"pending_module_path\":\"" + path + "\",\"pending_module_sha256\":\"" +
                      test::sha256_hex("module bytes") + "\",\"pending_module_token_sha256\":\"" +
                      test::sha256_hex(token) + "\",\"pending_module_expires\":" +
                      std::to_string(static_cast<long long>(unix_now_secs()) + expires_in) + "}");
  }
  test::TestHome home;
  // Empty when HOME was not set before the test.
  std::optional<std::string> old_home_;
};

TEST_F(TrialToken, ApprovedModuleIsAdmittedUntilItChanges) {
  const std::string vendor = (mods / "vendor.so").string();
  EXPECT_EQ(check_module_trial_token(vendor), R::NotKnown);
  home.approve(vendor);
  EXPECT_EQ(check_module_trial_token(vendor), std::nullopt);
  test::write_file(mods / "vendor.so", "module bytes, changed");
  // The path is still approved but its bytes have changed, which is reported apart from a path
  // nobody approved.
  EXPECT_EQ(check_module_trial_token(vendor), R::PinMismatch);
  // A config that cannot be parsed counts as no approval. The file is still the changed one, yet
  // the answer goes from PinMismatch to NotKnown.
  home.write_config("{not json");
  EXPECT_EQ(check_module_trial_token(vendor), R::NotKnown);

  // An approved path that links out of the allowed roots is no approval.
  const std::string link_out = (mods / "link-out.so").string();
  // The recorded hash is the right one for the link's target, so the refusal can come from the
  // target's place alone. It reads NotKnown here, while the same link in the candidate list gave
  // TargetOutsideSystemDir.
  home.write_config("{\"pkcs11_module_path\":\"" + link_out + "\",\"pkcs11_module_sha256\":\"" +
                    test::sha256_hex("evil bytes") + "\"}");
  EXPECT_EQ(check_module_trial_token(link_out), R::NotKnown);
  EXPECT_EQ(check_module_trial_token((outside / "evil.so").string()), R::NotKnown);
}

TEST_F(TrialToken, TrialWindowIsThirtySeconds) {
  const std::string vendor = (mods / "vendor.so").string();
  setenv("RAVLEK_MODULE_TRIAL_TOKEN", "trial-token", 1);
  // Both ends of the window are included: 0 ends in the current second and still counts, 30 is the
  // longest allowed. One second past, at -1 or 31, is refused.
  const std::pair<long long, ModuleAdmission> cases[] = {
      {0, std::nullopt}, {30, std::nullopt}, {31, R::NotKnown}, {-1, R::NotKnown}};
  for (const auto& [expires_in, want] : cases) {
    // The window is counted in whole seconds: when the second turns between writing the entry and
    // reading it back, the boundary rows would test the neighbouring second, so that try is repeated.
    for (int attempt = 0;; ++attempt) {
      const std::uint64_t before = unix_now_secs();
      pending(vendor, expires_in);
      const ModuleAdmission got = check_module_trial_token(vendor);
      // If the second turned, a 31 would be read as 30 and be admitted. The first five tries may
      // be repeated; the sixth is judged as it is, so the loop ends.
      if (unix_now_secs() != before && attempt < 5) continue;
      EXPECT_EQ(got, want) << "expires in " << expires_in;
      break;
    }
  }
  // The time is well inside the window, so the token's hash is what fails.
  pending(vendor, 10, "another token");
  EXPECT_EQ(check_module_trial_token(vendor), R::NotKnown);
  unsetenv("RAVLEK_MODULE_TRIAL_TOKEN");
  pending(vendor, 10);
  EXPECT_EQ(check_module_trial_token(vendor), R::NotKnown);
  setenv("RAVLEK_MODULE_TRIAL_TOKEN", "trial-token\xff", 1);  // not UTF-8: counts as absent
  // The hash in the entry is that of the very same bytes, so the refusal comes from the encoding
  // and not from a mismatch.
  pending(vendor, 10, "trial-token\xff");
  EXPECT_EQ(check_module_trial_token(vendor), R::NotKnown);
}

// Runs the selection three times with one approved module, checks the single audit line, then
// changes the module and expects it to drop out of the list.
TEST_F(TrialToken, AutoSelectPutsTheApprovedModuleFirstAndAuditsOnce) {
  EXPECT_TRUE(auto_select_module().empty());  // no vendor software on this machine
  const fs::path vendor = mods / "link-in.so";
  home.approve(mods / "vendor.so");
  // The config now names the link, while the returned path below is its target, which shows that
  // the selection resolves it.
  home.write_config("{\"pkcs11_module_path\":\"" + vendor.string() + "\",\"pkcs11_module_sha256\":\"" +
                    test::sha256_hex("module bytes") + "\"}");
  for (int i = 0; i < 3; ++i) {
    auto list = auto_select_module();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].path, (mods / "vendor.so").string());  // the canonical path
    // The module comes from the config and not from a built-in list, so no vendor is known for it.
    EXPECT_EQ(list[0].vendor, Provider::Unknown);
  }
  const std::string audit = home.audit_log();
  // Counts line ends: three selections must leave one line in the log.
  EXPECT_EQ(std::count(audit.begin(), audit.end(), '\n'), 1) << audit;
  EXPECT_NE(audit.find("\"action\":\"manual_pkcs11_module_autoloaded\""), std::string::npos) << audit;
  // For this action the thumbprint field carries the hash of the module, not of a certificate.
  EXPECT_NE(audit.find("\"cert_thumbprint\":\"" + test::sha256_hex("module bytes") + "\""), std::string::npos);
  EXPECT_NE(audit.find("\"error\":\"config_override_autoloaded\""), std::string::npos);
  EXPECT_NE(audit.find("\"role_name\":\"unknown\""), std::string::npos);

  // The config still holds the old hash, so the module is left out rather than offered with a
  // warning.
  test::write_file(mods / "vendor.so", "changed");
  EXPECT_TRUE(auto_select_module().empty());
}

}  // namespace
}  // namespace ravlek::core
