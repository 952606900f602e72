// The call protocol against stand-in sign-workers run as real processes:
// the PIN reaches a child only after the exact protocol line, as exactly its
// bytes followed by end of file, and nothing is written before that line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ravlek/core/signing/sign_client.hpp"
#include "ravlek/core/worker/subprocess.hpp"
#include "signing_test_support.hpp"

namespace ravlek::core {
namespace {

using test::hex_of;
using test::read_lines;

// Six characters but eight bytes, 3132c59f342dc3bc in the form hex_of gives, so counting
// characters instead of bytes would show up.
const std::string PIN = "12ş4-ü";  // multi-byte UTF-8 on purpose

class SignClientProtocol : public test::NoChildLeft {
 protected:
  Result<SignWorkerOutput, WorkerError> call(const std::string& mode, SignMode m = SignMode::Sign) {
    SignWorkerCommand cmd{test::standin_exe(), {"--proto=2", mode, "VERIFY_ONLY", "", "", "1"}, ":"};
    SecretPin pin{PIN};
    return run_sign_worker_handshake(cmd, pin, sign_mode_name(m));
  }
  // A missing file reads as no lines, so a child that was not started gives an empty record.
  std::vector<std::string> record() { return read_lines(record_path_); }
  // Compares a whole line, so a shortened PIN or one with extra bytes does not count as having
  // arrived.
  bool pin_reached_child() {
    auto lines = record();
    return std::find(lines.begin(), lines.end(), "stdin " + hex_of(PIN)) != lines.end();
  }
  // Looks for the absence of "early 0". A false answer therefore also shows that the child ran far
  // enough to record its check.
  bool wrote_before_handshake() {
    auto lines = record();
    return std::find(lines.begin(), lines.end(), "early 0") == lines.end();
  }

