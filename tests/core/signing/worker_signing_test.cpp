// The worker's PIN-flags, verify-PIN and sign requests: through the real
// pkcs11-worker thread against SoftHSM2 copies, on a WorkerState with hand
// made routes for the failure paths (stand-in sign-worker), and with the
// fake module for the PIN states SoftHSM2 never reaches.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <p11-kit/pkcs11.h>
#include <sodium.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "ravlek/core/base/encoding.hpp"
#include "ravlek/core/base/log.hpp"
#include "ravlek/core/pkcs11/loader.hpp"
#include "ravlek/core/signing/sign_client.hpp"
#include "ravlek/core/signing/worker_signing.hpp"
#include "ravlek/core/worker/worker.hpp"
#include "ravlek/core/x509/cert_info.hpp"
#include "ravlek/platform/spawn.hpp"
#include "ravlek/test/captured_log.hpp"
#include "ravlek/test/fake_pkcs11.hpp"
#include "ravlek/test/token_fixture.hpp"
#include "signing_test_support.hpp"

namespace ravlek::core {
namespace {

// Uses SHA-256 for 32 bytes and SHA-512 for other lengths, then cuts the result to len. A length
// of 48 gives the first 48 bytes of SHA-512, which is not SHA-384. len must not exceed 64, or
// resize would pad with zero bytes.
std::vector<std::uint8_t> digest_of(std::string_view text, std::size_t len = 32) {
  std::vector<std::uint8_t> md(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md.data(), &n, len == 32 ? EVP_sha256() : EVP_sha512(), nullptr);
  md.resize(len);
  return md;
}

// ApprovedHome stores the canonical path, so routes made here use the same form. The module must
// exist, since the result is dereferenced unchecked.
std::string module() { return *canonicalize_path(test::SOFTHSM_MODULE); }

// Builds the CertInfo for a fixture certificate straight from the token copy, without asking the
// worker. Tests use it to find the matching entry in a listing or to make a route by hand.
CertInfo cert_on(const test::TokenCopy& tokens, const test::FixtureCert& c) {
  TokenIdentity token;
  token.label = std::string(c.token_label);
  token.serial = tokens.serial(c.token_label);
  auto info = cert_info_from_der(tokens.cert_der(c), c.ckaid(), tokens.slot_id(c.token_label), 1, token);
  EXPECT_TRUE(info.has_value());
  return *info;
}

// Matches on the thumbprint alone. The pointer leads into certs, so it is valid only while that
// vector lives unchanged.
const CertInfo* find_cert(const std::vector<CertInfo>& certs, const CertInfo& want) {
  auto it = std::find_if(certs.begin(), certs.end(), [&](const CertInfo& c) { return c.thumbprint == want.thumbprint; });
  return it == certs.end() ? nullptr : &*it;
}

// ---------------------------------------------------------------------------
// Through the worker thread, as the signing service calls it.

class WorkerSigning : public test::NoChildLeft {
 protected:
  // Runs after the members are built and before the test body, so a worker or child started there
  // finds the environment already set.
  WorkerSigning() { tokens_.apply_env(); }
  test::TokenCopy tokens_;
  test::ApprovedHome home_{test::SOFTHSM_MODULE};
};

TEST_F(WorkerSigning, SignsWithBothFixtureKeysAndEverySignatureVerifies) {
  auto worker = Pkcs11WorkerHandle::spawn();
  auto certs = worker.request_blocking<WorkerRequest::ListCerts>();
  ASSERT_TRUE(certs.has_value()) << debug(certs.error());
  struct Row {
    const test::FixtureCert& cert;
    SignerKeyType type;
  };
  for (const Row& r : {Row{test::CERT_A_RSA, SignerKeyType::Rsa}, Row{test::CERT_A_EC, SignerKeyType::EcP256},
                       Row{test::CERT_B_EC, SignerKeyType::EcP256}}) {
    // The entry built by cert_on only serves to find the listed one; the request itself uses what
    // the worker returned, as a real caller would.
    const CertInfo* listed = find_cert(*certs, cert_on(tokens_, r.cert));
    ASSERT_NE(listed, nullptr) << r.cert.name;
    // The digest is made from the certificate's name, so rows with different names sign different
    // bytes.
    const auto digest = digest_of(r.cert.name);
    auto sig = worker.request_blocking<WorkerRequest::Sign>(
        *listed, SecretPin{std::string_view(test::FIXTURE_USER_PIN)}, digest);
    ASSERT_TRUE(sig.has_value()) << r.cert.name << ": " << debug(sig.error());
    // The test checks the signature itself against the listed certificate, so it does not rest on
    // the worker's own word.
    EXPECT_TRUE(verify_signature_with_cert(listed->der, r.type, digest, *sig).has_value()) << r.cert.name;
  }
}

TEST_F(WorkerSigning, PinCheckAnswersSuccessWrongPinWithFlagsAndTokenChanged) {
  auto worker = Pkcs11WorkerHandle::spawn();
  auto certs = worker.request_blocking<WorkerRequest::ListCerts>();
  ASSERT_TRUE(certs.has_value()) << debug(certs.error());
  const CertInfo* cert = find_cert(*certs, cert_on(tokens_, test::CERT_A_RSA));
  ASSERT_NE(cert, nullptr);

  auto before = worker.request_blocking<WorkerRequest::PinFlags>(cert->thumbprint);
  ASSERT_TRUE(before.has_value()) << debug(before.error());
  EXPECT_EQ(before->provider, Provider::Unknown);  // the approved module: through the token-flags child
  EXPECT_EQ(before->flags & CKF_USER_PIN_COUNT_LOW, 0u);

  auto right =
      worker.request_blocking<WorkerRequest::VerifyPin>(*cert, SecretPin{std::string_view(test::FIXTURE_USER_PIN)});
  EXPECT_TRUE(right.has_value()) << debug(right.error());
  // The order of these steps matters. In PKCS#11 the low-count flag means that a wrong PIN was
  // entered since the last successful login, so it is clear before, set by this attempt, and would
  // be cleared again by a correct login ahead of the second flags request.
  auto wrong = worker.request_blocking<WorkerRequest::VerifyPin>(*cert, SecretPin{std::string_view("000000")});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, WorkerErrorKind::LoginFailed);
  auto after = worker.request_blocking<WorkerRequest::PinFlags>(cert->thumbprint);
  ASSERT_TRUE(after.has_value()) << debug(after.error());
  EXPECT_NE(after->flags & CKF_USER_PIN_COUNT_LOW, 0u);

