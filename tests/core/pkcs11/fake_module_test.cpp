// The PKCS#11 children against our fake module, for the states SoftHSM2
// cannot reach: the initialisation ladder and the AKIS order, tokens that are
// absent, moved or unreadable, padded and non-UTF-8 texts, crashes, and every
// exit code. Each case copies the module under an allowed root, approves it
// in config.json and runs the real helper.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "ravlek/core/child/cert_json.hpp"
#include "ravlek/core/pkcs11/certs.hpp"
#include "ravlek/core/pkcs11/loader.hpp"
#include "ravlek/test/cert_builder.hpp"
#include "ravlek/test/fake_pkcs11.hpp"
#include "ravlek/test/module_dir.hpp"
#include "ravlek/test/processes.hpp"
#include "ravlek/test/temp_dir.hpp"
#include "ravlek/test/test_home.hpp"

namespace ravlek::test {
namespace {

namespace fs = std::filesystem;

// The helper's standard output is framed by these markers: the loaded marker, then any outcome
// markers, then the JSON list between begin and end, then a newline. The loaded marker goes out
// before listing starts, so a listing that fails leaves it standing alone.
const std::string kLoaded = "<<RAVLEK_MODULE_LOADED>>";
const std::string kBegin = "<<RAVLEK_LIST_JSON_BEGIN>>";
const std::string kEnd = "<<RAVLEK_LIST_JSON_END>>";
const std::string kEmptyList = kBegin + "[]" + kEnd + "\n";

// A test shapes cfg, calls install() for an approved copy, then list() or flags(). Those two write
// cfg to disk and start the helper as a separate process, so the module's initialisation state
// does not carry over between runs. The configuration must therefore be complete before the run.
// The evidence is the exit code, both output streams and the call log, which the module writes
// itself.
class FakeModule : public ::testing::Test {
 protected:
  // Installs the fake module under the given file name and approves it.
  fs::path install(const std::string& name, const fs::path& from = fake_pkcs11_path()) {
    const fs::path p = mods / name;
    // Table tests install the same file name again for the next case, so an existing copy has to
    // be replaced.
    fs::copy_file(from, p, fs::copy_options::overwrite_existing);
    // A later approval takes the place of this one; RefusedModuleIsNeverLoaded depends on that to
    // withdraw it.
    home.approve(p);
    return p;
  }
  // The caller's variables choose the helper's mode. The two added here lead the helper to the
  // test home and the fake module to its configuration file, and both modes need them.
  std::vector<std::string> env(std::vector<std::string> extra = {}) {
    extra.push_back(home.home_env());
    extra.push_back(std::string(FAKE_PKCS11_CONFIG_ENV) + "=" + conf.string());
    return extra;
  }
  ChildResult list(const fs::path& module) {
    // Set on every run because the tests replace cfg with a new object between cases, which drops
    // the log path.
    cfg.log(log_path);
    cfg.write(conf);
    return run_child(helper_exe(), env({"RAVLEK_LIST_CERTS_MODULE=" + module.string()}));
  }
  ChildResult flags(const fs::path& module, const std::string& slot, std::optional<std::string> expect) {
    cfg.log(log_path);
    cfg.write(conf);
    std::vector<std::string> e{"RAVLEK_TOKEN_FLAGS_MODULE=" + module.string(), "RAVLEK_TOKEN_FLAGS_SLOT=" + slot};
    // Without an expectation the variable is left out entirely. That differs from the value ":",
    // which expects a token whose serial and label are both empty.
    if (expect) e.push_back("RAVLEK_EXPECT_TOKEN=" + *expect);
    return run_child(helper_exe(), env(e));
  }
  // Keeps the log's order, so a comparison checks the sequence of attempts as well as their
  // answers. The log is appended to across runs; remove it first when one run is to be judged
  // alone.
  std::vector<std::string> initialize_calls() const {
    std::vector<std::string> out;
    for (const std::string& l : read_fake_pkcs11_log(log_path))
      if (l.rfind("C_Initialize", 0) == 0) out.push_back(l);
    return out;
  }
  // Takes the JSON out of the frame and parses it. The given markers must be exactly those between
  // loaded and begin, so an unexpected marker fails the test just as a missing one does.
  static std::vector<core::CertInfo> records(const ChildResult& r, const std::string& markers = "") {
    const std::string head = kLoaded + markers + kBegin;
    EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    EXPECT_GE(r.out.size(), head.size() + kEnd.size() + 1);
    // The expectations above do not stop the function, so the same conditions are tested again.
    // Without this return a short output would make the unsigned length below wrap round or substr
    // throw.
    if (r.out.rfind(head, 0) != 0 || r.out.size() < head.size() + kEnd.size() + 1) return {};
    EXPECT_EQ(r.out.substr(r.out.size() - kEnd.size() - 1), kEnd + "\n");
    // What is left after the head, the end marker and the newline. For an empty list without
    // markers the output has 77 characters, and 77 - 50 - 24 - 1 leaves the 2 of "[]".
    auto certs = core::read_cert_list_json(r.out.substr(head.size(), r.out.size() - head.size() - kEnd.size() - 1));
    EXPECT_TRUE(certs) << r.out;
    return certs ? *certs : std::vector<core::CertInfo>{};
  }

