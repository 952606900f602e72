// The certificate-list client: the parser as a table over synthetic child
// outputs, and real list children of this test binary over SoftHSM2 and the
// fake module.
#include <chrono>

#include <gtest/gtest.h>

#include "ravlek/core/base/app_dirs.hpp"
#include "ravlek/core/child/cert_json.hpp"
#include "ravlek/core/child/child_mode.hpp"
#include "ravlek/core/child/list_client.hpp"
#include "ravlek/test/fake_pkcs11.hpp"
#include "ravlek/test/token_fixture.hpp"
#include "worker_test_support.hpp"

namespace ravlek::core {
namespace {

using K = ListOutcomeKind;

// Builds a certificate in which just the thumbprint varies, so lists made with different
// thumbprints compare unequal. The der bytes are a tiny but well-formed value: 30 03 opens a
// sequence of three bytes, 02 01 01 is the integer 1 inside it.
CertInfo sample_cert(std::string thumb) {
  CertInfo c;
  c.thumbprint = std::move(thumb);
  c.subject = "CN=Test User";
  c.issuer = "CN=Test CA";
  c.valid_from = "2025-01-01T00:00:00Z";
  c.valid_to = "2031-01-31T23:59:59Z";
  c.der = {0x30, 0x03, 0x02, 0x01, 0x01};
  c.ckaid = {0xa1};
  c.slot_id = 7;
  c.object_handle = 1001;
  c.token.label = "Token";
  c.token.serial = "S1";
  return c;
}

// Frames the JSON of the list between the two markers, with no newline of its own. An empty list
// still gives a complete block, which the parser must tell apart from no block.
std::string block(const std::vector<CertInfo>& certs) {
  return std::string(MARKER_LIST_JSON_BEGIN) + *write_cert_list_json(certs) + MARKER_LIST_JSON_END;
}

// Shapes the outcome of a child that ended by itself or by a signal. The code is unsigned, so rows
// for a signal death pass -11 cast to 32 bits, and the message shows it again as code=Some(-11).
SubprocessOutcome exited(std::string out, std::uint32_t code = 0, std::string err = {},
                         std::optional<int> sig = std::nullopt) {
  return SubprocessOutcome{SubprocessOutcomeKind::Exited, std::move(out), std::move(err), code, sig};
}

TEST(ListParser, Table) {
  const std::string M = "/usr/lib/x/mod.so";
  // The module path as the messages print it, with its quotes.
  const std::string Q = "\"/usr/lib/x/mod.so\"";
  // This marker on stdout decides how a run without a usable block is reported: ListFailed when it
  // is there, Failed when it is not.
  const std::string L = MARKER_MODULE_LOADED;
  const auto one = std::vector<CertInfo>{sample_cert(std::string(64, 'a'))};
  const auto two = std::vector<CertInfo>{sample_cert(std::string(64, 'b')), sample_cert(std::string(64, 'c'))};
  // Just the fields that belong to the expected kind are compared, so a row leaves the others at
  // their defaults.
  struct Case {
    const char* name;
    SubprocessOutcome in;
    K kind;
    std::size_t certs = 0;
    std::string text = {};        // ListFailed text, or the Failed error's display text
    bool module_loaded = false;   // TimedOut
  };
  // A complete block outranks the exit code, the signal and the stderr text, so a crash during
  // teardown loses no certificates. The no-token marker in turn outranks a block. The token info
  // marker turns an empty block into ListFailed but leaves a filled one alone. The byte counts are
  // exact: "rv=CKR_GENERAL_ERROR secret words" is 33 bytes, and raw=25 is the loaded marker plus
  // its newline, so rewording that marker changes the expected text.
  const std::vector<Case> cases = {
      {"one block", exited(L + block(one) + "\n"), K::Certs, 1},
      {"two blocks: the last one", exited(L + block(one) + block(two) + "\n"), K::Certs, 2},
      {"a begin after the last end is ignored",
       exited(L + block(two) + MARKER_LIST_JSON_BEGIN + "[garbage"), K::Certs, 2},
      {"the last begin before the end", exited(L + MARKER_LIST_JSON_BEGIN + "junk" + block(one)), K::Certs, 1},
      {"white space around the array", exited(L + MARKER_LIST_JSON_BEGIN + " \n[]\t" + MARKER_LIST_JSON_END),
       K::Certs, 0},
      {"no-token marker drops listed certificates", exited(L + MARKER_NO_TOKEN + block(one)), K::NoToken},
      {"empty block with token info marker", exited(L + MARKER_TOKEN_INFO_UNREADABLE + block({})), K::ListFailed, 0,
       "list subprocess: token info unreadable"},
      {"non-empty block with token info marker", exited(L + MARKER_TOKEN_INFO_UNREADABLE + block(one)), K::Certs, 1},
      {"all slots failed", exited(L + MARKER_ALL_SLOTS_FAILED + block({})), K::ListFailed, 0,
       "list subprocess: all token slots failed"},
      {"block, then a teardown crash", exited(L + block(one), static_cast<std::uint32_t>(-11), "", 11), K::Certs, 1},
      {"exit 5, loaded, no block", exited(L, 5), K::ListFailed, 0,
       "list subprocess for " + Q + " exited: code=Some(5) signal=None: diag=none stderr_len=0"},
      {"exit 5, not loaded, no block", exited("", 5), K::Failed, 0,
       "DER parse error: list subprocess for " + Q + " exited: code=Some(5) signal=None: diag=none stderr_len=0"},
      {"signal death, loaded, no block", exited(L, static_cast<std::uint32_t>(-11), "", 11), K::ListFailed, 0,
       "list subprocess for " + Q + " exited: code=Some(-11) signal=Some(11): diag=none stderr_len=0"},
      {"stderr is summarised, never copied", exited("", 4, "rv=CKR_GENERAL_ERROR secret words"), K::Failed, 0,
       "DER parse error: list subprocess for " + Q +
           " exited: code=Some(4) signal=None: diag=none ckr=CKR_GENERAL_ERROR stderr_len=33"},
      {"exit 0, no output", exited(""), K::Failed, 0,
       "DER parse error: list subprocess stdout missing markers (raw=0 bytes)"},
      {"exit 0, loaded, no block", exited(L + "\n"), K::ListFailed, 0,
       "DER parse error: list subprocess stdout missing markers (raw=25 bytes)"},
      {"bad CPU type", exited("", 3, "x: Bad CPU type in executable"), K::Failed, 0,
       "module architecture unsupported: module and application binary share no architecture"},
      {"bad CPU type does not override a block", exited(L + block(one), 3, "Bad CPU type in executable"), K::Certs,
       1},
      {"time-out after the loaded marker",
       SubprocessOutcome{SubprocessOutcomeKind::Timeout, L + "partial", "", 0, std::nullopt}, K::TimedOut, 0, {},
       true},
      {"time-out before it", SubprocessOutcome{SubprocessOutcomeKind::Timeout, "", "", 0, std::nullopt},
       K::TimedOut, 0, {}, false},
      {"wait failed", SubprocessOutcome{SubprocessOutcomeKind::WaitFailed, {}, {}, 0, std::nullopt}, K::Failed, 0,
       "DER parse error: list subprocess for " + Q + " wait failed"},
      {"stdout overflow", SubprocessOutcome{SubprocessOutcomeKind::StdoutOverflow, {}, {}, 0, std::nullopt},
       K::Failed, 0, "DER parse error: list subprocess for " + Q + " wrote more than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    ListOutcome o = parse_list_subprocess_output(c.in, M);
    // A wrong kind ends the test here, because the checks below read fields that belong to the
    // expected kind. The row name and the debug form tell which row it was.
    ASSERT_EQ(o.kind, c.kind) << c.name << ": " << debug(o);
    if (c.kind == K::Certs) {
      EXPECT_EQ(o.certs.size(), c.certs) << c.name;
    }
    if (c.kind == K::ListFailed) {
      EXPECT_EQ(o.text, c.text) << c.name;
    }
    if (c.kind == K::Failed) {
      // A Failed outcome carries an error value and not a text, so its display form is compared,
      // including the "DER parse error: " prefix where there is one.
      EXPECT_EQ(display(o.error), c.text) << c.name;
    }
    if (c.kind == K::TimedOut) {
      EXPECT_EQ(o.module_loaded, c.module_loaded) << c.name;
    }
  }

  // A block that is not a CertInfo array: the JSON reader's message, as
  // ListFailed when the module loaded, as the error itself otherwise.
  ListOutcome bad = parse_list_subprocess_output(exited(L + MARKER_LIST_JSON_BEGIN + "[{}]" + MARKER_LIST_JSON_END), M);
  ASSERT_EQ(bad.kind, K::ListFailed);
  // rfind with position 0 can match at the start alone, so this is a prefix test. The words after
  // the prefix come from the JSON reader and are left open.
  EXPECT_EQ(bad.text.rfind("DER parse error: list subprocess stdout parse: ", 0), 0u) << bad.text;
  // Here the text between the markers is not even complete JSON, and the loaded marker is absent,
  // so the same kind of message arrives as the error of a Failed outcome.
  ListOutcome bad2 = parse_list_subprocess_output(exited(MARKER_LIST_JSON_BEGIN + std::string("{") + MARKER_LIST_JSON_END), M);
  ASSERT_EQ(bad2.kind, K::Failed);
  EXPECT_EQ(display(bad2.error).rfind("DER parse error: list subprocess stdout parse: ", 0), 0u);

  // The block's certificates come back exactly as written.
  EXPECT_EQ(parse_list_subprocess_output(exited(L + block(two)), M).certs, two);
}

// Pins the texts that the other tests print on a mismatch. Text inside them is quoted, and a
// missing signal reads None.
TEST(ListParser, DebugForms) {
  EXPECT_EQ(debug(ListOutcome::no_token()), "NoToken");
  EXPECT_EQ(debug(ListOutcome::timed_out(true)), "TimedOut { module_loaded: true }");
  EXPECT_EQ(debug(ListOutcome::list_failed("list subprocess: token info unreadable")),
            "ListFailed(\"list subprocess: token info unreadable\")");
  EXPECT_EQ(debug(ListOutcome::failed(WorkerError::der_parse("a \"q\" \\ b"))),
            "Failed { error: DerParse(\"a \\\"q\\\" \\\\ b\"), signal: None }");
  EXPECT_EQ(debug(ListOutcome::failed(WorkerError::module_arch(ModuleArchError::NoCommonArch), 11)),
            "Failed { error: ModuleArch(NoCommonArch), signal: Some(11) }");
  EXPECT_EQ(debug(ListOutcome::certs_of({})), "Certs([])");
}

// Real list children: this test binary started in the list child mode.
class ListChild : public test::NoChildLeft {
 protected:
  // Built before the test body runs, so a test can approve its module here before it starts a
  // child.
  test::WorkerHome home;
};

// Lists three certificates through a child that loads SoftHSM2, then repeats the call with the
// same module under a home that has not approved it.
TEST_F(ListChild, SoftHsmTokensThroughTheRealChild) {
  test::TokenCopy tokens;
  // Must come before the spawn, because a child receives its environment when it starts.
  tokens.apply_env();
  // The approval and the spawn both use the canonical path, so a symbolic link in the installed
  // module path cannot make the two differ.
  home.approve(std::filesystem::canonical(tokens.module_path()));
  const std::string module = std::filesystem::canonical(tokens.module_path()).string();
  ListRun run = spawn_list_subprocess(module, std::nullopt);
  ASSERT_EQ(run.outcome.kind, K::Certs) << debug(run.outcome);
  EXPECT_EQ(run.list_arch, 0);
  // Fixes the number of certificates first; with an empty list the loop below would pass without
  // checking anything.
  ASSERT_EQ(run.outcome.certs.size(), 3u);
  for (const auto& c : run.outcome.certs) {
    // Recomputes the thumbprint from the DER bytes that came back: it is their SHA-256 in hex,
    // which ties the two fields of a certificate together after the trip through JSON.
    EXPECT_EQ(c.thumbprint, test::sha256_hex(std::string(c.der.begin(), c.der.end())));
    EXPECT_FALSE(c.token.serial.empty());
  }

  // Not approved (another HOME without config.json): the child refuses the
  // path before loading anything and exits 6 without the loaded marker.
  test::WorkerHome other;
  ListRun refused = spawn_list_subprocess(module, std::nullopt);
  ASSERT_EQ(refused.outcome.kind, K::Failed) << debug(refused.outcome);
  // The child's own words stay out of the message and only their length is given. The rejection
  // line is 37 characters and a newline, so the text must end in stderr_len=38.
  EXPECT_EQ(display(refused.outcome.error),
            "DER parse error: list subprocess for " + debug_quoted(module) +
                " exited: code=Some(6) signal=None: diag=none stderr_len=" +
                std::to_string(std::string("child module path rejected: not_known\n").size()));
}

// The fake module under an allowed root, approved in config.json, driven by
// the control file beside it.
class FakeModuleChild : public ListChild {
 protected:
  // Sets up the next child: the control file beside the module is rewritten and the module
  // approved. The module must already have been copied by SetUp. The module file itself stays the
  // same from row to row; just its control file changes.
  void use(const test::FakePkcs11Config& cfg) {
    cfg.write(module.string() + ".conf");
    home.approve(module);
  }
  test::ModuleDir dir;
  // Initialised from dir, so it has to stay declared after it.
  std::filesystem::path module = dir / "libvendor-p11.so";

  // A copy of its own gives the fixture its own control file, since the control file's name is the
  // module's path plus ".conf". copy_file throws if the source is missing.
  void SetUp() override { std::filesystem::copy_file(test::fake_pkcs11_path(), module); }
};

// Drives real children to four different ends by control file alone, which checks that the markers
// a child really prints lead the parser to the same kinds as the synthetic rows above.
TEST_F(FakeModuleChild, OutcomesOfRealChildren) {
  test::TokenCopy tokens;
  const auto der = tokens.cert_der_path(test::CERT_B_EC);
  struct Case {
    const char* name;
    std::function<void(test::FakePkcs11Config&)> setup;
    K kind;
    std::string text;
  };
  // A configuration without slots stands for no token. The crash row expects signal 11 after the
  // loaded marker, hence ListFailed and not Failed.
  const std::vector<Case> cases = {
      {"one certificate", [&](auto& c) { c.slot(3).cert_file("b1", der); }, K::Certs, ""},
      {"no slot with a token", [](auto&) {}, K::NoToken, ""},
      {"token info unreadable", [](auto& c) { c.slot(3).token_info_rv(0x5); c.raw("null_function C_GetTokenInfo"); },
       K::ListFailed, "list subprocess: token info unreadable"},
      {"crash after the module loaded", [](auto& c) { c.slot(3); c.call_segv("C_GetSlotList"); }, K::ListFailed,
       "list subprocess for " + debug_quoted(module.string()) + " exited: code=Some(-11) signal=Some(11): diag=none"},
  };
  for (const auto& c : cases) {
    // A fresh configuration per row keeps the slots and forced errors of one row out of the next.
    test::FakePkcs11Config cfg;
    c.setup(cfg);
    use(cfg);
    ListRun run = spawn_list_subprocess(module.string(), std::nullopt);
    EXPECT_EQ(run.outcome.kind, c.kind) << c.name << ": " << debug(run.outcome);
    if (c.kind == K::ListFailed) {
      // Compared as a prefix: the crash text stops at diag=none, so whatever the dying child wrote
      // to stderr, and its length, does not matter.
      EXPECT_EQ(run.outcome.text.rfind(c.text, 0), 0u) << c.name << ": " << run.outcome.text;
    }
    if (c.kind == K::Certs) {
      // Guards the two index accesses below.
      ASSERT_EQ(run.outcome.certs.size(), 1u);
      EXPECT_EQ(run.outcome.certs[0].slot_id, 3u);
      EXPECT_EQ(run.outcome.certs[0].der, tokens.cert_der(test::CERT_B_EC));
    }
  }
}

// The trial token reaches the one trial child although the scrub removes the
// variable from every other child.
TEST_F(FakeModuleChild, TrialTokenReachesTheChild) {
  test::TokenCopy tokens;
  test::FakePkcs11Config cfg;
  cfg.slot(3).cert_file("b1", tokens.cert_der_path(test::CERT_B_EC));
  cfg.write(module.string() + ".conf");
  const std::string token = "trial-token-123";
  // A pending entry is bound to the path, the hash of the module's bytes, the hash of the token
  // and an end time. The config holds the token's hash, and the token itself travels apart from
  // it.
  Config c;
  c.pending_module_path = module.string();
  c.pending_module_sha256 = test::sha256_hex(test::read_file(module));
  c.pending_module_token_sha256 = test::sha256_hex(token);
  // Twenty seconds leaves time for two children and stays within the thirty-second limit that
  // TrialWindowIsThirtySeconds pins; an end time too far ahead would be refused.
  c.pending_module_expires = unix_now_secs() + 20;
  // The folder has to exist before config.json can be written into it.
  std::filesystem::create_directories(home.data_dir());
  ASSERT_TRUE(save_config(home.data_dir() / "config.json", c));

  test::ScopedEnv parent_token("RAVLEK_MODULE_TRIAL_TOKEN", token);  // never passed on by itself
  // Same module and same pending entry as the next run, but no token argument, so the child
  // refuses the path. This run must leave the pending entry usable, or the next one would fail.
  EXPECT_EQ(spawn_list_subprocess(module.string(), std::nullopt).outcome.kind, K::Failed);
  ListRun trial = spawn_list_subprocess(module.string(), token);
  EXPECT_EQ(trial.outcome.kind, K::Certs) << debug(trial.outcome);
}

}  // namespace
}  // namespace ravlek::core