  // Only the label differs; slot, serial and PIN are still right. The refusal therefore cannot
  // come from a failed login.
  CertInfo moved = *cert;
  moved.token.label = "Ravlek Test B";
  auto changed =
      worker.request_blocking<WorkerRequest::VerifyPin>(moved, SecretPin{std::string_view(test::FIXTURE_USER_PIN)});
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().kind, WorkerErrorKind::TokenChanged);
}

// ---------------------------------------------------------------------------
// A WorkerState with hand-made routes; lists nothing.

class SigningRequests : public test::NoChildLeft {
 protected:
  SigningRequests() { tokens_.apply_env(); }
  ~SigningRequests() override { override_sign_worker_path(std::nullopt); }

  // Routes the certificate to `module` on its own token and slot.
  CertInfo route(const test::FixtureCert& c, std::string module_path) {
    CertInfo cert = cert_on(tokens_, c);
    RouteCache routes;
    routes[cert.thumbprint] =
        Route{std::move(module_path), cert.token.serial, cert.token.label, cert.slot_id, 0, Provider::Unknown};
    // This replaces the whole cache, so after a second call only the newest route is left.
    state_.replace_routes(std::move(routes));
    return cert;
  }
  void use_standin() { override_sign_worker_path(test::standin_exe()); }
  bool standin_started() { return !test::read_lines(record_).empty(); }

  test::TokenCopy tokens_;
  test::ApprovedHome home_{test::SOFTHSM_MODULE};
  // The candidate list is empty, so a refresh cannot find a module and the only routes are the
  // ones a test puts in.
  WorkerState state_{WorkerOptions{[] { return std::vector<CandidateModule>{}; }}};
  test::TempDir dir_;
  std::filesystem::path record_ = dir_ / "record";
  test::ScopedEnv record_env_{"RAVLEK_STANDIN_RECORD", record_.string()};
};

