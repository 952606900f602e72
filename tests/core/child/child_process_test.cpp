// The certificate-list and token-flags children as real processes of the
// built ravlek-qes-helper, against the SoftHSM2 fixture tokens approved in
// config.json under a temporary HOME: exact standard output, the standard
// error line and the exit code.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ravlek/core/child/cert_json.hpp"
#include "ravlek/core/pkcs11/certs.hpp"
#include "ravlek/core/child/child_mode.hpp"
#include "ravlek/core/pkcs11/loader.hpp"
#include "ravlek/test/token_fixture.hpp"
#include "ravlek/test/module_dir.hpp"
#include "ravlek/test/processes.hpp"
#include "ravlek/test/sha256.hpp"
#include "ravlek/test/temp_dir.hpp"
#include "ravlek/test/test_home.hpp"

namespace ravlek::test {
namespace {

namespace fs = std::filesystem;

// The list child prints these markers in this order, with the JSON between the begin and end
// markers and one line feed after the last.
const std::string kLoaded = "<<RAVLEK_MODULE_LOADED>>";
const std::string kBegin = "<<RAVLEK_LIST_JSON_BEGIN>>";
const std::string kEnd = "<<RAVLEK_LIST_JSON_END>>";

// Approval goes by the resolved path. SOFTHSM_MODULE is itself a link, and passing it unresolved
// is refused as not_known.
std::string softhsm_canonical() { return fs::canonical(SOFTHSM_MODULE).string(); }

// Gives each test its own token copy and HOME, with the SoftHSM module already approved there. The
// helper's role follows from the variable that carries the module path: RAVLEK_LIST_CERTS_MODULE
// lists certificates, RAVLEK_TOKEN_FLAGS_MODULE reads flags.
class ChildProcess : public ::testing::Test {
 protected:
  void SetUp() override { home.approve(softhsm_canonical()); }

  ChildResult list(const std::string& module) {
    return run_child(helper_exe(), {home.home_env(), tokens.conf_env(), "RAVLEK_LIST_CERTS_MODULE=" + module});
  }
  // The slot is left to the caller so that a test can omit or spoil it. extra is taken by value,
  // so the additions made here do not reach the caller's list.
  ChildResult flags(const std::string& module, std::vector<std::string> extra) {
    extra.push_back(home.home_env());
    extra.push_back(tokens.conf_env());
    extra.push_back("RAVLEK_TOKEN_FLAGS_MODULE=" + module);
    return run_child(helper_exe(), extra);
  }
  std::string slot_a() const { return std::to_string(tokens.slot_id(TOKEN_A_LABEL)); }
  std::string expect_a() const {
    return core::expected_token_value(tokens.serial(TOKEN_A_LABEL), TOKEN_A_LABEL);
  }

