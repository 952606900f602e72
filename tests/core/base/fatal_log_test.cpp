/*
 * Checks where the fatal log lives, and what a panic or an uncaught exception leaves in it and on
 * standard error. Panics end the process and the hook is process-wide, so these cases run in a
 * forked child with its own state folder, and the parent inspects the exit status and the files
 * afterwards. The path test needs no child and changes only environment variables.
 */
#include <gtest/gtest.h>
#include <pwd.h>

#include <regex>
#include <stdexcept>
#include <thread>

#include "child_process.hpp"
#include "env_guard.hpp"
#include "ravlek/bridge/fatal_log.hpp"
#include "ravlek/test/temp_dir.hpp"

namespace fs = std::filesystem;
using ravlek::test::read_file;
using ravlek::test::TempDir;
using ravlek::test::write_file;

namespace {

// The fraction is optional and has at most nine digits. This is a piece of a pattern, to be joined
// into the larger ones below.
const std::string kTs = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)";

TEST(FatalLog, PathFollowsXdgStateHome) {
  struct Case {
    const char* name;
    std::optional<std::string> home, state;
    std::string dir;
  };
  // The home folder from the user database is the expected fallback when HOME is missing, so it is
  // looked up here and not fixed in the table.
  const std::string pw = ::getpwuid(::getuid())->pw_dir;
  const Case cases[] = {
      {"absolute state home", "/h", "/s", "/s/ravlek-qes-helper/Logs"},
      {"relative state home", "/h", "rel", "/h/.local/state/ravlek-qes-helper/Logs"},
      {"unset", "/h", std::nullopt, "/h/.local/state/ravlek-qes-helper/Logs"},
      {"no HOME", std::nullopt, std::nullopt, pw + "/.local/state/ravlek-qes-helper/Logs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ravlek::test::EnvGuard env;
    env.set("HOME", c.home);
    env.set("XDG_STATE_HOME", c.state);
    EXPECT_EQ(ravlek::bridge::fatal_log_dir().string(), c.dir);
    EXPECT_EQ(ravlek::bridge::fatal_log_path().string(), c.dir + "/fatal.log");
  }
}

TEST(FatalLog, PanicAppendsARecordAndEchoesIt) {
  TempDir dir;
  const auto state = dir / "state";
  const auto log = state / "ravlek-qes-helper" / "Logs" / "fatal.log";
  std::string first_text;
  for (const char* message : {"first failure", "error while building Ravlek Rire Varir: no display"}) {
    SCOPED_TRACE(message);
    // Picks the panic function for this round. The build variant gets only "no display" and puts
    // the rest of the message in front itself.
    const bool build = std::string(message).rfind("error while", 0) == 0;
    auto r = ravlek::test::run_in_child(
        [build] {
          ravlek::bridge::install_fatal_panic_hook();
          if (build) ravlek::bridge::panic_build_failed("no display");
          ravlek::bridge::panic("first failure");
        },
        dir / "out", dir / "err", {{"XDG_STATE_HOME", state.string()}});
    // A body that returned normally would give exit code 0, so 101 also shows that the panic did
    // not return.
    EXPECT_EQ(r.exit_code, 101);
    // The child's output files are truncated for each run, so this holds one echo only, while
    // fatal.log keeps growing over both rounds.
    const std::string err = read_file(dir / "err");
    const std::regex echo(R"(\[FATAL PANIC\]\npanicked at .*fatal_log_test\.cpp:\d+:\d+:\n)" +
                          std::string(message) + "\n\\[FATAL\\] wrote " + log.string() + "\n");
    // The whole text has to match, so extra output on standard error fails the test as well. The
    // file name in the pattern shows that the location is the caller's, not the panic function's.
    EXPECT_TRUE(std::regex_match(err, echo)) << err;
  }
  // Two records, the first untouched by the second.
  const std::string text = read_file(log);
  // The dot doesn't match a newline, so no part of the pattern can swallow a line, and exactly two
  // records fit.
  const std::regex records("--- " + kTs + R"( ---\npanicked at .*:\d+:\d+:\nfirst failure\n)" + "--- " + kTs +
                           R"( ---\npanicked at .*:\d+:\d+:\nerror while building Ravlek Rire Varir: no display\n)");
  EXPECT_TRUE(std::regex_match(text, records)) << text;
}

TEST(FatalLog, UncaughtExceptionOnAThreadGoesThroughTheHook) {
  TempDir dir;
  auto r = ravlek::test::run_in_child(
      [] {
        ravlek::bridge::install_fatal_panic_hook();
        std::thread([] { throw std::runtime_error("worker gave up"); }).join();
      },
      dir / "out", dir / "err", {{"XDG_STATE_HOME", dir.path().string()}});
  // An exception that leaves a thread ends in std::terminate, so the child dies by abort and not
  // with the panic code 101.
  EXPECT_EQ(r.signal, SIGABRT);
  const std::string text = read_file(dir / "ravlek-qes-helper" / "Logs" / "fatal.log");
  // There is no source position for the throw, so the record names std::terminate with line and
  // column 0.
  EXPECT_TRUE(std::regex_match(text, std::regex("--- " + kTs +
                                                " ---\npanicked at std::terminate:0:0:\nuncaught exception: "
                                                "worker gave up\n")))
      << text;
  const std::string err = read_file(dir / "err");
  EXPECT_EQ(err.rfind("[FATAL PANIC]\n", 0), 0u);
  // The runtime's own report is replaced.
  EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
}

TEST(FatalLog, UnwritableFolderStillEchoesThePathTried) {
  TempDir dir;
  // A regular file stands where the state folder should be, so no folder can be created below it.
  write_file(dir / "state", "a file where the folder should be");
  auto r = ravlek::test::run_in_child(
      [] {
        ravlek::bridge::install_fatal_panic_hook();
        ravlek::bridge::panic("nowhere to write");
      },
      dir / "out", dir / "err", {{"XDG_STATE_HOME", (dir / "state").string()}});
  EXPECT_EQ(r.exit_code, 101);
  const std::string err = read_file(dir / "err");
  EXPECT_NE(err.find("[FATAL PANIC]\npanicked at "), std::string::npos);
  // The closing line names the path that was tried, even though nothing could be stored there.
  EXPECT_NE(err.find("nowhere to write\n[FATAL] wrote " + (dir / "state").string() +
                     "/ravlek-qes-helper/Logs/fatal.log\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(read_file(dir / "state"), "a file where the folder should be");
}

TEST(FatalLog, WithoutTheHookAPanicOnlyReachesStandardError) {
  TempDir dir;
  // The hook is never installed in the parent, so this child starts without it, whatever tests ran
  // before.
  auto r = ravlek::test::run_in_child([] { ravlek::bridge::panic("child failure"); }, dir / "out", dir / "err",
                                      {{"XDG_STATE_HOME", dir.path().string()}});
  EXPECT_EQ(r.exit_code, 101);
  // The message is the same, but without the [FATAL PANIC] heading and the line naming the log
  // file; both come from the hook.
  EXPECT_TRUE(std::regex_match(read_file(dir / "err"),
                               std::regex(R"(panicked at .*fatal_log_test\.cpp:\d+:\d+:\nchild failure\n)")));
  // Not even the folder is created, so a process without the hook leaves no trace on disk.
  EXPECT_FALSE(fs::exists(dir / "ravlek-qes-helper"));
}

}  // namespace