TEST_F(SigningRequests, DigestOfTheWrongLengthIsRefusedBeforeAnyChild) {
  use_standin();
  struct Row {
    const test::FixtureCert& cert;
    std::size_t len;
    std::string text;
  };
  // 31 is one byte short, while 48 and 64 are the lengths of SHA-384 and SHA-512 digests. Both key
  // types accept exactly 32 bytes.
  for (const Row& r : {Row{test::CERT_A_RSA, 31, "rsa key signs a 32-byte digest, got 31 bytes"},
                       Row{test::CERT_A_RSA, 64, "rsa key signs a 32-byte digest, got 64 bytes"},
                       Row{test::CERT_B_EC, 48, "ec-p256 key signs a 32-byte digest, got 48 bytes"}}) {
    CertInfo cert = route(r.cert, "ok");
    SecretPin pin{std::string_view("123456")};
    auto res = handle_sign(state_, cert, pin, std::vector<std::uint8_t>(r.len, 7));
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error(), WorkerError::with_text(WorkerErrorKind::DigestLengthMismatch, r.text));
    // The refusal comes early, but the handler must still have wiped the caller's PIN.
    EXPECT_TRUE(pin.empty());
  }
  // The record is not removed between rows, so this one check covers all three.
  EXPECT_FALSE(standin_started());
}

TEST_F(SigningRequests, MissingProgramStaleRouteAndUnlistedCertificate) {
  override_sign_worker_path("/nonexistent/dir/sign-worker");
  CertInfo cert = route(test::CERT_A_RSA, module());
  SecretPin pin{std::string_view("123456")};
  auto missing = handle_sign(state_, cert, pin, digest_of("x"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), WorkerError::der_parse("sign-worker binary missing from bundle: /nonexistent/dir/sign-worker"));
  // Each call needs a PIN of its own, because the handlers leave the one they were given empty.
  SecretPin pin2{std::string_view("123456")};
  auto vmissing = handle_verify_pin(state_, cert, pin2);
  ASSERT_FALSE(vmissing.has_value());
  EXPECT_EQ(vmissing.error().text, "sign-worker binary missing from bundle: /nonexistent/dir/sign-worker");

  // From here on a program that can be started is in place, so the refusals below cannot be blamed
  // on a missing binary, and one that came too late would show in the record.
  use_standin();
  CertInfo other_slot = cert;
  // The cached route keeps the old slot, so the two no longer agree and the request ends before a
  // child is started.
  other_slot.slot_id += 1;
  SecretPin pin3{std::string_view("123456")};
  EXPECT_EQ(handle_sign(state_, other_slot, pin3, digest_of("x")).error().kind, WorkerErrorKind::TokenChanged);
  // Not in the cache, and a refresh over no module finds nothing.
  CertInfo unlisted = cert_on(tokens_, test::CERT_B_EC);
  SecretPin pin4{std::string_view("123456")};
  EXPECT_EQ(handle_verify_pin(state_, unlisted, pin4).error().kind, WorkerErrorKind::NoTokenPresent);
  // A flags request carries no PIN and no certificate, only the thumbprint, yet it fails in the
  // same way when no route is found.
  auto flags = handle_pin_flags(state_, unlisted.thumbprint);
  ASSERT_FALSE(flags.has_value());
  EXPECT_EQ(flags.error().kind, WorkerErrorKind::NoTokenPresent);
  EXPECT_FALSE(standin_started());
}

TEST_F(SigningRequests, SignatureThatDoesNotVerifyIsNeverASuccess) {
  use_standin();
  CertInfo cert = route(test::CERT_A_RSA, "sig");
  // These bytes are valid base64 once encoded but no signature of the digest, so they get past the
  // parsing of the output and reach the check against the certificate.
  std::vector<std::uint8_t> junk(256, 0x5a);
  std::string b64(sodium_base64_encoded_len(junk.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), junk.data(), junk.size(), sodium_base64_VARIANT_ORIGINAL);
  // The length from sodium counts the closing zero byte. 256 bytes need 86 groups of four, so 345
  // is cut to 344 characters; a zero byte left at the end would not belong to the base64 text.
  b64.resize(b64.size() - 1);
  test::ScopedEnv sig_env("RAVLEK_STANDIN_SIGNATURE", b64);
  SecretPin pin{std::string_view("123456")};
  auto res = handle_sign(state_, cert, pin, digest_of("doc"));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, WorkerErrorKind::DerParse);
  EXPECT_EQ(res.error().text.rfind("sign-worker signature does not verify", 0), 0u) << res.error().text;
}

struct Released {
  std::size_t capacity;
  bool all_zero;
};
std::vector<Released> g_released;
// Looks at the bytes during the call, while the buffer can still be read, and keeps only the
// verdict.
void observe(const std::uint8_t* b, std::size_t n) {
  g_released.push_back({n, std::all_of(b, b + n, [](std::uint8_t x) { return x == 0; })});
}