  TokenCopy tokens;
  TestHome home;
};

TEST_F(ChildProcess, ListsEveryCertificateOfBothTokens) {
  const ChildResult r = list(softhsm_canonical());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // rfind with position 0 can match only at the very start, which makes it a prefix test.
  ASSERT_EQ(r.out.rfind(kLoaded + kBegin, 0), 0u) << r.out;
  // Without this check a short output would make the subtraction in the next line wrap around, and
  // substr would throw instead of giving a readable failure.
  ASSERT_GE(r.out.size(), kEnd.size() + 1);
  ASSERT_EQ(r.out.substr(r.out.size() - kEnd.size() - 1), kEnd + "\n");
  // What remains after taking off both leading markers, the end marker and the final line feed is
  // the JSON alone.
  const std::string json = r.out.substr(kLoaded.size() + kBegin.size(),
                                        r.out.size() - kLoaded.size() - kBegin.size() - kEnd.size() - 1);
  auto certs = core::read_cert_list_json(json);
  ASSERT_TRUE(certs) << certs.error().message;
  // Together with the count of one per fixture below, this rules out repeated certificates.
  ASSERT_EQ(certs->size(), 3u);

  // Each fixture certificate once, with its DER, CKA_ID, token and slot.
  for (const FixtureCert& fc : FIXTURE_CERTS) {
    const std::vector<std::uint8_t> der = tokens.cert_der(fc);
    int found = 0;
    for (const core::CertInfo& c : *certs) {
      // Records are matched by their DER because the test does not rely on the order in which the
      // child lists slots or objects.
      if (c.der != der) continue;
      ++found;
      EXPECT_EQ(c.thumbprint, sha256_hex(std::string(der.begin(), der.end())));
      EXPECT_EQ(c.ckaid, fc.ckaid());
      EXPECT_EQ(c.token.label, fc.token_label);
      EXPECT_EQ(c.token.serial, tokens.serial(fc.token_label));
      EXPECT_EQ(c.token.manufacturer, "SoftHSM project");
      EXPECT_EQ(c.token.model, "SoftHSM v2");
      EXPECT_EQ(c.slot_id, tokens.slot_id(fc.token_label));
      // The length of a time such as 2025-01-01T00:00:00Z; the exact dates are checked in the
      // CertInfo tests.
      EXPECT_EQ(c.valid_from.size(), 20u);
      EXPECT_NE(c.subject.find("SERIALNUMBER="), fc.subject_serial.empty() ? 0u : std::string::npos);
    }
    EXPECT_EQ(found, 1) << fc.name;
  }
  // Writing the records back gives the very bytes the child printed.
  EXPECT_EQ(*core::write_cert_list_json(*certs), json);
}

TEST_F(ChildProcess, TokenFlagsOfTheExpectedTokenAndTokenChanged) {
  // No expected token is given, so this run reads whatever token the slot holds and serves as the
  // reference for the runs below.
  const ChildResult plain = flags(softhsm_canonical(), {"RAVLEK_TOKEN_FLAGS_SLOT=" + slot_a()});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  const std::string pre = "<<RAVLEK_FLAGS_BEGIN>>{\"flags\":", post = "}<<RAVLEK_FLAGS_END>>\n";
  ASSERT_EQ(plain.out.rfind(pre, 0), 0u) << plain.out;
  ASSERT_EQ(plain.out.substr(plain.out.size() - post.size()), post) << plain.out;
  // stoull stops at the first character that is not a digit, so the closing brace and marker need
  // not be cut off.
  const unsigned long long word = std::stoull(plain.out.substr(pre.size()));
  EXPECT_NE(word & 0x400, 0u) << "CKF_TOKEN_INITIALIZED";
  EXPECT_NE(word & 0x8, 0u) << "CKF_USER_PIN_INITIALIZED";

  // The expected token: same answer; with blanks and '+' around the slot too.
  const ChildResult same = flags(softhsm_canonical(), {"RAVLEK_TOKEN_FLAGS_SLOT= +" + slot_a() + "\t",
                                                       "RAVLEK_EXPECT_TOKEN=" + expect_a()});
  EXPECT_EQ(same.exit_code, 0) << same.err;
  EXPECT_EQ(same.out, plain.out);

  // Token A asked for in token B's slot: it is found where it really is.
  const ChildResult moved = flags(softhsm_canonical(),
                                  {"RAVLEK_TOKEN_FLAGS_SLOT=" + std::to_string(tokens.slot_id(TOKEN_B_LABEL)),
                                   "RAVLEK_EXPECT_TOKEN=" + expect_a()});
  EXPECT_EQ(moved.exit_code, 0) << moved.err;
  EXPECT_EQ(moved.out, plain.out);

  // Another token entirely.
  const ChildResult other = flags(softhsm_canonical(), {"RAVLEK_TOKEN_FLAGS_SLOT=" + slot_a(),
                                                        "RAVLEK_EXPECT_TOKEN=" +
                                                            core::expected_token_value("0000", "Gone")});
  EXPECT_EQ(other.exit_code, 10);
  EXPECT_EQ(other.err, "token changed\n");
  // The slot does hold a token, but its flags must not be printed when it is not the one asked
  // for.
  EXPECT_EQ(other.out, "");
}

// The module path is good throughout, so each refusal comes from the slot or the expected token.
// 18446744073709551616 is 2^64, one more than a slot number can hold. The token value needs two
// hex parts around a colon: 4142 has no colon, 4 is half a byte and zz is not hex.
TEST_F(ChildProcess, TokenFlagsRefusesMalformedInput) {
  struct Case {
    std::vector<std::string> env;
    std::string err;
  };
  const std::string bad_slot = "invalid or missing RAVLEK_TOKEN_FLAGS_SLOT\n";
  const std::string bad_token = "invalid or missing RAVLEK_EXPECT_TOKEN\n";
  const std::string slot = "RAVLEK_TOKEN_FLAGS_SLOT=" + slot_a();
  const Case cases[] = {
      {{}, bad_slot},
      {{"RAVLEK_TOKEN_FLAGS_SLOT="}, bad_slot},
      {{"RAVLEK_TOKEN_FLAGS_SLOT=+"}, bad_slot},
      {{"RAVLEK_TOKEN_FLAGS_SLOT=-3"}, bad_slot},
      {{"RAVLEK_TOKEN_FLAGS_SLOT=3a"}, bad_slot},
      {{"RAVLEK_TOKEN_FLAGS_SLOT=0x3"}, bad_slot},
      {{"RAVLEK_TOKEN_FLAGS_SLOT=18446744073709551616"}, bad_slot},
      {{"RAVLEK_TOKEN_FLAGS_SLOT=\xff"}, bad_slot},  // not UTF-8: as if absent
      {{slot, "RAVLEK_EXPECT_TOKEN="}, bad_token},
      {{slot, "RAVLEK_EXPECT_TOKEN=4142"}, bad_token},
      {{slot, "RAVLEK_EXPECT_TOKEN=4:78"}, bad_token},
      {{slot, "RAVLEK_EXPECT_TOKEN=zz:78"}, bad_token},
      {{slot, "RAVLEK_EXPECT_TOKEN=ff:78"}, bad_token},  // bytes that are not UTF-8
      {{"RAVLEK_TOKEN_FLAGS_SLOT=x", "RAVLEK_EXPECT_TOKEN=bad"}, bad_slot},  // slot first
  };
  for (const Case& c : cases) {
    const ChildResult r = flags(softhsm_canonical(), c.env);
    EXPECT_EQ(r.exit_code, 2) << c.env.back();
    EXPECT_EQ(r.err, c.err) << c.env.back();
    EXPECT_EQ(r.out, "");
  }
  // A slot with no token: the flags read fails (4).
  const ChildResult none = flags(softhsm_canonical(), {"RAVLEK_TOKEN_FLAGS_SLOT=18446744073709551615"});
  EXPECT_EQ(none.exit_code, 4);
  EXPECT_EQ(none.err, "read_token_flags failed: DER parse error: C_GetTokenInfo rv=0x00000003\n");
  EXPECT_EQ(none.out, "");
}

TEST_F(ChildProcess, AdmittedFileThatIsNoModule) {
  ModuleDir mods;
  const fs::path notlib = mods / "notlib.so";
  write_file(notlib, "this is not a shared object\n");
  // The file is approved after it is written, since approval is tied to the content. That lets it
  // past the path check, and the failure comes from loading: exit code 5 instead of 6.
  home.approve(notlib);

  const ChildResult l = list(notlib.string());
  EXPECT_EQ(l.exit_code, 5);
  EXPECT_EQ(l.out, "");
  // Only the beginning is compared because the rest is the loader's own wording.
  EXPECT_EQ(l.err.rfind("try_load failed: module load failed: " + notlib.string() + ": ", 0), 0u) << l.err;
  // The whole report, including the loader's text, must fit on one line.
  EXPECT_EQ(std::count(l.err.begin(), l.err.end(), '\n'), 1);

  const ChildResult f = flags(notlib.string(), {"RAVLEK_TOKEN_FLAGS_SLOT=1"});
  EXPECT_EQ(f.exit_code, 5);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err.rfind("read_token_flags load failed: module load failed: " + notlib.string() + ": ", 0), 0u)
      << f.err;
}

TEST_F(ChildProcess, RefusedModulePathsLoadNothing) {
  ModuleDir mods;
  TempDir outside;
  fs::copy_file(SOFTHSM_MODULE, outside / "libsofthsm2.so");
  // The link sits in the module folder but its target lies outside, so where the link itself is
  // placed must not be enough for admission.
  fs::create_symlink(outside / "libsofthsm2.so", mods / "link-out.so");
  fs::copy_file(SOFTHSM_MODULE, mods / "changed.so");
  home.approve(mods / "changed.so");
  {
    // One byte added after approval changes the content under an approved path, which is what
    // pin_mismatch reports. The enclosing braces close the stream, so the byte is in the file
    // before a child starts.
    std::ofstream grow(mods / "changed.so", std::ios::app);
    grow << "x";
  }
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {"libsofthsm2.so", "not_absolute"},
      {"usr/lib/softhsm/libsofthsm2.so", "not_absolute"},
      {(outside / "libsofthsm2.so").string(), "not_known"},  // under /tmp
      {(mods / "link-out.so").string(), "not_known"},         // neither candidate nor approved
      {"/usr/lib/softhsm/\xff.so", "not_known"},
      {SOFTHSM_MODULE, "not_known"},  // the link, not the approved canonical path
      {(mods / "changed.so").string(), "pin_mismatch"},
  };
  int records = 0;
  for (const Case& c : cases) {
    // Both roles must apply the same path check with the same message. The flags run has no slot,
    // which would give exit code 2 if the slot were looked at first.
    for (bool list_role : {true, false}) {
      const ChildResult r = list_role ? list(c.path) : flags(c.path, {});  // slot missing: still 6
      EXPECT_EQ(r.exit_code, 6) << c.path;
      EXPECT_EQ(r.out, "") << c.path;
      EXPECT_EQ(r.err, "child module path rejected: " + c.reason + "\n") << c.path;
      ++records;
    }
  }
  // One data-folder audit record per refusal.
  const std::string audit = home.audit_log();
  // The runs share one HOME, so the log gathers a line from each: seven paths in two roles make
  // 14.
  EXPECT_EQ(std::count(audit.begin(), audit.end(), '\n'), records) << audit;
  EXPECT_NE(audit.find("\"action\":\"child_module_rejected\",\"success\":false,"
                       "\"error\":\"child_module_rejected:pin_mismatch\"}"),
            std::string::npos)
      << audit;
}

}  // namespace
}  // namespace ravlek::test
