// The loader inside one long-lived process, as the pkcs11-worker of the
// desktop process uses read_token_flags: a module stays loaded and
// initialised across calls, and each call sees the token as it is now.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>

#include "ravlek/core/base/log.hpp"
#include "ravlek/core/pkcs11/loader.hpp"
#include "ravlek/test/captured_log.hpp"
#include "ravlek/test/fake_pkcs11.hpp"
#include "ravlek/test/temp_dir.hpp"

namespace ravlek::core {
namespace {

namespace fs = std::filesystem;

// The loader runs inside the test process here, so a module and its C_Initialize state outlive the
// call that loaded them. The environment keeps pointing to one configuration path, and write()
// changes the content behind it between calls. That is how a test moves or removes a token under a
// module that stays loaded.
class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy of its own per test: a fresh, not yet initialised module.
    module = dir / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".so");
    // Must come before the first loader call, as must the variable below.
    fs::copy_file(test::fake_pkcs11_path(), module);
    setenv(test::FAKE_PKCS11_CONFIG_ENV, conf.c_str(), 1);
  }
  // The temporary directory goes away with the test, so the variable must not keep naming a file
  // in it.
  void TearDown() override { unsetenv(test::FAKE_PKCS11_CONFIG_ENV); }
  void write(test::FakePkcs11Config& c) {
    // Each new configuration object needs the path again, or its calls would be missing from the
    // shared log.
    c.log(log_path);
    c.write(conf);
  }

  test::TempDir dir;
  // The initialisers use dir, which therefore has to be declared first.
  fs::path module, conf = dir / "fake.conf", log_path = dir / "calls.log";
};

// Four reads ask for slot 1 while the configuration changes between them. A cached slot or flags
// word would show up in the second or third read, and a module shut down after a failure in the
// fourth.
TEST_F(InProcess, RepeatedFlagReadsSeeTheTokenAsItIsNow) {
  const ExpectedToken expect{"FAKE1", "Fake Token 1"};
  test::FakePkcs11Config c;
  c.slot(1).flags(0x40D);
  write(c);
  auto first = read_token_flags(module.string(), 1, expect);
  ASSERT_TRUE(first) << display(first.error());
  EXPECT_EQ(*first, 0x40Du);

  // The PIN warning grows worse and the token moves to another reader.
  test::FakePkcs11Config moved;
  moved.slot(1).present(false);
  // The expected serial and label now sit in slot 2, so the read must find them by searching
  // although slot 1 is still asked for. The result must be 0x2040D, not the earlier 0x40D.
  moved.slot(2).serial("FAKE1").label("Fake Token 1").flags(0x40D | 0x20000);
  write(moved);
  auto second = read_token_flags(module.string(), 1, expect);
  ASSERT_TRUE(second) << display(second.error());
  EXPECT_EQ(*second, 0x40Du | 0x20000u);

  // The token is gone: TokenChanged, and the module still answers later.
  test::FakePkcs11Config gone;
  gone.slot(1).present(false);
  write(gone);
  auto third = read_token_flags(module.string(), 1, expect);
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().is(WorkerErrorKind::TokenChanged));
  // Puts the first configuration back, with the token in slot 1 again.
  write(c);
  EXPECT_TRUE(read_token_flags(module.string(), 1, expect));

  std::vector<std::string> inits;
  for (const auto& l : test::read_fake_pkcs11_log(log_path))
    if (l.rfind("C_Initialize", 0) == 0) inits.push_back(l);
  // One C_Initialize for each of the four reads, the failed one included.
  ASSERT_EQ(inits.size(), 4u);
  EXPECT_EQ(inits[0], "C_Initialize NULL -> 0x0");
  EXPECT_EQ(inits[3], "C_Initialize NULL -> 0x191");  // already initialised counts as success
  // C_Finalize acts on the whole process, so calling it after a read would pull the module away
  // from its other users.
  for (const auto& l : test::read_fake_pkcs11_log(log_path)) EXPECT_EQ(l.rfind("C_Finalize", 0), std::string::npos);
}

// The handle from try_load goes straight to list_certificates without a second load. Slot 3 is
// empty and does not count; slot 4 counts as a token although it has no certificates, and an empty
// result is no failure.
TEST_F(InProcess, TryLoadThenListInOneProcess) {
  test::FakePkcs11Config c;
  c.slot(3).present(false);
  c.slot(4);
  write(c);
  auto loaded = try_load(module.string());
  ASSERT_TRUE(loaded) << display(loaded.error());
  EXPECT_EQ(loaded->path, module.string());
  auto listing = list_certificates(*loaded);
  ASSERT_TRUE(listing) << display(listing.error());
  EXPECT_EQ(listing->slots_with_token, 1u);
  EXPECT_TRUE(listing->certs.empty());
  EXPECT_EQ(listing->slots_failed, 0u);
}

