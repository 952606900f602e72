// The real sign-worker program against private copies of the SoftHSM2
// fixture tokens, called through the client exactly as the worker calls it.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ravlek/core/middleware/candidates.hpp"
#include "ravlek/core/pkcs11/loader.hpp"
#include "ravlek/core/signing/sign_client.hpp"
#include "ravlek/core/signing/worker_signing.hpp"
#include "ravlek/test/fake_pkcs11.hpp"
#include "ravlek/test/token_fixture.hpp"
#include "signing_test_support.hpp"

namespace ravlek::core {
namespace {

using test::FixtureCert;

// SHA-256 yields exactly 32 bytes, the size given to md, so the length that OpenSSL reports is not
// needed.
std::vector<std::uint8_t> digest_of(std::string_view text) {
  std::vector<std::uint8_t> md(32);
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_sha256(), nullptr);
  return md;
}

// Checks a signature with the public key file the fixture exported, by
// OpenSSL alone: RSA PKCS#1 v1.5 with SHA-256, ECDSA from raw r || s.
bool openssl_verifies(const std::filesystem::path& pub_pem, const std::vector<std::uint8_t>& digest,
                      const std::vector<std::uint8_t>& sig, bool rsa) {
  std::FILE* f = std::fopen(pub_pem.c_str(), "r");
  if (!f) return false;
  EVP_PKEY* key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) return false;
  // EVP_PKEY_verify wants an ECDSA signature in DER form, so a raw one is converted first; an RSA
  // signature is used as it is.
  std::vector<std::uint8_t> der = sig;
  if (!rsa) {
    ECDSA_SIG* s = ECDSA_SIG_new();
    // The first half is r and the second half is s, so 64 bytes split into 32 and 32.
    // ECDSA_SIG_set0 takes ownership of both numbers, and ECDSA_SIG_free below releases them.
    ECDSA_SIG_set0(s, BN_bin2bn(sig.data(), static_cast<int>(sig.size() / 2), nullptr),
                   BN_bin2bn(sig.data() + sig.size() / 2, static_cast<int>(sig.size() / 2), nullptr));
    // With a null output the call only returns the DER length, which varies with the values of r
    // and s. The second call writes the bytes and advances the pointer it is given, hence the
    // separate p.
    der.resize(static_cast<std::size_t>(i2d_ECDSA_SIG(s, nullptr)));
    unsigned char* p = der.data();
    i2d_ECDSA_SIG(s, &p);
    ECDSA_SIG_free(s);
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool good = EVP_PKEY_verify_init(ctx) == 1;
  // Naming the digest makes OpenSSL check the SHA-256 identifier inside the PKCS#1 v1.5 padding
  // too, not just the 32 digest bytes.
  if (rsa) good = good && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1;
  // A bad signature may give 0 or a negative value, so only a result of exactly 1 counts as good.
  good = good && EVP_PKEY_verify(ctx, der.data(), der.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return good;
}

// Runs the real program through the client on a fresh token copy. GoogleTest builds a new fixture
// object for each test, so a PIN failure or an added key in one test does not reach the next. The
// constructor body runs after tokens_ and home_ exist, so the SoftHSM2 configuration it points to
// is already written.
class SignWorkerProgram : public test::NoChildLeft {
 protected:
  SignWorkerProgram() { tokens_.apply_env(); }

  std::string module() const { return *canonicalize_path(test::SOFTHSM_MODULE); }
  std::string expect(std::string_view label) const { return expected_token_value(tokens_.serial(label), label); }

  // The expected token always comes from the certificate's label, while the slot can be
  // overridden. That lets a test aim the program at a slot that holds a different token.
  Result<SignWorkerOutput, WorkerError> sign(const FixtureCert& c, const std::vector<std::uint8_t>& digest,
                                             std::string_view word, std::string_view pin = test::FIXTURE_USER_PIN,
                                             std::optional<std::uint64_t> slot = std::nullopt) {
    auto cmd = sign_command(test::real_sign_worker_exe(), module(), digest, c.ckaid(), word,
                            slot.value_or(tokens_.slot_id(c.token_label)), expect(c.token_label));
    // The PIN goes to the handshake apart from cmd, so it is not among the arguments built above.
    SecretPin p{pin};
    return run_sign_worker_handshake(cmd, p, "sign-worker");
  }
  Result<SignWorkerOutput, WorkerError> verify(std::string_view label, std::string_view pin) {
    auto cmd = verify_command(test::real_sign_worker_exe(), module(), tokens_.slot_id(label), expect(label));
    SecretPin p{pin};
    return run_sign_worker_handshake(cmd, p, "verify-worker");
  }

  test::TokenCopy tokens_;
  test::ApprovedHome home_{test::SOFTHSM_MODULE};
};

// Each signature is checked twice, by OpenSSL with the exported public key and by the project's
// own check with the certificate, so a mistake shared by signer and checker would still show.
TEST_F(SignWorkerProgram, RsaAndEcSignaturesVerifyWithOpenSsl) {
  const auto digest = digest_of("Ravlek test document");
  struct Row {
    const FixtureCert& cert;
    std::string_view word;
    SignerKeyType type;
    bool rsa;
  };
  const Row rows[] = {{test::CERT_A_RSA, "rsa", SignerKeyType::Rsa, true},
                      {test::CERT_A_EC, "ec-p256", SignerKeyType::EcP256, false},
                      {test::CERT_B_EC, "ec-p256", SignerKeyType::EcP256, false}};
  for (const auto& r : rows) {
    auto out = sign(r.cert, digest, r.word);
    ASSERT_TRUE(out.has_value()) << r.cert.name << ": " << debug(out.error());
    auto sig = sign_worker_result(*out);
    ASSERT_TRUE(sig.has_value()) << r.cert.name << ": " << debug(sig.error());
    // RSA gives 256 bytes, the size of a 2048-bit modulus; P-256 gives r and s of 32 bytes each,
    // 64 in all.
    EXPECT_EQ(sig->size(), r.rsa ? 256u : 64u) << r.cert.name;
    EXPECT_TRUE(openssl_verifies(tokens_.public_key_pem_path(r.cert), digest, *sig, r.rsa)) << r.cert.name;
    EXPECT_TRUE(verify_signature_with_cert(tokens_.cert_der(r.cert), r.type, digest, *sig).has_value());
    // The check is not vacuous: one flipped bit or another digest fails it.
    auto flipped = *sig;
    // The flipped byte is number 128 of an RSA signature, and number 32 of an EC one, which is the
    // first byte of s.
    flipped[flipped.size() / 2] ^= 0x01;
    EXPECT_FALSE(verify_signature_with_cert(tokens_.cert_der(r.cert), r.type, digest, flipped).has_value());
    EXPECT_FALSE(verify_signature_with_cert(tokens_.cert_der(r.cert), r.type, digest_of("other"), *sig).has_value());
  }
}

// The order matters: the right PIN is tried first, then a wrong one, and the flags are read before
// any further login could reset the try count.
TEST_F(SignWorkerProgram, PinCheckRightAndWrongAndFlagsAfterAWrongPin) {
  auto right = verify(test::TOKEN_A_LABEL, test::FIXTURE_USER_PIN);
  ASSERT_TRUE(right.has_value()) << debug(right.error());
  EXPECT_TRUE(verify_worker_result(*right).has_value());

  auto wrong = verify(test::TOKEN_A_LABEL, "000000");
  // The call itself succeeds even with a wrong PIN, because the handshake was completed. The login
  // failure shows only when verify_worker_result interprets the exit code and the output.
  ASSERT_TRUE(wrong.has_value());
  auto res = verify_worker_result(*wrong);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, WorkerErrorKind::LoginFailed);
  EXPECT_NE(wrong->stderr_bytes.find("CKR_PIN_INCORRECT"), std::string::npos);
  // The token now warns of a low try count, as the PIN window will show.
  auto flags = read_token_flags(module(), tokens_.slot_id(test::TOKEN_A_LABEL),
                                ExpectedToken{tokens_.serial(test::TOKEN_A_LABEL), test::TOKEN_A_LABEL});
  ASSERT_TRUE(flags.has_value()) << debug(flags.error());
  EXPECT_NE(*flags & CKF_USER_PIN_COUNT_LOW, 0u);

  // Signing must report a bad PIN as the same error kind as the PIN check does.
  auto signed_wrong = sign(test::CERT_A_RSA, digest_of("x"), "rsa", "bad-pin");
  ASSERT_TRUE(signed_wrong.has_value());
  auto s = sign_worker_result(*signed_wrong);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind, WorkerErrorKind::LoginFailed);
}

