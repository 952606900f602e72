/*
 * Checks where the fatal log is placed, what a panic writes to it and to standard error, and how
 * the process then ends. A panic ends its process, so the tests that cause one run their body in a
 * child, with XDG_STATE_HOME set to a temporary path and both output streams captured in files.
 * The parent then compares the exit code, the captured text and fatal.log. Times and source
 * positions change between runs and edits, so those lines are matched by shape instead of by exact
 * text.
 */
#include <gtest/gtest.h>
#include <pwd.h>

#include <sstream>
#include <stdexcept>
#include <thread>

#include "ravlek/bridge/entry/fatal_log.hpp"
#include "ravlek/core/base/audit.hpp"
#include "ravlek/test/env_guard.hpp"
#include "ravlek/test/processes.hpp"
#include "ravlek/test/temp_dir.hpp"

namespace fs = std::filesystem;
using ravlek::test::read_file;
using ravlek::test::TempDir;
using ravlek::test::write_file;

namespace {

// A final newline adds no empty element: "a\nb\n" and "a\nb" both give two lines. A test that
// cares about the last newline has to look at the raw text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// "--- <RFC 3339 UTC time> ---"
bool is_head_line(const std::string& l) {
  // The two markers take 8 characters, so a minimum of 9 leaves at least one for the time and
  // keeps ts.back() valid below.
  if (l.size() < 9 || l.rfind("--- ", 0) != 0 || l.substr(l.size() - 4) != " ---") return false;
  const std::string ts = l.substr(4, l.size() - 8);
  return ts.back() == 'Z' && ravlek::core::parse_rfc3339(ts).has_value();
}

// "panicked at <file>:<line>:<column>:" with this test file as the file.
bool is_location_line(const std::string& l) {
  // back() needs a non-empty line, which the prefix test before it ensures.
  if (l.rfind("panicked at ", 0) != 0 || l.back() != ':') return false;
  const auto at = l.find("fatal_log_test.cpp:");
  if (at == std::string::npos) return false;
  // 19 is the length of "fatal_log_test.cpp:", and 20 adds the closing colon. In "panicked at
  // x/fatal_log_test.cpp:87:5:" the name starts at 14 and the line has 38 characters, so 4 are
  // taken from 33: "87:5".
  const std::string nums = l.substr(at + 19, l.size() - at - 20);  // "<line>:<column>"
  const auto colon = nums.find(':');
  return colon != std::string::npos && colon > 0 && colon + 1 < nums.size() &&
         nums.find_first_not_of("0123456789:") == std::string::npos;
}

TEST(FatalLog, PathFollowsXdgStateHome) {
  struct Case {
    const char* name;
    std::optional<std::string> home, state;
    std::string dir;
  };
  // The account's home folder from the user database is the expected fallback when HOME is unset.
  const std::string pw = ::getpwuid(::getuid())->pw_dir;
  // Only an absolute XDG_STATE_HOME is used. A relative one counts as unset, so the path falls
  // back to .local/state under the home folder.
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
  // Both rounds share one state folder, so the second child finds the log of the first and has to
  // append to it.
  for (const char* message : {"first failure", "error while building Ravlek Rire Varir: no display"}) {
    SCOPED_TRACE(message);
    const bool build = std::string(message).rfind("error while", 0) == 0;
    auto r = ravlek::test::run_in_child(
        [build] {
          ravlek::bridge::install_fatal_panic_hook();
          // Takes only the reason and puts the fixed prefix before it. It does not return, so the
          // panic below is reached in the first round only.
          if (build) ravlek::bridge::panic_build_failed("no display");
          ravlek::bridge::panic("first failure");
        },
        dir / "out", dir / "err", {{"XDG_STATE_HOME", state.string()}});
    EXPECT_EQ(r.exit_code, 101);
    const auto err = lines_of(read_file(dir / "err"));
    ASSERT_EQ(err.size(), 4u);
    EXPECT_EQ(err[0], "[FATAL PANIC]");
    EXPECT_TRUE(is_location_line(err[1])) << err[1];
    EXPECT_EQ(err[2], message);
    EXPECT_EQ(err[3], "[FATAL] wrote " + log.string());
  }
  // Two records, the first untouched by the second.
  const std::string text = read_file(log);
  const auto lines = lines_of(text);
  // A record is three lines: time, location, message. Two appended records give 6; a truncated log
  // would give 3.
  ASSERT_EQ(lines.size(), 6u) << text;
  EXPECT_TRUE(is_head_line(lines[0])) << lines[0];
  EXPECT_TRUE(is_location_line(lines[1])) << lines[1];
  EXPECT_EQ(lines[2], "first failure");
  EXPECT_TRUE(is_head_line(lines[3])) << lines[3];
  EXPECT_TRUE(is_location_line(lines[4])) << lines[4];
  EXPECT_EQ(lines[5], "error while building Ravlek Rire Varir: no display");
  EXPECT_EQ(text.back(), '\n');
}

void give_up() { throw std::runtime_error("worker gave up"); }
// As an exception leaving main: no handler above it.
void leave_the_role() noexcept { give_up(); }

// An exception that leaves the desktop role, or any of its threads, takes
// the fatal path: a fatal.log record and exit code 101 (not SIGABRT).
TEST(FatalLog, UncaughtExceptionOnAThreadGoesThroughTheHook) {
  // Both bodies end in std::terminate: the language calls it when an exception leaves a thread's
  // function or a noexcept function, so no caller further up can catch it.
  struct Case {
    const char* name;
    void (*body)();
  } cases[] = {
      {"on another thread", [] { std::thread([] { give_up(); }).join(); }},
      {"out of the main thread's role", [] { leave_the_role(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto r = ravlek::test::run_in_child(
        [&c] {
          ravlek::bridge::install_fatal_panic_hook();
          c.body();
        },
        dir / "out", dir / "err", {{"XDG_STATE_HOME", dir.path().string()}});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 101);
    const std::string text = read_file(dir / "ravlek-qes-helper" / "Logs" / "fatal.log");
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_TRUE(is_head_line(lines[0]));
    // std::terminate has no source position to report, so the record carries this fixed text,
    // which is_location_line would refuse.
    EXPECT_EQ(lines[1], "panicked at std::terminate:0:0:");
    EXPECT_EQ(lines[2], "uncaught exception: worker gave up");
    const std::string err = read_file(dir / "err");
    EXPECT_EQ(err.rfind("[FATAL PANIC]\n", 0), 0u);
    // The runtime's own report is replaced.
    EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
  }
}

TEST(FatalLog, UnwritableFolderStillEchoesThePathTried) {
  TempDir dir;
  // A regular file in the folder's place makes creating the path below it fail for every user,
  // root included, which permission bits would not.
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
  // The echo says "wrote" even here, so that line names the path tried and does not prove that a
  // record exists.
  EXPECT_NE(err.find("nowhere to write\n[FATAL] wrote " + (dir / "state").string() +
                     "/ravlek-qes-helper/Logs/fatal.log\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(read_file(dir / "state"), "a file where the folder should be");
}

TEST(FatalLog, WithoutTheHookAPanicOnlyReachesStandardError) {
  TempDir dir;
  auto r = ravlek::test::run_in_child([] { ravlek::bridge::panic("child failure"); }, dir / "out", dir / "err",
                                      {{"XDG_STATE_HOME", dir.path().string()}});
  EXPECT_EQ(r.exit_code, 101);
  const auto err = lines_of(read_file(dir / "err"));
  // Two lines instead of the four seen with the hook: the "[FATAL PANIC]" heading and the "[FATAL]
  // wrote" line come from the hook, while the exit code 101 does not depend on it.
  ASSERT_EQ(err.size(), 2u);
  EXPECT_TRUE(is_location_line(err[0])) << err[0];
  EXPECT_EQ(err[1], "child failure");
  EXPECT_FALSE(fs::exists(dir / "ravlek-qes-helper"));
}

}  // namespace