TEST_F(SigningRequests, PinIsWipedWhenTheRequestEndsOnEveryPath) {
  use_standin();
  g_released.clear();
  // The observer is static and sees every SecretPin, so it is installed just for this stretch and
  // removed before the results are counted.
  SecretPin::set_release_observer(&observe);
  // For a PIN check exit code 0 is enough, whatever the child printed, so this is the success
  // path.
  CertInfo ok_cert = route(test::CERT_A_RSA, "exit-0");
  {
    SecretPin pin{std::string_view("123456")};
    EXPECT_TRUE(handle_verify_pin(state_, ok_cert, pin).has_value());
    // Checked while the PIN object is still alive, which shows that the handler wiped it and not
    // the destructor.
    EXPECT_TRUE(pin.empty());
  }
  CertInfo wrong = route(test::CERT_A_RSA, "exit-3");
  {
    SecretPin pin{std::string_view("654321")};
    EXPECT_EQ(handle_verify_pin(state_, wrong, pin).error().kind, WorkerErrorKind::LoginFailed);
    EXPECT_TRUE(pin.empty());
  }
  {
    SecretPin pin{std::string_view("111111")};
    // The serial no longer matches the cached route, so this is the path that ends before a child
    // is started.
    CertInfo stale = wrong;
    stale.token.serial = "elsewhere";
    EXPECT_EQ(handle_sign(state_, stale, pin, digest_of("x")).error().kind, WorkerErrorKind::TokenChanged);
    EXPECT_TRUE(pin.empty());
  }
  SecretPin::set_release_observer(nullptr);
  // One release for each of the three PINs. A further SecretPin copy made and dropped on the way
  // would raise the count.
  ASSERT_EQ(g_released.size(), 3u);
  for (const auto& r : g_released) EXPECT_TRUE(r.all_zero);
}

TEST_F(SigningRequests, AnotherTokenInTheSlotIsTokenChangedFromSignWorker) {
  // The route (and the certificate) say token A, but token B sits in the slot.
  CertInfo cert = cert_on(tokens_, test::CERT_A_RSA);
  // The certificate and the route both get token B's slot, so they agree with each other and the
  // check in this process passes. Only sign-worker, which looks at the token itself, can notice
  // the difference.
  cert.slot_id = tokens_.slot_id(test::TOKEN_B_LABEL);
  RouteCache routes;
  routes[cert.thumbprint] = Route{module(), cert.token.serial, cert.token.label, cert.slot_id, 0, Provider::Unknown};
  state_.replace_routes(std::move(routes));
  // The PIN is the fixture's real one, so the error cannot come from a mistyped PIN.
  SecretPin pin{std::string_view(test::FIXTURE_USER_PIN)};
  auto res = handle_sign(state_, cert, pin, digest_of("doc"));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, WorkerErrorKind::TokenChanged) << debug(res.error());
}

TEST_F(SigningRequests, LogLinesNameTheCallButNeverThePinOrTheDigest) {
  (void)test::captured_log().take();
  const std::string pin_text = "864213";
  const auto digest = digest_of("secret document");

  CertInfo cert = route(test::CERT_A_RSA, module());  // the real sign-worker, a wrong PIN
  SecretPin wrong{pin_text};
  EXPECT_EQ(handle_sign(state_, cert, wrong, digest).error().kind, WorkerErrorKind::LoginFailed);
  use_standin();
  cert = route(test::CERT_A_RSA, "no-base64");
  SecretPin pin{pin_text};
  EXPECT_EQ(handle_sign(state_, cert, pin, digest).error().text, "sign-worker stdout had no base64 line");
  cert = route(test::CERT_A_RSA, "wrong-proto");
  SecretPin pin2{pin_text};
  EXPECT_EQ(handle_verify_pin(state_, cert, pin2).error().kind, WorkerErrorKind::WorkerProtocolMismatch);

  std::vector<std::string> lines;
  // Target and message are joined by one blank, which is why the first text looked for below can
  // start with the target.
  for (const auto& e : test::captured_log().take()) lines.push_back(e.target + " " + e.message);
  auto has = [&](std::string_view needle) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };
  // The lines that must be present come first: they prove that the calls were logged at all.
  // Without them the checks for absent text would also pass on an empty log.
  EXPECT_TRUE(has("ravlek_qes_core::worker spawning sign-worker: "));
  EXPECT_TRUE(has(" <hash> ckaid_len=1"));
  EXPECT_TRUE(has("sign-worker stderr: diag=none ckr=CKR_PIN_INCORRECT stderr_len="));
  EXPECT_TRUE(has("sign-worker exit 0 but no base64 line found in stdout. Raw stdout: \"opening token...\\n"));
  EXPECT_TRUE(has("spawning verify-worker (sign-cli VERIFY_ONLY): "));
  EXPECT_TRUE(has("verify-worker did not confirm the call protocol; PIN was not written"));
  EXPECT_FALSE(has(pin_text));
  // The digest is a hex argument of sign-worker, so hex is the form in which a logged command line
  // would reveal it; "<hash>" has to stand there instead.
  EXPECT_FALSE(has(hex_encode(digest)));
  EXPECT_FALSE(has("C_Login failed"));  // sign-worker's own stderr is summarised, never logged raw
}