// Each refusal has its own exit code: 10 for another token, 7 for the wrong key type, 8 for the
// digest length and 6 for a key that cannot be resolved. The PIN is right in each case, so a login
// failure cannot be the cause.
TEST_F(SignWorkerProgram, RefusalsByExitCode) {
  const auto d32 = digest_of("doc");
  using K = WorkerErrorKind;
  // Token A expected, token B in the slot.
  auto other = sign(test::CERT_A_RSA, d32, "rsa", test::FIXTURE_USER_PIN, tokens_.slot_id(test::TOKEN_B_LABEL));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(sign_worker_result(*other).error().kind, K::TokenChanged);
  EXPECT_EQ(other->exit_code, 10u);

  // An RSA key asked for as EC, a digest of the wrong length, an unknown id.
  EXPECT_EQ(sign(test::CERT_A_RSA, d32, "ec-p256")->exit_code, 7u);
  // The EC key and the word agree here, so the 48-byte digest is the only thing wrong.
  EXPECT_EQ(sign(test::CERT_A_EC, std::vector<std::uint8_t>(48, 1), "ec-p256")->exit_code, 8u);
  // A changed copy keeps the token label, so slot and expected token still match and only the id
  // "ee" fails to find a key.
  FixtureCert unknown = test::CERT_A_RSA;
  unknown.ckaid_hex = "ee";
  auto none = sign(unknown, d32, "rsa");
  EXPECT_EQ(none->exit_code, 6u);
  EXPECT_EQ(sign_worker_result(*none).error().kind, K::KeyResolutionFailed);
}

