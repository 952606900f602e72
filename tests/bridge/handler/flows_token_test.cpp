// The PIN road over real tokens: the real pkcs11-worker and sign-worker
// against a SoftHSM2 copy with the fake shell typing the fixture PIN (the
// signature is checked with OpenSSL), and the PIN states SoftHSM2 never
// reaches (final try, locked, error state) through the fake module.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include "../../core/signing/signing_test_support.hpp"
#include "flow_harness.hpp"
#include "ravlek/core/pkcs11/certs.hpp"
#include "ravlek/test/fake_pkcs11.hpp"
#include "ravlek/test/token_fixture.hpp"

namespace ravlek::bridge::flows_test {
namespace {

using Strings = std::vector<std::string>;

// For SHA-256, EVP_Digest writes 32 bytes straight into d, so Digest must have room for them.
Digest digest_of(std::string_view text) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// RSA PKCS#1 v1.5 over a SHA-256 digest, checked with the certificate's key.
bool rsa_signature_verifies(const std::vector<std::uint8_t>& cert_der, const Digest& digest,
                            const std::vector<std::uint8_t>& sig) {
  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets the local p.
  const unsigned char* p = cert_der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
  if (!cert) return false;
  // The certificate keeps ownership of this key, so it is not freed here and cert must stay alive
  // until the verification is over.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  EVP_PKEY_CTX* ctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  // EVP_PKEY_verify gives 1 for a match, 0 for a mismatch and a negative value for an error, so
  // only == 1 counts as good. It takes the digest, not the text; setting SHA-256 makes it expect
  // the hash identifier that PKCS#1 v1.5 wraps around those 32 bytes.
  bool good = ctx && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
              EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  X509_free(cert);
  return good;
}

// Matches on the full DER, so the order in which the token lists its certificates does not matter.
// The result points into certs and is valid only while that vector lives unchanged; null means no
// match.
const core::CertInfo* listed(const std::vector<core::CertInfo>& certs, const std::vector<std::uint8_t>& der) {
  for (const auto& c : certs)
    if (c.der == der) return &c;
  return nullptr;
}

// Members are built from top to bottom and the constructor body runs last, so apply_env() takes
// effect before the test's first request. Destruction goes the other way: runner_ goes first,
// while the dialogs, audit file and permit that its flows use still exist.
class SoftHsmFlows : public test::NoChildLeft {
 protected:
  SoftHsmFlows() { tokens_.apply_env(); }
  // The context carries the address of permit_, so the fixture must outlive each flow started with
  // it.
  PinFlowContext context() { return PinFlowContext{worker_, audit_.get(), &permit_, dialogs_.host()}; }