// Both files give ModuleLoadFailed, and the source kind tells a file that cannot be opened from a
// library without the entry point. The raw loader reports the same two stages as text, by the name
// of the dl call that failed.
TEST_F(InProcess, FilesThatAreNoModules) {
  auto missing = read_token_flags((dir / "missing.so").string(), 1, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(WorkerErrorKind::ModuleLoadFailed));
  EXPECT_EQ(missing.error().source.kind, Pkcs11ErrorKind::LibraryLoad);

  // A real shared library without C_GetFunctionList.
  const fs::path libz = fs::canonical("/lib/x86_64-linux-gnu/libz.so.1");
  auto nosym = read_token_flags(libz.string(), 1, std::nullopt);
  ASSERT_FALSE(nosym);
  EXPECT_TRUE(nosym.error().is(WorkerErrorKind::ModuleLoadFailed));
  EXPECT_EQ(nosym.error().source.kind, Pkcs11ErrorKind::MissingSymbol);
  auto tl = try_load(libz.string());
  ASSERT_FALSE(tl);
  // Compares the beginning only, so the text after it may vary.
  EXPECT_EQ(display(tl.error()).rfind("module load failed: " + libz.string() + ": symbol C_GetFunctionList not found", 0),
            0u)
      << display(tl.error());
  auto raw = load_function_list_raw(libz.string());
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().rfind("dlsym C_GetFunctionList: ", 0), 0u) << raw.error();
  EXPECT_EQ(load_function_list_raw((dir / "missing.so").string()).error().rfind("dlopen: ", 0), 0u);

  // Without a function list there is no module to ask, so the error is a value with all bits set
  // instead of a module's answer.
  EXPECT_EQ(get_token_info(nullptr, nullptr, 1).error(), ~static_cast<CK_RV>(0));
}

// The loader's events among the captured ones, with their level.
std::vector<std::string> take_loader_lines() {
  std::vector<std::string> lines;
  for (const auto& e : test::captured_log().take())
    if (e.target == "ravlek_qes_core::pkcs11::loader")
      lines.push_back(std::string(e.level == log::Level::Trace ? "TRACE " : e.level == log::Level::Warn ? "WARN " : "? ") +
                      e.message);
  return lines;
}

// Checks the log of the AKIS order. A step that is refused leaves a trace line while another
// attempt remains, and the warning comes only once NULL and the four flag combinations are used
// up.
TEST_F(InProcess, InitialisationLadderLogLines) {
  test::captured_log();
  struct Case {
    const char* name;
    std::function<void(test::FakePkcs11Config&)> setup;
    bool loads;
    std::vector<std::string> lines;  // "{}" stands for the module path
  };
  const Case cases[] = {
      {"AKIS accepting NULL", [](test::FakePkcs11Config&) {}, true,
       {"TRACE PKCS#11 C_Initialize(NULL_PTR) accepted for {} (AKİS, NULL-first)"}},
      {"AKIS refusing NULL, accepting flags 2",
       [](test::FakePkcs11Config& c) { c.initialize_null(0x5).initialize_flags(0, 0x5); }, true,
       {"TRACE PKCS#11 C_Initialize(NULL_PTR) rejected for {}: C_Initialize(NULL) rv=0x00000005; falling back to "
        "the flag ladder",
        "TRACE PKCS#11 C_Initialize rejected flags=NONE for {}: C_Initialize failed: CKR_GENERAL_ERROR (0x5)",
        "TRACE PKCS#11 C_Initialize accepted flags=OS_LOCKING_OK for {}"}},
      {"AKIS refusing everything",
       [](test::FakePkcs11Config& c) { c.initialize_null(0x5).initialize_args(0x5); }, false,
       {"TRACE PKCS#11 C_Initialize(NULL_PTR) rejected for {}: C_Initialize(NULL) rv=0x00000005; falling back to "
        "the flag ladder",
        "TRACE PKCS#11 C_Initialize rejected flags=NONE for {}: C_Initialize failed: CKR_GENERAL_ERROR (0x5)",
        "TRACE PKCS#11 C_Initialize rejected flags=OS_LOCKING_OK for {}: C_Initialize failed: CKR_GENERAL_ERROR (0x5)",
        "TRACE PKCS#11 C_Initialize rejected flags=LIBRARY_CANT_CREATE_OS_THREADS for {}: C_Initialize failed: "
        "CKR_GENERAL_ERROR (0x5)",
        "TRACE PKCS#11 C_Initialize rejected flags=LIBRARY_CANT_CREATE_OS_THREADS|OS_LOCKING_OK for {}: C_Initialize "
        "failed: CKR_GENERAL_ERROR (0x5)",
        "WARN PKCS#11 C_Initialize failed for {}: NULL_PTR (C_Initialize(NULL) rv=0x00000005) and every flag "
        "combination rejected"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The name has to stay akisp11.so to get the AKIS order, but loading the same file twice in
    // one process returns the module already initialised. A directory for each case gives a new
    // file and so a fresh module.
    const fs::path sub = dir / ("case" + std::to_string(n++));
    fs::create_directories(sub);
    const fs::path akis = sub / "akisp11.so";
    fs::copy_file(test::fake_pkcs11_path(), akis);
    test::FakePkcs11Config cfg;
    cfg.initialize_already(false);
    c.setup(cfg);
    write(cfg);
    // Throws away what was logged before this load, so the comparison below sees this case alone.
    take_loader_lines();
    auto loaded = try_load(akis.string());
    EXPECT_EQ(static_cast<bool>(loaded), c.loads) << c.name;
    std::vector<std::string> want;
    for (std::string l : c.lines) {
      // Runs until no placeholder is left; the inserted path contains none, so the loop ends.
      for (std::size_t at; (at = l.find("{}")) != std::string::npos;) l.replace(at, 2, akis.string());
      want.push_back(l);
    }
    // The whole list is compared, so an extra line or another order fails as well as a missing
    // one.
    EXPECT_EQ(take_loader_lines(), want) << c.name;
  }
}

}  // namespace
}  // namespace ravlek::core