TEST_F(SignWorkerProgram, DuplicateKeyIdIsRefused) {
  // A second key pair under the CKA_ID of the RSA certificate.
  std::string cmd = "pkcs11-tool --module " + std::string(test::SOFTHSM_MODULE) + " --token-label '" +
                    test::TOKEN_A_LABEL + "' --login --pin " + test::FIXTURE_USER_PIN +
                    " --keypairgen --key-type EC:prime256v1 --id a1 --label dup >/dev/null 2>&1";
  // The tool is started from this process and inherits SOFTHSM2_CONF, so the key pair lands in
  // this test's own copy and not in the shared master.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto out = sign(test::CERT_A_RSA, digest_of("doc"), "rsa");
  ASSERT_TRUE(out.has_value());
  // The added key is EC and the request is for RSA, yet the shared id a1 alone is enough for a
  // refusal. The exit code is the same 6 as for an id that matches nothing.
  EXPECT_EQ(out->exit_code, 6u);
  EXPECT_EQ(sign_worker_result(*out).error().kind, WorkerErrorKind::KeyResolutionFailed);
}

TEST_F(SignWorkerProgram, ModuleNotAdmittedIsExitFive) {
  // Built after the fixture's home_ and destroyed before it, so the approval made there does not
  // apply to this run.
  test::ApprovedHome nothing_approved{""};
  auto out = verify(test::TOKEN_A_LABEL, test::FIXTURE_USER_PIN);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_code, 5u);
  auto r = verify_worker_result(*out);
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 looks only at the start, so this checks that the text begins with the
  // prefix.
  EXPECT_EQ(r.error().text.rfind("verify-worker dlopen failed: ", 0), 0u) << r.error().text;
}

