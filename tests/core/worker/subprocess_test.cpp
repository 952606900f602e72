// The child runner against real child processes of a small helper program.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "ravlek/core/worker/subprocess.hpp"
#include "worker_test_support.hpp"

namespace ravlek::core {
namespace {

using test::NoChildLeft;
using K = SubprocessOutcomeKind;

// The steps become the helper's arguments, which it works through in order, so one vector scripts
// a whole child: {"out", "hello", "exit", "3"} prints hello and then ends with code 3.
ChildCommand helper(std::vector<std::string> steps, StdioMode in = StdioMode::Null) {
  auto c = check_child_program(test::test_child_exe());
  EXPECT_TRUE(c);
  c->args = std::move(steps);
  c->stdin_mode = in;
  return *c;
}

// Starts the command and blocks until the runner has an outcome. The time-out is in seconds, while
// the helper's own sleep steps count in milliseconds.
SubprocessOutcome run(const ChildCommand& cmd, std::uint64_t timeout) {
  auto child = start_child(cmd);
  EXPECT_TRUE(child) << (child ? "" : child.error().message);
  return run_child_with_timeout(*child, timeout, "test child");
}

// Pids named "grandchild=<pid>" in a child's output.
std::vector<pid_t> grandchildren(const std::string& out) {
  std::vector<pid_t> pids;
  std::size_t pos = 0;
  while ((pos = out.find("grandchild=", pos)) != std::string::npos) {
    // Steps over the 11 characters of "grandchild=", so the number starts at pos and the next find
    // cannot match the same tag again.
    pos += 11;
    pids.push_back(static_cast<pid_t>(std::stol(out.substr(pos))));
  }
  return pids;
}

class Runner : public NoChildLeft {};

// Each row runs one real child and compares the kind of outcome and the number of bytes kept from
// each stream. Lengths are enough here because some rows produce a megabyte or more; contents are
// checked after the loop.
TEST_F(Runner, OutcomeTable) {
  const std::string before = "before the sleep";
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    StdioMode in;
    std::uint64_t timeout;
    K kind;
    // Compared for Exited rows only, so the 0 in the time-out and overflow rows is a filler. A
    // death by signal is stored as the negative signal number in unsigned form: signal 11 gives
    // 4294967285.
    std::uint32_t code;
    std::optional<int> signal;
    // Bytes the runner hands back, not bytes the child wrote.
    std::size_t out_len;
    std::size_t err_len;
  };
  // The two streams treat their 1048576-byte cap differently. One stdout byte too many turns the
  // outcome into StdoutOverflow with nothing kept, while 3145728 bytes of stderr are cut to
  // 1048576 and the child still counts as Exited. The stdin row expects 6 bytes, the length of
  // "stdin=" with no input after it.
  const std::vector<Case> cases = {
      {"exit code and both streams", {"out", "hello", "err", "oops", "exit", "3"}, StdioMode::Null, 5, K::Exited, 3,
       std::nullopt, 5, 4},
      {"exactly the stdout cap", {"outn", "1048576"}, StdioMode::Null, 10, K::Exited, 0, std::nullopt, 1048576, 0},
      {"one byte over the stdout cap", {"outn", "1048577"}, StdioMode::Null, 10, K::StdoutOverflow, 0, std::nullopt,
       0, 0},
      {"3 MiB of stderr is cut to the cap", {"errn", "3145728"}, StdioMode::Null, 10, K::Exited, 0, std::nullopt, 0,
       1048576},
      {"stdin closed first, the reader ends", {"stdin"}, StdioMode::Pipe, 5, K::Exited, 0, std::nullopt, 6, 0},
      {"signal death reads like a crash code", {"out", "x", "signal", "11"}, StdioMode::Null, 5, K::Exited,
       static_cast<std::uint32_t>(-11), 11, 1, 0},
      {"killed at the time-out keeps what it printed", {"out", before, "sleep", "20000"}, StdioMode::Null, 1,
       K::Timeout, 0, std::nullopt, before.size(), 0},
      {"time-out of 0 seconds", {"sleep", "20000"}, StdioMode::Null, 0, K::Timeout, 0, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SubprocessOutcome o = run(helper(c.steps, c.in), c.timeout);
    EXPECT_EQ(o.kind, c.kind) << c.name;
    EXPECT_EQ(o.stdout_bytes.size(), c.out_len) << c.name;
    EXPECT_EQ(o.stderr_bytes.size(), c.err_len) << c.name;
    if (c.kind == K::Exited) {
      EXPECT_EQ(o.exit_code, c.code) << c.name;
      EXPECT_EQ(o.signal, c.signal) << c.name;
    }
  }
  // The table saw only lengths, so these runs check the actual text and the signed view of a crash
  // code.
  EXPECT_EQ(run(helper({"out", "hello", "err", "oops", "exit", "3"}), 5).stdout_bytes, "hello");
  SubprocessOutcome crash = run(helper({"signal", "11"}), 5);
  EXPECT_EQ(crash.signed_code(), -11);
  EXPECT_EQ(run(helper({"out", before, "sleep", "20000"}), 1).stdout_bytes, before);
}

// A grandchild that inherited the pipes must not hold the runner: it is
// killed with the child's process group after a short grace.
TEST_F(Runner, GrandchildHoldingThePipesDoesNotFreezeTheRunner) {
  // The 10-second round lets the child exit by itself while the grandchild still holds the pipes.
  // The 1-second round adds a long sleep so that the time-out fires. The grandchild has to be gone
  // after both.
  for (std::uint64_t timeout : {10u, 1u}) {
    const bool times_out = timeout == 1;
    std::vector<std::string> steps = {"grandchild", "30000", "out", "done"};
    if (times_out) steps.insert(steps.end(), {"sleep", "30000"});
    const auto t0 = std::chrono::steady_clock::now();
    SubprocessOutcome o = run(helper(steps), timeout);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(o.kind, times_out ? K::Timeout : K::Exited);
    EXPECT_NE(o.stdout_bytes.find("done"), std::string::npos);
    // The bound lies below the 10-second limit too, so a runner that came back only when its limit
    // ran out would also fail.
    EXPECT_LT(took, std::chrono::seconds(8)) << "the runner waited for the grandchild";
    auto pids = grandchildren(o.stdout_bytes);
    // Must be an ASSERT, because pids[0] is read right after it.
    ASSERT_EQ(pids.size(), 1u);
    // The process may stay visible for a moment after the kill, so this polls for up to 50 times
    // 20 ms, about one second, and stops as soon as it is gone.
    for (int i = 0; i < 50 && test::process_alive(pids[0]); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(test::process_alive(pids[0])) << "grandchild survived";
  }
}

// One that left the group cannot be killed through it; the readers are
// cancelled instead, so the join is still bounded.
TEST_F(Runner, GrandchildOutsideTheGroupStillBoundsTheJoin) {
  const auto t0 = std::chrono::steady_clock::now();
  SubprocessOutcome o = run(helper({"escape", "30000", "out", "done"}), 10);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
  EXPECT_EQ(o.kind, K::Exited);
  EXPECT_NE(o.stdout_bytes.find("done"), std::string::npos);
  // The group kill does not reach this process, so the test ends it here; otherwise it could sleep
  // on after the test is over.
  for (pid_t p : grandchildren(o.stdout_bytes)) kill(p, SIGKILL);
}

TEST_F(Runner, ChildLeadsItsOwnProcessGroupWithStdinFromDevNull) {
  SubprocessOutcome o = run(helper({"pgid", "stdin"}), 5);
  ASSERT_EQ(o.kind, K::Exited);
  std::istringstream in(o.stdout_bytes);
  std::string pg, pd;
  in >> pg >> pd;
  // The substr calls drop a five- and a four-character label and leave the two numbers. A process
  // leads its group exactly when its group id equals its pid.
  EXPECT_EQ(pg.substr(5), pd.substr(4)) << o.stdout_bytes;
  // If the child shared the test's own group, killing the child's group would kill the test
  // process as well.
  EXPECT_NE(pg.substr(5), std::to_string(getpgid(0)));
  EXPECT_NE(o.stdout_bytes.find("stdin="), std::string::npos);
}

TEST_F(Runner, OnlyTheStandardStreamsReachTheChild) {
  // A descriptor some other part of the process opened without O_CLOEXEC.
  int leaky = ::open("/dev/null", O_RDONLY);
  // A number below 3 would be a standard stream, which the child has anyway, and the test would
  // then prove nothing.
  ASSERT_GE(leaky, 3);
  SubprocessOutcome o = run(helper({"fds"}), 5);
  ::close(leaky);
  // An empty list after the equals sign means the child found no descriptor beyond the standard
  // ones, although leaky was open in the parent during the start.
  EXPECT_EQ(o.stdout_bytes, "fds=\n");
}

// Variables reach the child in two ways, inherited from the parent and set on the command, and the
// scrub has to cover both. The lower-case dyld_bar survives because the prefix match respects
// case, and KEEP_ME shows that unrelated variables pass through.
TEST_F(Runner, ScrubbedEnvironment) {
  test::ScopedEnv a("LD_PRELOAD", "/nonexistent/ravlek-preload.so");
  test::ScopedEnv b("LD_AUDIT", "/nonexistent/ravlek-audit.so");
  test::ScopedEnv c("DYLD_FOO", "1");
  test::ScopedEnv d("dyld_bar", "2");
  test::ScopedEnv e("RAVLEK_MODULE_TRIAL_TOKEN", "parent-token");
  test::ScopedEnv f("RAVLEK_VERIFY_CHILD", "1");
  test::ScopedEnv g("DYLD_LIBRARY_PATH", "/x");
  test::ScopedEnv h("KEEP_ME", "kept");
  // Each env step prints one line, in the order given, so a single string comparison below covers
  // all the names.
  ChildCommand cmd = helper({"env", "LD_PRELOAD", "env", "LD_AUDIT", "env", "DYLD_FOO", "env", "dyld_bar", "env",
                             "RAVLEK_MODULE_TRIAL_TOKEN", "env", "RAVLEK_VERIFY_CHILD", "env", "DYLD_LIBRARY_PATH",
                             "env", "KEEP_ME", "env", "SET_BEFORE"});
  cmd.set_env("SET_BEFORE", "mine");
  // Setting a scrubbed name explicitly does not protect it: the expected output lists it as unset,
  // while SET_BEFORE, set the same way, is kept.
  cmd.set_env("RAVLEK_VERIFY_CHILD", "set before the scrub");
  scrub_child_env(cmd);
  SubprocessOutcome o = run(cmd, 5);
  ASSERT_EQ(o.kind, K::Exited);
  EXPECT_EQ(o.stdout_bytes,
            "LD_PRELOAD unset\nLD_AUDIT unset\nDYLD_FOO unset\ndyld_bar=2\nRAVLEK_MODULE_TRIAL_TOKEN unset\n"
            "RAVLEK_VERIFY_CHILD unset\nDYLD_LIBRARY_PATH unset\nKEEP_ME=kept\nSET_BEFORE=mine\n");
  // A variable set after the scrub reaches the child.
  cmd.set_env("RAVLEK_MODULE_TRIAL_TOKEN", "trial");
  EXPECT_NE(run(cmd, 5).stdout_bytes.find("RAVLEK_MODULE_TRIAL_TOKEN=trial\n"), std::string::npos);
  EXPECT_TRUE(has_dyld_prefix("DYLD_X"));
  EXPECT_FALSE(has_dyld_prefix("dyld_x"));
  EXPECT_FALSE(has_dyld_prefix("XDYLD_"));
}

TEST_F(Runner, StartFailures) {
  test::TempDir dir;
  // A file that is no executable this machine runs: ENOEXEC, the
  // wrong-architecture case.
  const auto bogus = dir / "not-an-elf";
  // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
  // and the E of ELF would become part of it. The length 7 covers the magic and three more bytes;
  // 200 zero bytes follow, which make no valid header.
  test::write_file(bogus, std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(200, '\0'));
  // Without an execute bit the start would fail with a permission error and never get as far as
  // ENOEXEC.
  std::filesystem::permissions(bogus, std::filesystem::perms::owner_all);
  auto cmd = check_child_program(bogus.string());
  ASSERT_TRUE(cmd);
  auto started = start_child(*cmd);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().os_code, ENOEXEC);
  // The OS code decides the error kind: ENOEXEC becomes an architecture error and the prefix text
  // is not used, whereas ENOENT below becomes a parse error that carries the prefix.
  EXPECT_EQ(spawn_failure_error("spawn list subprocess: ", started.error()),
            WorkerError::module_arch(ModuleArchError::NoCommonArch));

  auto missing = check_child_program((dir / "missing").string());
  ASSERT_TRUE(missing) << "the file is not looked at before the start";
  auto failed = start_child(*missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(display(spawn_failure_error("spawn list subprocess: ", failed.error())),
            "DER parse error: spawn list subprocess: No such file or directory (os error 2)");
}

TEST_F(Runner, HandshakeLineThenTheRestOfStdout) {
  ChildCommand cmd = helper({"out", "<<LINE>>\r\nafter the line", "sleep", "100", "out", " and later"});
  auto child = start_child(cmd);
  ASSERT_TRUE(child);
  // The pipe moves out of the child into the reader, which starts with an empty buffer. The same
  // reader must go on to the capture call, since bytes after the newline may already have been
  // read along with the line.
  PipeReader r{std::move(child->stdout_pipe()), {}};
  auto line = read_first_line(r, 128, std::chrono::seconds(5));
  ASSERT_TRUE(line);
  // Only the newline is removed; the carriage return stays, so a caller that compares the line
  // must expect it.
  EXPECT_EQ(*line, "<<LINE>>\r");
  SubprocessOutcome o = wait_child_capture(*child, std::move(r), 5, "handshake child");
  EXPECT_EQ(o.kind, K::Exited);
  EXPECT_EQ(o.stdout_bytes, "after the line and later");

  // Silence past the limit gives no line; a long first line is cut at the cap.
  auto quiet = start_child(helper({"sleep", "3000"}));
  ASSERT_TRUE(quiet);
  PipeReader q{std::move(quiet->stdout_pipe()), {}};
  // The child sleeps for 3000 ms, far beyond the 200 ms limit, so the result is empty because of
  // the limit and not because the stream ended.
  EXPECT_FALSE(read_first_line(q, 128, std::chrono::milliseconds(200)));
  quiet->kill_group();
  // No reader is passed, because stdout was taken from this child and is held by q. A child killed
  // from outside the runner reports Exited, not Timeout.
  EXPECT_EQ(wait_child_capture(*quiet, std::nullopt, 5, "quiet").kind, K::Exited);

  auto chatty = start_child(helper({"outn", "200"}));
  ASSERT_TRUE(chatty);
  PipeReader c{std::move(chatty->stdout_pipe()), {}};
  // 200 bytes arrive without a newline: the first 128 come back as the line, and the other 72 are
  // left for the capture below, so nothing is lost at the cut.
  EXPECT_EQ(read_first_line(c, 128, std::chrono::seconds(5))->size(), 128u);
  EXPECT_EQ(wait_child_capture(*chatty, std::move(c), 5, "chatty").stdout_bytes.size(), 72u);
}

// The checks look at the path text and not at the file: a relative path is refused, while an
// absolute path that does not exist passes.
TEST(ChildCommandChecks, ProgramPathAndRouteArch) {
  auto rel = check_child_program("bin/helper");
  ASSERT_FALSE(rel);
  EXPECT_EQ(display(rel.error()), "DER parse error: child program path must be absolute");
  auto abs = check_child_program("/does/not/exist");
  ASSERT_TRUE(abs);
  EXPECT_FALSE(abs->translated);
  // Route value 0 is accepted and 1 is a mismatch, both for a file that does not exist.
  EXPECT_TRUE(check_route_arch("/does/not/exist", 0));
  auto mismatch = check_route_arch("/does/not/exist", 1);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), WorkerError::module_arch(ModuleArchError::RouteArchMismatch));
  // With a relative path the same route value 1 gives an error of another kind, so the path
  // problem is reported ahead of the mismatch.
  EXPECT_FALSE(check_route_arch("relative", 1).error().is(WorkerErrorKind::ModuleArch));

