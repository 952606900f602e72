// Role selection at process entry, with this test program itself as the
// child (its main runs the same switch first) and with ravlek-qes-helper.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "ravlek/test/token_fixture.hpp"
#include "ravlek/test/processes.hpp"
#include "ravlek/test/temp_dir.hpp"
#include "ravlek/test/test_home.hpp"

namespace ravlek::test {
namespace {

namespace fs = std::filesystem;

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

class RoleSelection : public ::testing::Test {
 protected:
  void SetUp() override { home.approve(module); }
  ChildResult run(std::vector<std::string> env, const std::string& exe = self_exe()) {
    env.push_back(home.home_env());
    env.push_back(tokens.conf_env());
    // Without a child role the test program would run its tests: list them
    // instead, which shows that the desktop (here: test) role was reached.
    return run_child(exe, env, 30, {"--gtest_list_tests"});
  }
  static bool is_list_child(const ChildResult& r) {
    return r.exit_code == 0 && r.out.rfind("<<RAVLEK_MODULE_LOADED>><<RAVLEK_LIST_JSON_BEGIN>>[{", 0) == 0;
  }
  static bool is_flags_child_without_slot(const ChildResult& r) {
    return r.exit_code == 2 && r.err == "invalid or missing RAVLEK_TOKEN_FLAGS_SLOT\n" && r.out.empty();
  }
  static bool is_no_role(const ChildResult& r) {
    return r.exit_code == 0 && r.out.find("RoleSelection.") != std::string::npos;
  }

  TokenCopy tokens;
  TestHome home;
  std::string module = fs::canonical(SOFTHSM_MODULE).string();
};

TEST_F(RoleSelection, FirstSetVariableWins) {
  EXPECT_TRUE(is_list_child(run({"RAVLEK_LIST_CERTS_MODULE=" + module})));
  EXPECT_TRUE(is_list_child(run({"RAVLEK_LIST_CERTS_MODULE=" + module, "RAVLEK_TOKEN_FLAGS_MODULE=" + module})));
  EXPECT_TRUE(is_list_child(run({"RAVLEK_LIST_CERTS_MODULE=" + module, "RAVLEK_PCSC_STATUS=1"})));
  EXPECT_TRUE(is_flags_child_without_slot(run({"RAVLEK_LIST_CERTS_MODULE=", "RAVLEK_TOKEN_FLAGS_MODULE=" + module})));
  EXPECT_TRUE(is_flags_child_without_slot(run({"RAVLEK_TOKEN_FLAGS_MODULE=" + module, "RAVLEK_PCSC_STATUS=1"})));
  // The built helper takes the same switch.
  EXPECT_TRUE(is_list_child(run({"RAVLEK_LIST_CERTS_MODULE=" + module}, helper_exe())));
}

TEST_F(RoleSelection, OnlyTheExactValueOneSelectsThePcscChild) {
  for (const char* v : {"0", "yes", "1\n", " 1", "01", "true", ""})
    EXPECT_TRUE(is_no_role(run({std::string("RAVLEK_PCSC_STATUS=") + v}))) << '"' << v << '"';
  EXPECT_TRUE(is_no_role(run({"RAVLEK_LIST_CERTS_MODULE=", "RAVLEK_TOKEN_FLAGS_MODULE="})));

  const ChildResult r = run({"RAVLEK_PCSC_STATUS=1"});
  EXPECT_EQ(r.exit_code, 0);
  const std::string begin = "<<RAVLEK_PCSC_BEGIN>>", end = "<<RAVLEK_PCSC_END>>\n";
  if (r.out.empty()) {
    EXPECT_EQ(r.err.rfind("pcsc serialize: ", 0), 0u) << r.err;
  } else {
    EXPECT_EQ(r.out.rfind(begin, 0), 0u) << r.out;
    ASSERT_GE(r.out.size(), begin.size() + end.size());
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;  // one line
  }
}

TEST_F(RoleSelection, RefusalComesBeforeTheOtherVariablesAreRead) {
  const ChildResult r = run({"RAVLEK_TOKEN_FLAGS_MODULE=relative.so", "RAVLEK_TOKEN_FLAGS_SLOT=oops"});
  EXPECT_EQ(r.exit_code, 6);
  EXPECT_EQ(r.err, "child module path rejected: not_absolute\n");
  EXPECT_EQ(r.out, "");
  // An empty expected-token text is handed on as text, not as absent.
  const ChildResult empty = run({"RAVLEK_TOKEN_FLAGS_MODULE=" + module,
                                 "RAVLEK_TOKEN_FLAGS_SLOT=" + std::to_string(tokens.slot_id(TOKEN_A_LABEL)),
                                 "RAVLEK_EXPECT_TOKEN="});
  EXPECT_EQ(empty.exit_code, 2);
  EXPECT_EQ(empty.err, "invalid or missing RAVLEK_EXPECT_TOKEN\n");
}

// The desktop role is a library the helper opens from its own folder or
// ../lib: a copied helper beside a stand-in library shows which it calls.
TEST(DesktopLibrary, OnlyALibraryOfThisBuildIsCalled) {
  struct Row {
    const char* stub;      // folder of the stand-in, empty for none
    int exit_code;
    const char* fatal;     // in fatal.log, empty when none is written
  };
  const Row rows[] = {
      {"stub-this", 42, ""},
      {"stub-other", 101, "error while building Ravlek Rire Varir: desktop library of another build"},
      {"", 101, "error while building Ravlek Rire Varir: cannot load the desktop library: "},
  };
  for (const Row& row : rows) {
    TempDir root;
    fs::create_directories(root.path() / "bin");
    fs::create_directories(root.path() / "lib");
    fs::copy_file(helper_exe(), root.path() / "bin" / "ravlek-qes-helper");
    if (*row.stub)
      fs::copy_file(fs::path(RAVLEK_STUB_DIR) / row.stub / "libravlek-desktop.so",
                    root.path() / "lib" / "libravlek-desktop.so");
    const ChildResult r = run_child((root.path() / "bin" / "ravlek-qes-helper").string(),
                                    {"HOME=" + root.path().string(), "XDG_STATE_HOME=" + (root.path() / "state").string()});
    EXPECT_EQ(r.exit_code, row.exit_code) << row.stub << ": " << r.err;
    const fs::path fatal = root.path() / "state" / "ravlek-qes-helper" / "Logs" / "fatal.log";
    if (*row.fatal) {
      EXPECT_NE(read_file(fatal).find(row.fatal), std::string::npos) << row.stub << ": " << r.err;
    } else {
      EXPECT_FALSE(fs::exists(fatal)) << row.stub;
    }
  }
}

}  // namespace
}  // namespace ravlek::test
