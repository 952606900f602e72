// The sign-worker client's pure rules: the command of each mode, the
// signature line, base64 decoding, the exit-code tables and the same-token
// check.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ravlek/core/signing/sign_client.hpp"
#include "ravlek/core/worker/subprocess.hpp"
#include "ravlek/core/worker/worker.hpp"

namespace ravlek::core {
namespace {

TEST(SignCommand, SixArgumentsOfEachMode) {
  // The leading zero byte must survive as "00", and the id 0xA1 must come out in lower case.
  const std::vector<std::uint8_t> digest{0x00, 0xab, 0xff};
  const std::vector<std::uint8_t> ckaid{0xA1};
  // This slot number is 2^64 - 1; printed through a signed type it would become -1. The expected
  // token travels beside the six arguments and is not one of them.
  auto s = sign_command("/x/sign-worker", "/usr/lib/m.so", digest, ckaid, "ec-p256", 18446744073709551615ull,
                        "4142:78");
  EXPECT_EQ(s.args, (std::vector<std::string>{"--proto=2", "/usr/lib/m.so", "00abff", "a1", "ec-p256",
                                              "18446744073709551615"}));
  EXPECT_EQ(s.expect_token, "4142:78");
  // An empty id stays in the list as an empty string. Dropping it would shift the key type and the
  // slot one place forward.
  auto empty_id = sign_command("/x/sign-worker", "/m.so", digest, {}, "rsa", 0, ":");
  EXPECT_EQ(empty_id.args[3], "");
  // A PIN check has no digest, id or key type: VERIFY_ONLY takes the digest's place and the other
  // two stay empty, so the slot is still the sixth argument.
  auto v = verify_command("/x/sign-worker", "/usr/lib/m.so", 7, ":");
  EXPECT_EQ(v.args, (std::vector<std::string>{"--proto=2", "/usr/lib/m.so", "VERIFY_ONLY", "", "", "7"}));
  EXPECT_EQ(sign_mode_name(SignMode::Sign), "sign-worker");
  EXPECT_EQ(sign_mode_name(SignMode::Verify), "verify-worker");
}

TEST(FindBase64Line, FirstLineOfOnlyBase64Characters) {
  struct Row {
    std::string out;
    std::optional<std::string> line;
  };
  // Blanks and carriage returns around a line are dropped before the check, so "  QUJD  \r" gives
  // "QUJD", and the search stops there without reaching "REVG". A colon, an exclamation mark or an
  // inner blank rules a line out. Whether the chosen line is valid base64 is left to
  // decode_signature_output, which refuses "====".
  const Row rows[] = {
      {"", std::nullopt},
      {"progress: opening\nAAAA\n", "AAAA"},
      {"  QUJD  \r\nREVG\n", "QUJD"},
      {"\n\r\n   \nQUJD", "QUJD"},            // blank lines skipped, last line without line feed
      {"login ok!\nab+/==\nzzzz\n", "ab+/=="},
      {"====\nQUJD\n", "===="},               // only "=" still counts as the line
      {"sign: done\n", std::nullopt},
      {"QU JD\n", std::nullopt},              // an inner blank is not base64
  };
  for (const auto& r : rows) EXPECT_EQ(find_base64_line(r.out), r.line) << r.out;
}

TEST(DecodeSignatureOutput, StandardAlphabetWithPaddingRequired) {
  auto ok = decode_signature_output("c2lnbmF0dXJl");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(std::string(ok->begin(), ok->end()), "signature");
  // Q is 16, or 010000 in bits. Two of them give 01000001, the letter A, and four spare zero bits.
  auto one = decode_signature_output("QQ==");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, std::vector<std::uint8_t>{'A'});
  // Each text breaks one rule: "====" has no data; "QQ" and "QQ=" lack padding; "Q===" holds six
  // bits, too few for a byte; "QR==" leaves spare bits 0001 that are not zero; "QQ==QUJD" goes on
  // after the padding; "QU-D" uses a character of the URL alphabet.
  for (const char* bad : {"====", "QQ", "QQ=", "Q===", "QR==", "QQ==QUJD", "QU-D"}) {
    auto r = decode_signature_output(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind, WorkerErrorKind::DerParse);
    EXPECT_EQ(r.error().text.rfind("decode sign-worker stdout: ", 0), 0u) << r.error().text;
  }
}

// Takes the code first because most rows vary only that, while the struct starts with stdout and
// stderr.
SignWorkerOutput exited(std::uint32_t code, std::string out = "", std::string err = "") {
  return SignWorkerOutput{std::move(out), std::move(err), code};
}

TEST(SignWorkerResult, ExitCodeTableOfBothModes) {
  const std::string err = "C_Login failed: CKR_PIN_INCORRECT\n";
  const std::string sum = classify_child_failure(err);
  using K = WorkerErrorKind;
  struct Row {
    std::uint32_t code;
    WorkerError sign;
    WorkerError verify;
  };
  // Codes 6, 7 and 8 concern the key or the digest, so only signing gives them kinds of their own;
  // a PIN check reports them as plain unexpected exits. In the last row 0xC0000005 is 3221225477,
  // and taking away 2^32 gives -1073741819.
  const Row rows[] = {
      {3, WorkerError::unit(K::LoginFailed), WorkerError::unit(K::LoginFailed)},
      {4, WorkerError::der_parse("sign-worker PKCS#11 protocol error: " + sum),
       WorkerError::der_parse("verify-worker PKCS#11 protocol error: " + sum)},
      {5, WorkerError::der_parse("sign-worker dlopen failed: " + sum),
       WorkerError::der_parse("verify-worker dlopen failed: " + sum)},
      {6, WorkerError::with_text(K::KeyResolutionFailed, sum),
       WorkerError::der_parse("verify-worker exited with code 6: " + sum)},
      {7, WorkerError::with_text(K::UnsupportedKeyType, sum),
       WorkerError::der_parse("verify-worker exited with code 7: " + sum)},
      {8, WorkerError::with_text(K::DigestLengthMismatch, sum),
       WorkerError::der_parse("verify-worker exited with code 8: " + sum)},
      {9, WorkerError::der_parse("sign-worker exited with code 9: " + sum),
       WorkerError::der_parse("verify-worker exited with code 9: " + sum)},
      {10, WorkerError::unit(K::TokenChanged), WorkerError::unit(K::TokenChanged)},
      {1, WorkerError::der_parse("sign-worker exited with code 1: " + sum),
       WorkerError::der_parse("verify-worker exited with code 1: " + sum)},
      // A crash code above 2^31 - 1 shows as a negative number.
      {0xC0000005u, WorkerError::der_parse("sign-worker exited with code -1073741819: " + sum),
       WorkerError::der_parse("verify-worker exited with code -1073741819: " + sum)},
  };
  for (const auto& r : rows) {
    // stdout is left empty, yet the expected error is the one for the exit code, so the code must
    // be judged before the output is searched for a signature.
    auto s = sign_worker_result(exited(r.code, "", err));
    ASSERT_FALSE(s.has_value()) << r.code;
    EXPECT_EQ(s.error(), r.sign) << r.code << ": " << debug(s.error());
    auto v = verify_worker_result(exited(r.code, "", err));
    ASSERT_FALSE(v.has_value()) << r.code;
    EXPECT_EQ(v.error(), r.verify) << r.code << ": " << debug(v.error());
  }
}

TEST(SignWorkerResult, SuccessBadCpuTypeAndMissingLine) {
  auto s = sign_worker_result(exited(0, "progress: login\nc2lnbmF0dXJl\n"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(std::string(s->begin(), s->end()), "signature");
  // A PIN check does not look at its output at all.
  EXPECT_TRUE(verify_worker_result(exited(0, "anything")).has_value());

  // Exit code 0 alone is not enough for signing: without a signature line the result is still an
  // error.
  auto none = sign_worker_result(exited(0, "progress only\n"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), WorkerError::der_parse("sign-worker stdout had no base64 line"));

  // The text on stderr outranks the exit code. Codes 3 and 10 would otherwise read as a failed
  // login and a changed token, though the program could not run at all.
  for (std::uint32_t code : {4u, 3u, 10u}) {
    auto arch = sign_worker_result(exited(code, "", "x: Bad CPU type in executable"));
    ASSERT_FALSE(arch.has_value());
    EXPECT_EQ(arch.error(), WorkerError::module_arch(ModuleArchError::NoCommonArch));
    auto varch = verify_worker_result(exited(code, "", "x: Bad CPU type in executable"));
    ASSERT_FALSE(varch.has_value());
    EXPECT_EQ(varch.error(), WorkerError::module_arch(ModuleArchError::NoCommonArch));
  }
}

TEST(CheckSameToken, SlotSerialAndLabelMustAllMatch) {
  Route route{"/usr/lib/m.so", "SER1", "Label", 5, 0, Provider::Unknown};
  CertInfo cert;
  cert.slot_id = 5;
  cert.token.serial = "SER1";
  cert.token.label = "Label";
  EXPECT_TRUE(check_same_token(route, cert).has_value());
  // Edits one field of a copy, so a true answer means that this single difference was enough. It
  // also asks for the TokenChanged kind, so another error would not pass.
  auto changed = [&](auto edit) {
    CertInfo c = cert;
    edit(c);
    auto r = check_same_token(route, c);
    return !r.has_value() && r.error().kind == WorkerErrorKind::TokenChanged;
  };
  EXPECT_TRUE(changed([](CertInfo& c) { c.slot_id = 6; }));
  EXPECT_TRUE(changed([](CertInfo& c) { c.token.serial = "SER2"; }));
  // Labels are compared exactly: neither a difference in case nor the trailing blank in the next
  // check is forgiven.
  EXPECT_TRUE(changed([](CertInfo& c) { c.token.label = "label"; }));
  EXPECT_TRUE(changed([](CertInfo& c) { c.token.label = "Label "; }));
}

}  // namespace
}  // namespace ravlek::core