  ModuleDir mods;
  TestHome home;
  // Must be declared before conf and log_path, whose initialisers use it.
  TempDir work;
  fs::path conf = work / "fake.conf";
  fs::path log_path = work / "calls.log";
  FakePkcs11Config cfg;
};

constexpr FakeRv kGeneral = 0x5;
// CKR_CRYPTOKI_ALREADY_INITIALIZED, which the loader treats differently depending on whether flags
// or NULL were passed.
constexpr FakeRv kAlready = 0x191;

// The file name alone selects the AKIS order, in upper case too, since the module's content is the
// same fake as elsewhere. NULL is tried first there, and its acceptance ends the attempts after a
// single call.
TEST_F(FakeModule, AkisModuleAcceptingNullNeverReachesTheLadder) {
  cfg.slot(1).cert_bytes(std::string_view("\x01"), CertBuilder().subject("CN", "Akis User").build().der);
  const ChildResult r = list(install("AKISP11.SO"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(initialize_calls(), (std::vector<std::string>{"C_Initialize NULL -> 0x0"}));
  ASSERT_EQ(records(r).size(), 1u);
}

// Pins the order of attempts. The flags words go 0, 2, 1, 3 for all modules; AKIS names get the
// NULL call before them, other names get it after them as a last resort. AKIS does not repeat NULL
// at the end, so a full refusal is five calls in both orders.
TEST_F(FakeModule, InitialisationLadderTable) {
  struct Case {
    const char* name;
    const char* file;
    std::vector<std::pair<unsigned long, FakeRv>> flag_answers;  // others answer CKR_OK
    // Unset leaves the fake's own answer to NULL, which is success.
    std::optional<FakeRv> null_answer;
    std::vector<std::string> calls;
    // 0 when the listing worked, 4 when it failed after the module had loaded, 5 when the module
    // could not be loaded.
    int exit_code;
    bool lists = true;  // false: the fake never really initialised, so listing fails
  };
  // Keyed by flags word: 2 is CKF_OS_LOCKING_OK, 1 is CKF_LIBRARY_CANT_CREATE_OS_THREADS and 3
  // sets both.
  const std::vector<std::pair<unsigned long, FakeRv>> refuse_all = {
      {0, kGeneral}, {2, kGeneral}, {1, kGeneral}, {3, kGeneral}};
  // With these answers the ladder climbs past 0x191 as past any other error. The same code from
  // the NULL call that follows is taken as success, so the case ends with exit code 4 and not 5.
  const std::vector<std::pair<unsigned long, FakeRv>> already_all = {
      {0, kAlready}, {2, kAlready}, {1, kAlready}, {3, kAlready}};
  const Case cases[] = {
      {"AKIS refusing NULL, accepting flags 2", "libakisp11.so", {{0, kGeneral}}, kGeneral,
       {"C_Initialize NULL -> 0x5", "C_Initialize flags=0x0 -> 0x5", "C_Initialize flags=0x2 -> 0x0"}, 0},
      {"AKIS refusing everything: one raw attempt only", "akisp11.so", refuse_all, kGeneral,
       {"C_Initialize NULL -> 0x5", "C_Initialize flags=0x0 -> 0x5", "C_Initialize flags=0x2 -> 0x5",
        "C_Initialize flags=0x1 -> 0x5", "C_Initialize flags=0x3 -> 0x5"},
       5},
      {"plain module accepting no flags", "vendor.so", {}, std::nullopt, {"C_Initialize flags=0x0 -> 0x0"}, 0},
      {"plain module on the legacy path", "vendor.so", refuse_all, std::nullopt,
       {"C_Initialize flags=0x0 -> 0x5", "C_Initialize flags=0x2 -> 0x5", "C_Initialize flags=0x1 -> 0x5",
        "C_Initialize flags=0x3 -> 0x5", "C_Initialize NULL -> 0x0"},
       0},
      {"already initialised: a refusal on the ladder, success raw", "vendor.so", already_all, kAlready,
       {"C_Initialize flags=0x0 -> 0x191", "C_Initialize flags=0x2 -> 0x191", "C_Initialize flags=0x1 -> 0x191",
        "C_Initialize flags=0x3 -> 0x191", "C_Initialize NULL -> 0x191"},
       4, false},
      {"plain module refusing everything", "vendor.so", refuse_all, kGeneral,
       {"C_Initialize flags=0x0 -> 0x5", "C_Initialize flags=0x2 -> 0x5", "C_Initialize flags=0x1 -> 0x5",
        "C_Initialize flags=0x3 -> 0x5", "C_Initialize NULL -> 0x5"},
       5},
  };
  for (const Case& c : cases) {
    cfg = FakePkcs11Config();
    // Removes the calls of the previous case, which would otherwise stand in front of this one's.
    // A log that does not exist yet is no error.
    fs::remove(log_path);
    cfg.initialize_already(false);
    for (const auto& [word, rv] : c.flag_answers) cfg.initialize_flags(word, rv);
    if (c.null_answer) cfg.initialize_null(*c.null_answer);
    // A present token without certificates: a working listing then prints "[]" and no outcome
    // marker.
    cfg.slot(1);
    const fs::path module = install(c.file);
    const ChildResult r = list(module);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    EXPECT_EQ(initialize_calls(), c.calls) << c.name;
    if (c.exit_code == 5) {
      // The error of the last flags attempt (flags word 3).
      EXPECT_EQ(r.err, "try_load failed: module load failed: " + module.string() +
                           ": C_Initialize failed: CKR_GENERAL_ERROR (0x5)\n")
          << c.name;
      EXPECT_EQ(r.out, "") << c.name;
    } else if (c.lists) {
      EXPECT_EQ(r.out, kLoaded + kBegin + "[]" + kEnd + "\n") << c.name;
    } else {
      EXPECT_EQ(r.out, kLoaded) << c.name;  // loaded: the raw answer counted as success
    }
  }
}

// Both cases spoil the reply of C_GetFunctionList, so there is no function to call and the loaded
// marker is not printed. A success code with a null pointer is reported as an unusable reply, an
// error code by its name.
TEST_F(FakeModule, LoadFailuresExitFive) {
  struct Case {
    const char* name;
    std::function<void(FakePkcs11Config&)> setup;
    std::string err_tail;
  };
  const Case cases[] = {
      {"null function list", [](FakePkcs11Config& c) { c.interface(FakeInterface::None).function_list_null(); },
       "C_GetFunctionList gave an unusable reply: null function list\n"},
      {"function list refused", [](FakePkcs11Config& c) { c.interface(FakeInterface::None).function_list_rv(kGeneral); },
       "C_GetFunctionList failed: CKR_GENERAL_ERROR (0x5)\n"},
  };
  for (const Case& c : cases) {
    cfg = FakePkcs11Config();
    c.setup(cfg);
    const fs::path module = install("vendor.so", fake_pkcs11_v2_path());
    const ChildResult r = list(module);
    EXPECT_EQ(r.exit_code, 5) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "try_load failed: module load failed: " + module.string() + ": " + c.err_tail) << c.name;
  }
}

// The path check comes before loading in both modes. install() has approved the module, so the
// approval has to be moved to another path before the runs.
TEST_F(FakeModule, RefusedModuleIsNeverLoaded) {
  cfg.slot(1);
  const fs::path module = install("vendor.so");
  home.approve(mods / "other.so.missing");  // approval of another file only
  ChildResult l = list(module);
  EXPECT_EQ(l.exit_code, 6);
  EXPECT_EQ(l.err, "child module path rejected: not_known\n");
  ChildResult f = flags(module, "1", std::nullopt);
  EXPECT_EQ(f.exit_code, 6);
  // The module creates the log when it is called, so a missing file shows that neither run got
  // that far.
  EXPECT_FALSE(fs::exists(log_path)) << "the module was called";
  const std::string audit = home.audit_log();
  // One audit line for each of the two refused runs.
  EXPECT_EQ(std::count(audit.begin(), audit.end(), '\n'), 2) << audit;
}

// The same listing must work with a module that offers C_GetInterface and with the version 2
// build. The log shows that the loader really asked the first one for it.
TEST_F(FakeModule, VersionThreeInterfaceIsOfferedWhenPresent) {
  cfg.slot(1);
  ASSERT_EQ(list(install("v3.so")).exit_code, 0);
  const auto calls = read_fake_pkcs11_log(log_path);
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& l) { return l.rfind("C_GetInterface", 0) == 0; }));
  fs::remove(log_path);
  cfg = FakePkcs11Config();
  cfg.slot(1);
  EXPECT_EQ(list(install("v2.so", fake_pkcs11_v2_path())).exit_code, 0);
}