// ---------------------------------------------------------------------------
// PIN flags through the fake module: in this process for a built-in
// candidate's route, through the token-flags child for the hand-picked one.

class FakeModuleFlags : public test::NoChildLeft {
 protected:
  // The members are ready before this body runs, so the folder under /opt exists when the fake
  // module is copied into it.
  FakeModuleFlags() {
    std::filesystem::copy_file(test::fake_pkcs11_path(), module_);
  }
  // The default serial is the one flags_for puts in its route; passing another makes the slot look
  // as if its token had been swapped.
  void write(unsigned long flags, std::string_view serial = "FAKE7") {
    test::FakePkcs11Config cfg;
    cfg.slot(7).serial(serial).flags(flags);
    cfg.write(control_);
  }
  // Calls the handler directly. The cache key "t" is not a real thumbprint, which is fine because
  // it only has to match the key asked for. The provider is the one part of the route that varies.
  Result<PinFlagsReply, WorkerError> flags_for(Provider provider) {
    RouteCache routes;
    routes["t"] = Route{module_.string(), "FAKE7", "Fake Token 7", 7, 0, provider};
    state_.replace_routes(std::move(routes));
    return handle_pin_flags(state_, "t");
  }

  test::ModuleDir opt_{"/opt"};  // the fake module copy must lie under an allowed root
  // The order of the members matters: the paths are built from the folders above them, and the
  // variable for the control file from its path.
  std::filesystem::path module_ = opt_.path() / "libravlek-fake-copy.so";
  test::ApprovedHome home_{""};  // nothing approved unless a test says so
  test::TempDir dir_;
  std::filesystem::path control_ = dir_ / "fake.conf";
  test::ScopedEnv control_env_{test::FAKE_PKCS11_CONFIG_ENV, control_.string()};
  WorkerState state_{WorkerOptions{[] { return std::vector<CandidateModule>{}; }}};
};

TEST_F(FakeModuleFlags, WarningFlagsInProcessAndThroughTheChild) {
  // While this object lives, HOME points to a folder that approves the module and no longer to the
  // empty one of home_.
  test::ApprovedHome approved{module_.string()};
  // These four bits are 1024, 4, 8 and 1, together 1037. Each round adds at most one warning bit,
  // for example 65536 for a low PIN count, which gives 66573.
  const unsigned long base = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_RNG;
  for (unsigned long warn : {0ul, static_cast<unsigned long>(CKF_USER_PIN_COUNT_LOW),
                             static_cast<unsigned long>(CKF_USER_PIN_FINAL_TRY),
                             static_cast<unsigned long>(CKF_USER_PIN_LOCKED)}) {
    write(base | warn);
    for (Provider p : {Provider::Akis, Provider::Unknown}) {
      auto r = flags_for(p);
      ASSERT_TRUE(r.has_value()) << warn << ": " << debug(r.error());
      // The whole value is compared, so a lost warning bit or an extra one fails as well.
      EXPECT_EQ(r->flags, base | warn);
      EXPECT_EQ(r->provider, p);
    }
  }
  // Another token in slot 7 (and none with our serial elsewhere): the child answers 10.
  write(base, "OTHER99");
  auto child = flags_for(Provider::Unknown);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().kind, WorkerErrorKind::TokenChanged) << debug(child.error());
  // The same swapped token must give the same verdict whichever provider the route names.
  auto in_process = flags_for(Provider::Akis);
  ASSERT_FALSE(in_process.has_value());
  EXPECT_EQ(in_process.error().kind, WorkerErrorKind::TokenChanged) << debug(in_process.error());
}