// A command line that is refused shows up as a failed handshake, unlike a wrong PIN, which gives
// an output with an exit code.
TEST_F(SignWorkerProgram, BadCommandLinesNeverAnnounceTheProtocol) {
  SecretPin p{std::string_view(test::FIXTURE_USER_PIN)};
  auto cmd = verify_command(test::real_sign_worker_exe(), module(), 1, ":");
  cmd.args[0] = "--proto=1";
  auto r = run_sign_worker_handshake(cmd, p, "verify-worker");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, WorkerErrorKind::WorkerProtocolMismatch);
  // The right protocol argument is put back first, so that the missing last argument is the only
  // fault in the second run.
  cmd.args[0] = "--proto=2";
  cmd.args.pop_back();
  r = run_sign_worker_handshake(cmd, p, "verify-worker");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, WorkerErrorKind::WorkerProtocolMismatch);
}

// ---------------------------------------------------------------------------
// The real sign-worker against the fake module, for module behaviour that
// SoftHSM2 never shows: a login kept from before, one handle per search call.

class SignWorkerOnFakeModule : public test::NoChildLeft {
 protected:

  // What the tests compare after a run: the exit code and everything written to standard error.
  struct Run {
    std::uint32_t exit_code;
    std::string stderr_text;
  };
  // Slot 7, the serial and label, and the key id 0xa1 must agree with what the tests put into the
  // fake module's configuration, or a run would fail for another reason than the one under test.
  Run call(bool verify_only, std::string_view pin) {
    const std::string expect = expected_token_value("FAKE7", "Fake Token 7");
    const std::vector<std::uint8_t> digest(32, 7), ckaid{0xa1};
    auto cmd = verify_only ? verify_command(test::real_sign_worker_exe(), module_.string(), 7, expect)
                           : sign_command(test::real_sign_worker_exe(), module_.string(), digest, ckaid, "rsa",
                                          7, expect);
    SecretPin p{pin};
    auto out = run_sign_worker_handshake(cmd, p, verify_only ? "verify-worker" : "sign-worker");
    // An ASSERT macro returns without a value and cannot be used in a function that returns Run,
    // so a failed handshake is recorded here and handled below.
    EXPECT_TRUE(out.has_value()) << (out ? "" : debug(out.error()));
    // A process exit code is at most 255, so 999 cannot equal an expected one.
    if (!out) return {999, {}};
    return {out->exit_code, out->stderr_bytes};
  }

  test::ModuleDir opt_{"/opt"};  // the module copy must lie under an allowed root
  std::filesystem::path module_ = opt_.path() / "libravlek-fake-copy.so";
  // Members are initialised in the order they are declared. This flag exists so that the copy runs
  // between choosing the path and building home_, which needs the file to be there; moving the
  // line would break that.
  bool copied_ = std::filesystem::copy_file(test::fake_pkcs11_path(), module_);  // before it is approved
  test::ApprovedHome home_{module_.string()};
  test::TempDir dir_;
  std::filesystem::path control_ = dir_ / "fake.conf";
  // Only the path is set here; each test writes the file before it starts a run, and a new row
  // overwrites it for the next child process.
  test::ScopedEnv control_env_{test::FAKE_PKCS11_CONFIG_ENV, control_.string()};
};