// Trouble in single slots does not fail the run: the exit code stays 0, standard error stays
// empty, and markers tell an empty list with a cause from a plain empty one. The list itself is
// still printed in all cases.
TEST_F(FakeModule, SlotOutcomesAndTheirMarkers) {
  const auto der = CertBuilder().subject("CN", "Slot User").build().der;
  struct Case {
    const char* name;
    std::function<void(FakePkcs11Config&)> setup;
    std::string markers;
    std::size_t certs;
  };
  const Case cases[] = {
      {"no token in any reader", [](FakePkcs11Config& c) { c.slot(1).present(false); c.slot(2).present(false); },
       "<<RAVLEK_NO_TOKEN>>", 0},
      {"token information unreadable", [](FakePkcs11Config& c) { c.slot(1).token_info_rv(kGeneral); },
       "<<RAVLEK_TOKEN_INFO_UNREADABLE>>", 0},
      {"session refused and token information unreadable",
       [](FakePkcs11Config& c) {
         // The two slots fail at different stages, and both stages are reported. The token
         // information marker comes first whatever the slot order.
         c.slot(1).open_session_rv(kGeneral);
         c.slot(2).token_info_rv(kGeneral);
       },
       "<<RAVLEK_TOKEN_INFO_UNREADABLE>><<RAVLEK_ALL_SLOTS_FAILED>>", 0},
      {"every session refused", [](FakePkcs11Config& c) { c.slot(1).open_session_rv(kGeneral); },
       "<<RAVLEK_ALL_SLOTS_FAILED>>", 0},
      {"session refused beside a certificate",
       [&](FakePkcs11Config& c) {
         // One slot that could be read is enough to keep the all-failed marker away, and the
         // refused session leaves no trace in the output.
         c.slot(1).open_session_rv(kGeneral);
         c.slot(2).cert_bytes(std::string_view("\x07"), der);
       },
       "", 1},
      {"search refused beside an empty reader",
       [&](FakePkcs11Config& c) {
         // A refused search counts as a failed slot just like a refused session. The empty reader
         // does not count as a slot that worked, so the single failure is still "all".
         c.slot(1).find_rv(kGeneral);
         c.slot(2).present(false);
       },
       "<<RAVLEK_ALL_SLOTS_FAILED>>", 0},
      {"objects that are no certificates, attributes refused",
       [&](FakePkcs11Config& c) {
         // Bytes that do not parse as a certificate are dropped, while a certificate without
         // CKA_ID is kept. The refused attributes in slot 2 cost that slot its certificate but
         // raise no marker, so exactly one remains.
         c.slot(1).cert_bytes(std::string_view("\x01"), std::string_view("not a certificate")).cert_bytes(std::nullopt, der);
         c.slot(2).attributes_rv(kGeneral).cert_bytes(std::string_view("\x02"), der);
       },
       "", 1},
  };
  for (const Case& c : cases) {
    cfg = FakePkcs11Config();
    c.setup(cfg);
    const ChildResult r = list(install("vendor.so"));
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    const auto certs = records(r, c.markers);
    EXPECT_EQ(certs.size(), c.certs) << c.name;
    if (c.certs == 1) {
      EXPECT_EQ(certs[0].der, der);
      // The certificate beside the refused session has the id 7; the one in the last case has
      // none.
      EXPECT_TRUE(certs[0].ckaid.empty() || certs[0].ckaid == std::vector<std::uint8_t>{7}) << c.name;
    }
  }
}