  // These three members build on each other in this order: the folder, the path in it, and the
  // variable that passes the path on to the children.
  test::TempDir dir_;
  std::filesystem::path record_path_ = dir_ / "record";
  test::ScopedEnv record_env_{"RAVLEK_STANDIN_RECORD", record_path_.string()};
};

TEST_F(SignClientProtocol, PinArrivesAfterTheHandshakeAsExactBytesThenEof) {
  for (const char* mode : {"ok", "crlf"}) {
    // Starting without a record makes sure the lines read below come from this mode and not from
    // the one before.
    std::filesystem::remove(record_path_);
    auto out = call(mode);
    ASSERT_TRUE(out.has_value()) << mode << ": " << debug(out.error());
    // The handshake line is not part of the output; what follows it is.
    EXPECT_EQ(out->stdout_bytes, "opening token...\nc2lnbmF0dXJl\n") << mode;
    EXPECT_EQ(out->exit_code, 0u);
    auto lines = record();
    EXPECT_EQ(lines, (std::vector<std::string>{"started", "early 0", "stdin " + hex_of(PIN)})) << mode;
    // The "opening token..." line holds blanks and dots, so the search passes over it and takes
    // c2lnbmF0dXJl, which decodes to "signature".
    auto sig = sign_worker_result(*out);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(std::string(sig->begin(), sig->end()), "signature");
  }
}

TEST_F(SignClientProtocol, BadHandshakeKillsTheChildWithoutThePin) {
  for (const char* mode : {"wrong-proto", "long-line"}) {
    std::filesystem::remove(record_path_);
    auto out = call(mode, SignMode::Verify);
    ASSERT_FALSE(out.has_value()) << mode;
    EXPECT_EQ(out.error().kind, WorkerErrorKind::WorkerProtocolMismatch) << mode;
    EXPECT_FALSE(pin_reached_child()) << mode;
    EXPECT_FALSE(wrote_before_handshake()) << mode;
  }
}

TEST_F(SignClientProtocol, SilenceForTenSecondsIsAProtocolMismatch) {
  auto start = std::chrono::steady_clock::now();
  auto out = call("silent");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, WorkerErrorKind::WorkerProtocolMismatch);
  // The 100 ms below ten seconds leave room for differences in how the two sides measure time.
  EXPECT_GE(took, std::chrono::milliseconds(9900));
  EXPECT_LT(took, std::chrono::seconds(14));  // killed, not waited for its 15 s
  EXPECT_FALSE(pin_reached_child());
}

TEST_F(SignClientProtocol, ExitCodesAndOutputsOfRealChildren) {
  // The expected summary comes from the same function the client uses, so the rows check where the
  // summary is placed and not how it is worded.
  const std::string sum = classify_child_failure("C_Login failed: CKR_PIN_INCORRECT\n");
  struct Row {
    std::string mode;
    WorkerError want;
  };
  using K = WorkerErrorKind;
  // The "crash" row expects -11: death by signal 11 (SIGSEGV) is reported as the negated signal
  // number.
  const Row rows[] = {
      {"exit-3", WorkerError::unit(K::LoginFailed)},
      {"exit-4", WorkerError::der_parse("sign-worker PKCS#11 protocol error: " + sum)},
      {"exit-5", WorkerError::der_parse("sign-worker dlopen failed: " + sum)},
      {"exit-6", WorkerError::with_text(K::KeyResolutionFailed, sum)},
      {"exit-7", WorkerError::with_text(K::UnsupportedKeyType, sum)},
      {"exit-8", WorkerError::with_text(K::DigestLengthMismatch, sum)},
      {"exit-9", WorkerError::der_parse("sign-worker exited with code 9: " + sum)},
      {"exit-10", WorkerError::unit(K::TokenChanged)},
      {"crash", WorkerError::der_parse("sign-worker exited with code -11: diag=none stderr_len=0")},
      {"no-read", WorkerError::unit(K::LoginFailed)},
      {"no-base64", WorkerError::der_parse("sign-worker stdout had no base64 line")},
      {"bad-cpu", WorkerError::module_arch(ModuleArchError::NoCommonArch)},
  };
  for (const auto& r : rows) {
    std::filesystem::remove(record_path_);
    auto out = call(r.mode);
    // A failure can come from the call itself or from reading its output. Both are folded into one
    // Result, so a row need not say at which stage its error arises.
    Result<std::vector<std::uint8_t>, WorkerError> result =
        out.has_value() ? sign_worker_result(*out) : Result<std::vector<std::uint8_t>, WorkerError>(fail(out.error()));
    ASSERT_FALSE(result.has_value()) << r.mode;
    EXPECT_EQ(result.error(), r.want) << r.mode << ": " << debug(result.error());
    EXPECT_FALSE(wrote_before_handshake()) << r.mode;
    // rfind with position 0 is a starts-with test. The other modes make no claim here about
    // whether the PIN was read.
    if (r.mode.rfind("exit-", 0) == 0) {
      EXPECT_TRUE(pin_reached_child()) << r.mode;
    }
  }
  // The call succeeds in this mode; the failure appears only when the output is decoded.
  auto eq = call("equals");
  ASSERT_TRUE(eq.has_value());
  auto decoded = sign_worker_result(*eq);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().text.rfind("decode sign-worker stdout: ", 0), 0u) << decoded.error().text;
}

TEST_F(SignClientProtocol, MissingProgramAndOverlongPinStartNothing) {
  SecretPin pin{PIN};
  auto missing = run_sign_worker_handshake({"/nonexistent/sign-worker", {"--proto=2", "ok", "", "", "", "1"}, ":"},
                                           pin, "sign-worker");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, WorkerErrorKind::DerParse);
  EXPECT_EQ(missing.error().text.rfind("spawn sign-worker: ", 0), 0u) << missing.error().text;

  // One byte over the limit is the smallest PIN that must be refused, and the refusal is reported
  // as a failed login.
  SecretPin huge{std::string(MAX_PIN_BYTES + 1, '1')};
  auto refused = run_sign_worker_handshake({test::standin_exe(), {"--proto=2", "ok", "", "", "", "1"}, ":"}, huge,
                                           "sign-worker");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, WorkerErrorKind::LoginFailed);
  EXPECT_TRUE(record().empty());
}

}  // namespace
}  // namespace ravlek::core