  test::TokenCopy tokens_;
  test::ApprovedHome home_{test::SOFTHSM_MODULE};
  core::Pkcs11WorkerHandle worker_ = core::Pkcs11WorkerHandle::spawn();
  DialogHost dialogs_;
  AuditFile audit_;
  SigningPermit permit_{SIGNING_PERMITS};
  FlowRunner runner_;
};

TEST_F(SoftHsmFlows, SignsThroughThePinWindowAndTheSignatureVerifies) {
  auto certs = worker_.request_blocking<core::WorkerRequest::ListCerts>();
  ASSERT_TRUE(certs.has_value()) << core::debug(certs.error());
  const core::CertInfo* a = listed(*certs, tokens_.cert_der(test::CERT_A_RSA));
  ASSERT_NE(a, nullptr);
  const Digest d = digest_of("ravlek flows");

  // The flow runs beside the test, which then plays the user: it waits for the window, types the
  // PIN and collects the result from the future.
  auto done = runner_.spawn(sign_flow(context(), d, a->thumbprint, SignerFilter{"12345678901"}, {}));
  auto w = dialogs_.wait_window(0, std::chrono::seconds(30));
  ASSERT_TRUE(w);
  std::string page = dialogs_.page_of_open_window();
  // rfind with start 0 can match only at the beginning, so this is a prefix check.
  EXPECT_EQ(page.rfind("index.html?token=", 0), 0u) << page;
  EXPECT_NE(page.find("NES%20USB%20Token"), std::string::npos) << page;  // the issuer's O= or CN= names the token
  EXPECT_NE(page.find("&card=Kart%3A%20Ravlek%20Test%20A"), std::string::npos) << page;
  EXPECT_TRUE(dialogs_.submit(*w, test::FIXTURE_USER_PIN, false).success);
  // Waiting with a limit first makes a stuck flow fail the test after 60 seconds; get() alone
  // would block forever.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto sig = done.get();
  ASSERT_TRUE(sig.has_value()) << display(sig.error());
  EXPECT_TRUE(rsa_signature_verifies(a->der, d, *sig));
  EXPECT_EQ(audit_.records(), (Strings{"pin_prompt_shown ok", "sign ok"}));
  for (const auto& line : audit_.lines()) EXPECT_EQ(line.find(test::FIXTURE_USER_PIN), std::string::npos) << line;
}

TEST_F(SoftHsmFlows, VerifyPinRightThenWrongWithCountLow) {
  auto certs = worker_.request_blocking<core::WorkerRequest::ListCerts>();
  ASSERT_TRUE(certs.has_value()) << core::debug(certs.error());
  const core::CertInfo* b = listed(*certs, tokens_.cert_der(test::CERT_B_EC));
  ASSERT_NE(b, nullptr);

  auto right = runner_.spawn(verify_pin_flow(context(), b->thumbprint));
  auto w = dialogs_.wait_window(0, std::chrono::seconds(30));
  ASSERT_TRUE(w);
  EXPECT_TRUE(dialogs_.submit(*w, test::FIXTURE_USER_PIN, false).success);
  auto entry = right.get();
  ASSERT_TRUE(entry.has_value()) << display(entry.error());
  EXPECT_EQ(entry->thumbprint, b->thumbprint);

  // Passing the previous window's instance to wait_window keeps the test from taking the first
  // window for this flow's one.
  auto wrong = runner_.spawn(verify_pin_flow(context(), b->thumbprint));
  auto w2 = dialogs_.wait_window(w->instance, std::chrono::seconds(30));
  ASSERT_TRUE(w2);
  EXPECT_TRUE(dialogs_.submit(*w2, "000000", false).success);
  auto refused = wrong.get();
  ASSERT_FALSE(refused.has_value());
  // The first field is empty because no number of remaining tries is reported here; the final-try
  // test below expects 1 in the same place.
  EXPECT_EQ(refused.error(), HandlerError::wrong_pin(PinFeedback{std::nullopt, false, true, false}));

  // The next window warns that a wrong PIN was entered before.
  auto third = runner_.spawn(verify_pin_flow(context(), b->thumbprint));
  auto w3 = dialogs_.wait_window(w2->instance, std::chrono::seconds(30));
  ASSERT_TRUE(w3);
  EXPECT_NE(dialogs_.page_of_open_window().find("&notice=count_low"), std::string::npos);
  EXPECT_TRUE(dialogs_.submit(*w3, test::FIXTURE_USER_PIN, false).success);
  EXPECT_TRUE(third.get().has_value());
  // Each of the three flows leaves two rows, the prompt and then its outcome. A PIN check is
  // recorded under "sign" too, although nothing is signed for the caller.
  EXPECT_EQ(audit_.records(), (Strings{"pin_prompt_shown ok", "sign ok", "pin_prompt_shown ok", "sign:WRONG_PIN",
                                       "pin_prompt_shown ok", "sign ok"}));
}

// The approved hand-picked module is a copy of the fake module: its flags
// come through the token-flags child, its login through sign-worker.
class FakeModuleFlows : public test::NoChildLeft {
 protected:
  FakeModuleFlows() { std::filesystem::copy_file(test::fake_pkcs11_path(), module_); }
  // Replaces the whole configuration, so flags from an earlier call do not add up. The token's PIN
  // is 999999, which makes the 123456 typed below a wrong one.
  void write(unsigned long flags) {
    test::FakePkcs11Config cfg;
    cfg.slot(7).serial("FAKE7").label("Fake Token").flags(flags).pin("999999").cert_file(
        std::string_view("a1"), tokens_.cert_der_path(test::CERT_A_RSA), "a-rsa").rsa_key("a1");
    cfg.write(control_);
  }
  PinFlowContext context() { return PinFlowContext{worker_, audit_.get(), &permit_, dialogs_.host()}; }