TEST_F(FakeModuleFlags, InProcessReadRefusesAModuleThatIsNotAdmitted) {
  // The control file describes a working token, so the refusal can only come from the missing
  // approval. Lying under an allowed root is not enough for a module.
  write(CKF_TOKEN_INITIALIZED);
  auto r = flags_for(Provider::Akis);  // nothing approved in this HOME
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), WorkerError::der_parse("token flags refused: module path rejected (not_known)"));
}

// A middleware that hangs or dies while it answers C_GetTokenInfo ends only
// that flags request, with its error and within the child's time-out, for a
// built-in candidate as for the hand-picked module; the worker then serves
// the next request.
TEST_F(FakeModuleFlags, HangingOrCrashingModuleEndsOnlyThatRequest) {
  test::ApprovedHome approved{module_.string()};
  test::TokenCopy tokens;  // only for a certificate file
  const unsigned long base = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_RNG;
  // Writes a healthy token with one certificate and then lets fault change that same
  // configuration. A null fault leaves it healthy, and so puts things right again after a faulty
  // round.
  auto write_token = [&](const std::function<void(test::FakePkcs11Config&)>& fault) {
    test::FakePkcs11Config cfg;
    cfg.slot(7).serial("FAKE7").label("Fake Token 7").flags(base).cert_file(
        std::string_view("a1"), tokens.cert_der_path(test::CERT_A_RSA), "a-rsa");
    if (fault) fault(cfg);
    cfg.write(control_);
  };
  // The error texts show the module path in quoted form, so the expected ones are built with the
  // same function.
  const std::string quoted = debug_quoted(module_.string());
  struct Row {
    std::string name;
    Provider provider;
    std::function<void(test::FakePkcs11Config&)> fault;
    std::string want_text;
  };
  // The sleep of 30000 ms is far beyond the one-second limit set below, so the "hangs" rows must
  // end by time-out. Death by signal shows twice in the text, as the negated code and as the
  // signal: -11 and 11 for SIGSEGV, -6 and 6 for an abort.
  const std::vector<Row> rows = {
      {"built-in, hangs", Provider::Akis, [](auto& c) { c.call_sleep("C_GetTokenInfo", 30000); },
       "token flags child for " + quoted + " timed out after 1s (kart yanıt vermiyor)"},
      {"built-in, dies of SIGSEGV", Provider::Akis, [](auto& c) { c.call_segv("C_GetTokenInfo"); },
       "token flags child for " + quoted + " exited with code Some(-11) signal Some(11) without a flags block"},
      {"built-in, aborts", Provider::Etugra, [](auto& c) { c.call_abort("C_GetTokenInfo"); },
       "token flags child for " + quoted + " exited with code Some(-6) signal Some(6) without a flags block"},
      {"hand-picked, hangs", Provider::Unknown, [](auto& c) { c.call_sleep("C_GetTokenInfo", 30000); },
       "token flags child for " + quoted + " timed out after 1s (kart yanıt vermiyor)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The token has to answer properly at first, because the listing must find its certificate.
    write_token(nullptr);
    const std::string path = module_.string();
    const Provider provider = r.provider;
    // Path and provider are captured by value, so the list can be built at whatever time the
    // worker asks for it. The provider given here is what makes the module a built-in candidate or
    // a hand-picked one.
    WorkerOptions options{[path, provider] { return std::vector<CandidateModule>{{path, provider}}; }};
    // Keeps the hanging rows short and appears in their text as "after 1s".
    options.token_flags_timeout_secs = 1;
    Pkcs11WorkerHandle worker = Pkcs11WorkerHandle::spawn(std::move(options));
    auto certs = worker.request_blocking<WorkerRequest::ListCerts>();
    ASSERT_TRUE(certs.has_value() && certs->size() == 1) << (certs ? "" : debug(certs.error()));
    const std::string thumb = certs->front().thumbprint;

    // The fault goes in only after the listing, so it is the flags request that runs into it.
    write_token(r.fault);
    // Asked from a second thread, so the test can put a bound on its wait. Six seconds leave ample
    // room above the one-second limit and are still far less than the sleep of 30.
    auto asked =
        std::async(std::launch::async, [&] { return worker.request_blocking<WorkerRequest::PinFlags>(thumb); });
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(6)), std::future_status::ready) << "the worker hangs";
    auto failed = asked.get();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, WorkerErrorKind::DerParse);
    // Only the start is compared, so the message may go on with more detail after the expected
    // text.
    EXPECT_EQ(failed.error().text.rfind(r.want_text, 0), 0u) << failed.error().text;

    write_token(nullptr);
    // Uses the same worker and the same thumbprint as the failed request. An answer shows that its
    // thread survived and kept its route.
    auto next = std::async(std::launch::async, [&] { return worker.request_blocking<WorkerRequest::PinFlags>(thumb); });
    ASSERT_EQ(next.wait_for(std::chrono::seconds(6)), std::future_status::ready);
    auto served = next.get();
    ASSERT_TRUE(served.has_value()) << debug(served.error());
    EXPECT_EQ(served->flags, base);
    EXPECT_EQ(served->provider, r.provider);
  }
}