// The raw texts fill the fixed widths of the token fields: 5 + 2 + 25 = 32 bytes of label and 8 +
// 8 = 16 of serial. Blanks go from both ends, the tab included, and the two invalid bytes become
// one replacement character each.
TEST_F(FakeModule, PaddedAndNonUtf8TokenTexts) {
  const auto der = CertBuilder().subject("CN", "Text User").build().der;
  cfg.slot(5)
      .label_bytes(std::string("Kart \xff\xfe") + std::string(25, ' '))
      .serial_bytes("  SER-1\t" + std::string(8, ' '))
      .manufacturer("Maker")
      .model("M")
      .description(std::string(64, ' '))
      .cert_bytes(std::nullopt, der);
  const ChildResult r = list(install("vendor.so"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto certs = records(r);
  ASSERT_EQ(certs.size(), 1u);
  // Read raw after the binding refused the non-UTF-8 label.
  EXPECT_EQ(certs[0].token, (core::TokenIdentity{"Kart \xEF\xBF\xBD\xEF\xBF\xBD", "SER-1", "Maker", "M", ""}));
  // The closing brace right after the model shows that the blank description is left out and not
  // written as an empty string.
  EXPECT_NE(r.out.find("\"token\":{\"label\":\"Kart \xEF\xBF\xBD\xEF\xBF\xBD\",\"serial\":\"SER-1\","
                       "\"manufacturer\":\"Maker\",\"model\":\"M\"}"),
            std::string::npos)
      << r.out;
  // A certificate without CKA_ID has no such key at all.
  EXPECT_EQ(r.out.find("ckaid"), std::string::npos);
  EXPECT_EQ(certs[0].slot_id, 5u);
  EXPECT_EQ(certs[0].object_handle, 1001u);
}

// C_GetSlotList comes after initialisation, so its failure belongs to listing and gives exit code
// 4, with the loaded marker already printed.
TEST_F(FakeModule, ListFailuresAfterLoading) {
  cfg.call_rv("C_GetSlotList", kGeneral).slot(1);
  const ChildResult failed = list(install("vendor.so"));
  EXPECT_EQ(failed.exit_code, 4);
  EXPECT_EQ(failed.out, kLoaded);
  EXPECT_EQ(failed.err, "list_certificates failed: PKCS#11 session error: C_GetSlotList failed: CKR_GENERAL_ERROR (0x5)\n");

  // A module that crashes while listing has still delivered the loaded marker.
  cfg = FakePkcs11Config();
  cfg.call_segv("C_GetSlotList").slot(1);
  const ChildResult crashed = list(install("vendor.so"));
  EXPECT_EQ(crashed.out, kLoaded);
  // The crash may show as a signal or as a non-zero exit code, depending on how the process ends;
  // both are accepted.
  EXPECT_TRUE(crashed.signal != 0 || crashed.exit_code != 0);
}

// The asked slot is checked by serial alone, so a changed label is accepted there. If it holds no
// token or another one, the other slots are searched, and there serial and label must both match
// in exactly one slot. Anything else ends in exit code 10, so that flags of a wrong token are not
// reported.
TEST_F(FakeModule, TokenFlagsFollowTheExpectedToken) {
  const unsigned long count_low = 0x40D | 0x10000;  // default flags plus CKF_USER_PIN_COUNT_LOW
  // Slot 1 of the fake has this serial and label unless a case changes them; other slots must be
  // given them explicitly.
  const std::string expect = core::expected_token_value("FAKE1", "Fake Token 1");
  // The word is printed in decimal: 0x1040D appears as 66573.
  const auto flags_out = [](unsigned long w) {
    return "<<RAVLEK_FLAGS_BEGIN>>{\"flags\":" + std::to_string(w) + "}<<RAVLEK_FLAGS_END>>\n";
  };
  struct Case {
    const char* name;
    std::function<void(FakePkcs11Config&)> setup;
    // Decimal text, as it travels in the environment. The last case uses 4294967297, which is
    // 0x100000001 and would turn into slot 1 if cut to 32 bits.
    std::string slot;
    std::optional<std::string> expect;
    int exit_code;
    std::string out, err;
  };
  // Flag reading initialises with NULL and has no ladder to fall back on, so refusing that one
  // call is enough for exit code 4. An absent token starts the search only under an expectation;
  // without one its return value 0xe0 is reported as a failure.
  const Case cases[] = {
      {"serial matches, label changed",
       [&](FakePkcs11Config& c) { c.slot(1).label("Relabelled").flags(count_low); }, "1", expect, 0,
       flags_out(count_low), ""},
      {"token moved to exactly one other slot",
       [&](FakePkcs11Config& c) {
         c.slot(1).present(false);
         c.slot(2).serial("FAKE1").label("Fake Token 1").flags(count_low);
       },
       "1", expect, 0, flags_out(count_low), ""},
      {"token found in two other slots",
       [&](FakePkcs11Config& c) {
         c.slot(1).present(false);
         c.slot(2).serial("FAKE1").label("Fake Token 1");
         c.slot(3).serial("FAKE1").label("Fake Token 1");
       },
       "1", expect, 10, "", "token changed\n"},
      {"moved token with another label",
       [&](FakePkcs11Config& c) {
         c.slot(1).present(false);
         c.slot(2).serial("FAKE1").label("Other");
       },
       "1", expect, 10, "", "token changed\n"},
      {"another token in the slot, none elsewhere", [](FakePkcs11Config& c) { c.slot(1).serial("FAKE9"); }, "1",
       expect, 10, "", "token changed\n"},
      {"empty serial and label expected", [](FakePkcs11Config& c) {
         // Blanks over the full field width trim to empty texts, which match the expectation ":"
         // in the asked slot.
         c.slot(4).serial_bytes(std::string(16, ' ')).label_bytes(std::string(32, ' ')).flags(0x400);
       },
       "4", ":", 0, flags_out(0x400), ""},
      {"empty serial: another slot is never taken",
       [](FakePkcs11Config& c) {
         // Slot 2 would match if empty texts were compared, but an empty serial cannot tell one
         // token from another.
         c.slot(1).present(false);
         c.slot(2).serial_bytes(std::string(16, ' ')).label_bytes(std::string(32, ' '));
       },
       "1", ":", 10, "", "token changed\n"},
      {"unreadable slot under an expectation: no search",
       [](FakePkcs11Config& c) {
         // Slot 2 holds the expected token, yet an unreadable slot 1 does not prove that it moved,
         // so the error is reported instead.
         c.slot(1).token_info_rv(kGeneral);
         c.slot(2).serial("FAKE1").label("Fake Token 1");
       },
       "1", expect, 4, "", "read_token_flags failed: DER parse error: C_GetTokenInfo rv=0x00000005\n"},
      {"no expectation, no token", [](FakePkcs11Config& c) { c.slot(1).present(false); }, "1", std::nullopt, 4, "",
       "read_token_flags failed: DER parse error: C_GetTokenInfo rv=0x000000e0\n"},
      {"C_Initialize refused", [](FakePkcs11Config& c) { c.initialize_null(kGeneral).slot(1); }, "1", std::nullopt, 4,
       "", "read_token_flags failed: DER parse error: C_Initialize rv=0x00000005\n"},
      {"null function list", [](FakePkcs11Config& c) { c.function_list_null().slot(1); }, "1", std::nullopt, 4, "",
       "read_token_flags failed: DER parse error: C_GetFunctionList rv=0x00000000 or null pointer\n"},
      {"no C_GetTokenInfo", [](FakePkcs11Config& c) { c.null_function("C_GetTokenInfo").slot(1); }, "1",
       std::nullopt, 4, "", "read_token_flags failed: DER parse error: C_GetTokenInfo is NULL\n"},
      {"slot id above 32 bits reaches the module whole",
       [](FakePkcs11Config& c) { c.slot(0x100000001ull).flags(0x400); }, "4294967297", std::nullopt, 0,
       flags_out(0x400), ""},
  };
  for (const Case& c : cases) {
    cfg = FakePkcs11Config();
    c.setup(cfg);
    const ChildResult r = flags(install("vendor.so"), c.slot, c.expect);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

TEST_F(FakeModule, MovedTokenSearchReadsAtMost64Slots) {
  // With 60 present slots the moved token is found anywhere; with 69 the
  // search asks for 64 ids, and a module that answers CKR_BUFFER_TOO_SMALL
  // without filling the list (as the standard allows) leaves nothing to match.
  const std::pair<int, int> cases[] = {{61, 55}, {70, 10}};
  for (const auto& [last, target] : cases) {
    cfg = FakePkcs11Config();
    cfg.slot(1).present(false);
    for (int i = 2; i <= last; ++i) {
      FakeSlot& s = cfg.slot(static_cast<std::uint64_t>(i));
      // The other tokens get serials of their own, so the target stays the single match.
      if (i != target) s.serial("OTHER" + std::to_string(i));
      else s.serial("FAKE1").label("Fake Token 1").flags(0x400);
    }
    const ChildResult r = flags(install("vendor.so"), "1", core::expected_token_value("FAKE1", "Fake Token 1"));
    // Slots 2 to 65 are exactly 64 tokens, the largest number the search can hold.
    EXPECT_EQ(r.exit_code, last <= 65 ? 0 : 10) << last - 1 << " present slots: " << r.err;
  }
}

}  // namespace
}  // namespace ravlek::test