  test::TokenCopy tokens_;  // only for its certificate files
  test::ModuleDir opt_{"/opt"};  // the fake module copy must lie under an allowed root
  std::filesystem::path module_ = opt_.path() / "libravlek-fake-copy.so";
  test::TempDir dir_;
  std::filesystem::path control_ = dir_.path() / "fake.conf";
  test::ScopedEnv control_env_{test::FAKE_PKCS11_CONFIG_ENV, control_.string()};
  // Stays empty until the test body, because the module copy it approves is made only in the
  // constructor body, after all members are built.
  std::optional<test::ApprovedHome> home_;
  core::Pkcs11WorkerHandle worker_;
  DialogHost dialogs_;
  AuditFile audit_;
  SigningPermit permit_{SIGNING_PERMITS};
  FlowRunner runner_;
};

TEST_F(FakeModuleFlows, FinalTryLockedAndErrorStateFromTheToken) {
  home_.emplace(module_.string());
  worker_ = core::Pkcs11WorkerHandle::spawn();
  const unsigned long base = CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_RNG;
  // ASSERT macros return without a value and cannot be used in a lambda that returns a string. A
  // failed listing therefore yields an empty string, which the ASSERT after it catches.
  const std::string thumb = [&] {
    write(base);
    auto certs = worker_.request_blocking<core::WorkerRequest::ListCerts>();
    EXPECT_TRUE(certs.has_value()) << core::debug(certs.error());
    return certs && !certs->empty() ? certs->front().thumbprint : std::string();
  }();
  ASSERT_FALSE(thumb.empty());

  // Locked and error state: no window, PIN_BLOCKED.
  for (unsigned long bad : {static_cast<unsigned long>(CKF_USER_PIN_LOCKED), 0x01000000ul}) {
    // A fresh audit file for each pass keeps the exact row comparison from seeing the previous
    // pass, and leaves audit_ empty for the final-try part.
    AuditFile row;
    write(base | bad);
    auto done = runner_.spawn(sign_flow(PinFlowContext{worker_, row.get(), &permit_, dialogs_.host()},
                                        digest_of("x"), thumb, {}, {}));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = done.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HandlerErrorKind::PinBlocked) << bad;
    EXPECT_EQ(row.records(), (Strings{"pin_locked_refused:PIN_BLOCKED", "sign:PIN_BLOCKED"}));
    EXPECT_FALSE(dialogs_.shell.window_exists(ui::kPinDialogLabel));
  }

  // Final try: the window warns and needs the confirmation; the token refuses
  // the PIN and the page learns that one try is left.
  write(base | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW);
  auto done = runner_.spawn(verify_pin_flow(context(), thumb));
  auto w = dialogs_.wait_window(0, std::chrono::seconds(30));
  ASSERT_TRUE(w);
  EXPECT_NE(dialogs_.page_of_open_window().find("&notice=final_try"), std::string::npos);
  // An unconfirmed PIN leaves the window open: the same instance accepts the second submit. It
  // adds no audit row either, as the single sign:WRONG_PIN below shows.
  EXPECT_EQ(dialogs_.submit(*w, "123456", false).value, "CONFIRMATION_REQUIRED");
  EXPECT_TRUE(dialogs_.submit(*w, "123456", true).success);
  auto r = done.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), HandlerError::wrong_pin(PinFeedback{1, true, true, false}));
  EXPECT_EQ(audit_.records(), (Strings{"pin_prompt_shown ok", "sign:WRONG_PIN"}));
}

}  // namespace
}  // namespace ravlek::bridge::flows_test