// The text of sign_worker_path's error is the system's for the failure at
// hand. A forked child gets a mount namespace of its own with an empty /proc,
// where /proc/self/exe is missing or is a plain file instead of a link.
TEST(SignWorkerPath, NamesTheSystemErrorOfTheExecutablePath) {
  struct Row {
    const char* name;
    bool exe_is_a_file;
    int err;
  };
  // Reading a link fails with ENOENT when the path is missing and with EINVAL when it names
  // something that is not a link.
  const Row rows[] = {{"no link at all", false, ENOENT}, {"a file, not a link", true, EINVAL}};
  for (const Row& r : rows) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The change of /proc happens in a forked child, since the test process still needs the real
    // one for the tests that follow.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(out[0]);
      // This text is sent if a set-up step fails, for instance because mounting is not permitted,
      // and the comparison below then shows that reason instead of a wrong path error.
      std::string text = "set-up failed";
      // The steps depend on their order and stop at the first failure. The mounts are made private
      // first, so the tmpfs placed over /proc does not spread outside the new namespace. A failed
      // creat gives -1, on which close fails too, so that case also counts as a failed set-up.
      if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          ::mount("tmpfs", "/proc", "tmpfs", 0, nullptr) == 0 && ::mkdir("/proc/self", 0700) == 0 &&
          (!r.exe_is_a_file || ::close(::creat("/proc/self/exe", 0600)) == 0)) {
        auto path = sign_worker_path();
        text = path ? "ok: " + *path : path.error().text;
      }
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    // Reads until end of file, which comes once the child has exited, because the parent has
    // already closed its own write end.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(text, "current_exe unavailable for sign-worker: " + platform::os_error_text(r.err)) << r.name;
  }
}

TEST(FlagsBlock, ParsesTheFirstBlock) {
  // 1037 is 1024 + 8 + 4 + 1, the usual flags of a token without PIN warnings. Text around the
  // block is ignored, as are blanks and other keys within it.
  EXPECT_EQ(parse_flags_block("<<RAVLEK_FLAGS_BEGIN>>{\"flags\":1037}<<RAVLEK_FLAGS_END>>\n"), 1037u);
  EXPECT_EQ(parse_flags_block("x<<RAVLEK_FLAGS_BEGIN>> {\"a\":1, \"flags\": 5 } <<RAVLEK_FLAGS_END>>"), 5u);
  // Flags are unsigned, so a negative number is refused and not wrapped. The next two cases fail
  // for text after the JSON object and for a missing end marker. The answer is then nullopt, which
  // a caller can tell apart from flags of 0.
  EXPECT_EQ(parse_flags_block("<<RAVLEK_FLAGS_BEGIN>>{\"flags\":-1}<<RAVLEK_FLAGS_END>>"), std::nullopt);
  EXPECT_EQ(parse_flags_block("<<RAVLEK_FLAGS_BEGIN>>{\"flags\":1} x<<RAVLEK_FLAGS_END>>"), std::nullopt);
  EXPECT_EQ(parse_flags_block("<<RAVLEK_FLAGS_BEGIN>>{\"flags\":1}"), std::nullopt);
  // The end marker is looked for only after a begin marker, so a stray one in front does not hide
  // the real block.
  EXPECT_EQ(parse_flags_block("<<RAVLEK_FLAGS_END>><<RAVLEK_FLAGS_BEGIN>>{\"flags\":2}<<RAVLEK_FLAGS_END>>"), 2u);
}

}  // namespace
}  // namespace ravlek::core