// Success must always mean that this PIN was checked, also when the module
// still holds a login from an earlier use of the token.
TEST_F(SignWorkerOnFakeModule, AKeptLoginNeverPassesAnUncheckedPin) {
  enum class Module { KeptLogin, NeverChecks };
  struct Row {
    const char* name;
    Module module;
    bool verify_only;
    std::string_view pin;
    std::uint32_t exit_code;
    const char* in_stderr;
  };
  // With a kept login, the right PIN must give 0 and a wrong one 3, so the result depends on the
  // PIN and not on the login state. If the module cannot be made to check, even the right PIN must
  // end in 4.
  const Row rows[] = {
      {"verify, right PIN", Module::KeptLogin, true, "1234", 0, ""},
      {"verify, wrong PIN", Module::KeptLogin, true, "9999", 3, "CKR_PIN_INCORRECT"},
      {"sign, right PIN", Module::KeptLogin, false, "1234", 0, ""},
      {"sign, wrong PIN", Module::KeptLogin, false, "9999", 3, "CKR_PIN_INCORRECT"},
      {"verify, module never checks", Module::NeverChecks, true, "1234", 4, "CKR_USER_ALREADY_LOGGED_IN"},
      {"sign, module never checks", Module::NeverChecks, false, "1234", 4, "CKR_USER_ALREADY_LOGGED_IN"},
  };
  for (const Row& r : rows) {
    test::FakePkcs11Config cfg;
    auto& slot = cfg.slot(7).logged_in(true).pin("1234").rsa_key("\xa1");
    // Every login attempt now gets this answer, so logging out and trying again does not help.
    if (r.module == Module::NeverChecks) slot.login_rv(CKR_USER_ALREADY_LOGGED_IN);
    cfg.write(control_);
    const Run run = call(r.verify_only, r.pin);
    EXPECT_EQ(run.exit_code, r.exit_code) << r.name << ": " << run.stderr_text;
    EXPECT_NE(run.stderr_text.find(r.in_stderr), std::string::npos) << r.name << ": " << run.stderr_text;
  }
}

TEST_F(SignWorkerOnFakeModule, TwoKeysWithOneIdAreFoundWhateverTheSearchBatch) {
  struct Row {
    const char* name;
    int keys;
    unsigned long batch;  // 0: the module's default
    std::uint32_t exit_code;
  };
  // With one handle a call, the first search call returns a single key even when two match. A
  // program that stopped there would sign and exit 0 instead of 6. The first row shows that a
  // small batch alone is no reason to refuse.
  const Row rows[] = {
      {"one key, one handle a call", 1, 1, 0},
      {"two keys, default batch", 2, 0, 6},
      {"two keys, one handle a call", 2, 1, 6},
  };
  for (const Row& r : rows) {
    test::FakePkcs11Config cfg;
    if (r.batch != 0) cfg.find_batch(r.batch);
    auto& slot = cfg.slot(7).pin("1234");
    for (int k = 0; k < r.keys; ++k) slot.rsa_key("\xa1");
    cfg.write(control_);
    const Run run = call(false, "1234");
    EXPECT_EQ(run.exit_code, r.exit_code) << r.name << ": " << run.stderr_text;
  }
}

// A module whose function list lacks an entry that a run needs gets a
// PKCS#11 error naming it, never a call through a null pointer.
TEST_F(SignWorkerOnFakeModule, AnEntryMissingFromTheFunctionListIsAPkcs11Error) {
  struct Row {
    const char* function;
    bool verify_only;
  };
  // The first three entries are already needed for a PIN check, so verify-only runs reach them;
  // the search and signing entries are reached only when signing.
  const Row rows[] = {
      {"C_GetTokenInfo", true}, {"C_OpenSession", true},    {"C_Login", true},
      {"C_FindObjects", false}, {"C_SignInit", false},      {"C_Sign", false},
  };
  for (const Row& r : rows) {
    test::FakePkcs11Config cfg;
    // Everything else in the configuration is valid, so the removed entry is the only cause of the
    // failure.
    cfg.null_function(r.function);
    cfg.slot(7).pin("1234").rsa_key("\xa1");
    cfg.write(control_);
    const Run run = call(r.verify_only, "1234");
    EXPECT_EQ(run.exit_code, 4u) << r.function << ": " << run.stderr_text;
    // The message must name the function, since exit code 4 also stands for other PKCS#11 errors.
    EXPECT_NE(run.stderr_text.find(std::string(r.function) + " is missing from the module's function list"),
              std::string::npos)
        << r.function << ": " << run.stderr_text;
  }
}

}  // namespace
}  // namespace ravlek::core