  auto self = current_exe_for_child();
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, std::filesystem::canonical("/proc/self/exe").string());
}

TEST(FailureSummary, Table) {
  struct Case {
    std::string text;
    std::string want;  // without the stderr_len part
  };
  // Diagnoses match in either case, and a missing library wins over a wrong architecture when both
  // texts occur. CKR names come out sorted and without repeats. A capital letter, digit or
  // underscore touching a name rejects it, but a lower-case letter does not, so
  // xCKR_PIN_INCORRECTy still counts.
  const std::vector<Case> cases = {
      {"", "diag=none"},
      {"dyld: Library not loaded: x\nrv=CKR_TOKEN_NOT_PRESENT then CKR_GENERAL_ERROR",
       "diag=DYLIB_MISSING ckr=CKR_GENERAL_ERROR,CKR_TOKEN_NOT_PRESENT"},
      {"LIBRARY NOT LOADED", "diag=DYLIB_MISSING"},
      {"wrong architecture; image not found", "diag=DYLIB_MISSING"},
      {"WARNING: loading libcrypto in an unsafe way", "diag=LIBCRYPTO_UNSAFE_LOAD"},
      {"unversioned libcrypto", "diag=LIBCRYPTO_UNSAFE_LOAD"},
      {"code signature invalid", "diag=DYLIB_SIGNATURE_REJECTED"},
      {"incompatible architecture", "diag=DYLIB_WRONG_ARCH"},
      {"CKR_PIN_INCORRECTX and (CKR_PIN_INCORRECT)", "diag=none ckr=CKR_PIN_INCORRECT"},
      {"CKR_PIN_INCORRECTX", "diag=none"},
      {"XCKR_PIN_INCORRECT", "diag=none"},
      {"1CKR_PIN_INCORRECT_", "diag=none"},
      {"xCKR_PIN_INCORRECTy", "diag=none ckr=CKR_PIN_INCORRECT"},
      {"CKR_PIN_INCORRECT CKR_PIN_INCORRECT", "diag=none ckr=CKR_PIN_INCORRECT"},
      {"CKR_PIN_LOCKED, CKR_ARGUMENTS_BAD", "diag=none ckr=CKR_ARGUMENTS_BAD,CKR_PIN_LOCKED"},
      {"image not found in li\xC3\xA7", "diag=DYLIB_MISSING"},
  };
  // The length is in bytes: the last row ends in a two-byte UTF-8 character and counts 23, not 22.
  for (const auto& c : cases)
    EXPECT_EQ(classify_child_failure(c.text), c.want + " stderr_len=" + std::to_string(c.text.size())) << c.text;

  EXPECT_EQ(detect_bad_cpu_type("x: Bad CPU type in executable"),
            WorkerError::module_arch(ModuleArchError::NoCommonArch));
  // Unlike the diagnoses above, this match respects case.
  EXPECT_FALSE(detect_bad_cpu_type("bad cpu type in executable"));
}

}  // namespace
}  // namespace ravlek::core
