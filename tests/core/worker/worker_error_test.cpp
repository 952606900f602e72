// The 24 worker errors: order, display texts and debug forms.
#include <gtest/gtest.h>

#include "ravlek/core/worker/worker_error.hpp"

namespace ravlek::core {
namespace {

using K = WorkerErrorKind;

// The rows stand in the numeric order of the enum, and the loop relies on it: row i must hold the
// kind with value i, so LoginFailed, the tenth row, has value 9. A kind inserted in the middle of
// the enum needs its row at the same place.
TEST(WorkerError, DisplayAndDebugTable) {
  // These two are wrapped by the ModuleLoadFailed and Session rows. Their own texts are built with
  // display and debug in the expected strings, so the table tests the wrapping and not the wording
  // of the inner error.
  Pkcs11Error load{Pkcs11ErrorKind::LibraryLoad, "dlopen", 0, "cannot open shared object file"};
  Pkcs11Error call{Pkcs11ErrorKind::Call, "C_GetSlotList", 0x30, ""};
  struct Row {
    WorkerError e;
    std::string name;
    // The user-facing form: texts go in as they are, so a quote inside a path stays bare.
    std::string display_text;
    // The debug form: texts are quoted and escaped, and unit kinds show just their name.
    std::string debug_text;
  };
  // Number bases differ between the two forms. The SignWorker row is built with 160, which display
  // shows as 0xa0 and debug as 160.
  const std::vector<Row> rows = {
      {WorkerError::module_load_failed("/usr/lib/a \"b\".so", load), "ModuleLoadFailed",
       "module load failed: /usr/lib/a \"b\".so: " + display(load),
       "ModuleLoadFailed { path: \"/usr/lib/a \\\"b\\\".so\", source: " + debug(load) + " }"},
      {WorkerError::unit(K::NoTokenPresent), "NoTokenPresent", "no token present in any slot", "NoTokenPresent"},
      {WorkerError::session(call), "Session", "PKCS#11 session error: " + display(call),
       "Session(" + debug(call) + ")"},
      {WorkerError::with_text(K::CertNotFound, "ab12"), "CertNotFound", "certificate not found: ab12",
       "CertNotFound(\"ab12\")"},
      {WorkerError::with_text(K::PrivateKeyNotFound, "ab12"), "PrivateKeyNotFound",
       "private key not found for cert thumbprint ab12", "PrivateKeyNotFound(\"ab12\")"},
      {WorkerError::with_text(K::KeyResolutionFailed, "x"), "KeyResolutionFailed",
       "signing key could not be uniquely resolved: x", "KeyResolutionFailed(\"x\")"},
      {WorkerError::with_text(K::UnsupportedKeyType, "EC curve secp256k1"), "UnsupportedKeyType",
       "unsupported signing key type: EC curve secp256k1", "UnsupportedKeyType(\"EC curve secp256k1\")"},
      {WorkerError::with_text(K::DigestLengthMismatch, "d"), "DigestLengthMismatch",
       "digest does not match the signing key: d", "DigestLengthMismatch(\"d\")"},
      {WorkerError::der_parse("abc"), "DerParse", "DER parse error: abc", "DerParse(\"abc\")"},
      {WorkerError::unit(K::LoginFailed), "LoginFailed", "login failed (wrong PIN or token blocked)", "LoginFailed"},
      {WorkerError::unit(K::TokenChanged), "TokenChanged", "selected token is no longer present or has changed",
       "TokenChanged"},
      {WorkerError::unit(K::TokenInfoUnreadable), "TokenInfoUnreadable", "token information could not be read",
       "TokenInfoUnreadable"},
      {WorkerError::unit(K::WorkerProtocolMismatch), "WorkerProtocolMismatch", "sign-worker protocol mismatch",
       "WorkerProtocolMismatch"},
      {WorkerError::unit(K::PinRequired), "PinRequired", "PIN required but not provided", "PinRequired"},
      {WorkerError::unit(K::WorkerDead), "WorkerDead", "PKCS#11 worker thread unavailable", "WorkerDead"},
      {WorkerError::unit(K::NoUsableMiddleware), "NoUsableMiddleware", "no usable PKCS#11 middleware could be loaded",
       "NoUsableMiddleware"},
      {WorkerError::module_arch(ModuleArchError::NoCommonArch), "ModuleArch",
       "module architecture unsupported: " + display(ModuleArchError::NoCommonArch), "ModuleArch(NoCommonArch)"},
      {WorkerError::no_token_present_arch(ModuleArchError::Module32BitOnly), "NoTokenPresentArch",
       "no token present; another module could not be started: module is 32-bit only",
       "NoTokenPresentArch(Module32BitOnly)"},
      {WorkerError::unit(K::PinLocked), "PinLocked", "PIN locked", "PinLocked"},
      {WorkerError::unit(K::PinExpired), "PinExpired", "PIN expired", "PinExpired"},
      {WorkerError::unit(K::FinalTryNotConfirmed), "FinalTryNotConfirmed", "final PIN try not confirmed",
       "FinalTryNotConfirmed"},
      {WorkerError::unit(K::PerSignatureAuthRequired), "PerSignatureAuthRequired",
       "key requires a PIN for every signature", "PerSignatureAuthRequired"},
      {WorkerError::sign_worker(SignWorkerFailure::PinIncorrect, 160), "SignWorker",
       "sign-worker error PinIncorrect (rv 0xa0)", "SignWorker { code: PinIncorrect, rv: 160 }"},
      {WorkerError::with_text(K::SignWorkerLost, "gone"), "SignWorkerLost", "sign-worker lost: gone",
       "SignWorkerLost(\"gone\")"},
  };
  // Stops before the loop if a kind was added without a row, or a row without a kind. Together
  // with the index check below, this means that each kind is covered exactly once.
  ASSERT_EQ(rows.size(), WORKER_ERROR_VARIANTS);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(static_cast<std::size_t>(r.e.kind), i) << r.name;
    EXPECT_EQ(worker_error_name(r.e.kind), r.name);
    EXPECT_EQ(display(r.e), r.display_text) << r.name;
    // Both functions must give the same text for every kind, so a change to the wording of one has
    // to show up in the other.
    EXPECT_EQ(worker_error_text(r.e), r.display_text) << r.name;
    EXPECT_EQ(debug(r.e), r.debug_text) << r.name;
  }
}

// The failure codes start at 1, so code v has its name at index v - 1: 1 is Protocol, 6 is
// PinIncorrect and 17 is FlagsUnreadable. The order of the array is therefore part of the test,
// and swapping two enum values would fail here.
TEST(WorkerError, SignWorkerFailureNamesAndRv) {
  const char* names[] = {"Protocol",      "ModuleRejected",     "DlOpen",         "Pkcs11",
                         "TokenChanged",  "PinIncorrect",       "PinLocked",      "PinExpired",
                         "PinInvalid",    "FinalTryNotConfirmed", "KeyResolution", "UnsupportedKey",
                         "DigestMismatch", "PerSignatureAuthRequired", "ContextLoginFailed", "TokenRemoved",
                         "FlagsUnreadable"};
  for (int v = 1; v <= 17; ++v) EXPECT_EQ(display(static_cast<SignWorkerFailure>(v)), names[v - 1]);
  // The two ends of the rv range: zero is still printed, as 0x0, and the largest 64-bit value
  // keeps all 16 hex digits with no truncation or sign.
  EXPECT_EQ(display(WorkerError::sign_worker(SignWorkerFailure::Protocol, 0)), "sign-worker error Protocol (rv 0x0)");
  EXPECT_EQ(display(WorkerError::sign_worker(SignWorkerFailure::Pkcs11, 0xFFFFFFFFFFFFFFFFull)),
            "sign-worker error Pkcs11 (rv 0xffffffffffffffff)");
}

// Two errors are equal when their kinds match and the payload that kind uses matches as well. The
// same text "a" under DerParse and CertNotFound is therefore unequal.
TEST(WorkerError, EqualityLooksAtThePayloadOfTheKind) {
  EXPECT_EQ(WorkerError::der_parse("a"), WorkerError::der_parse("a"));
  EXPECT_FALSE(WorkerError::der_parse("a") == WorkerError::der_parse("b"));
  EXPECT_FALSE(WorkerError::der_parse("a") == WorkerError::with_text(K::CertNotFound, "a"));
  EXPECT_FALSE(WorkerError::module_arch(ModuleArchError::NoCommonArch) ==
               WorkerError::module_arch(ModuleArchError::RouteArchMismatch));
  WorkerError noisy = WorkerError::unit(K::LoginFailed);
  // LoginFailed carries no payload, so text left in the field must not affect the comparison.
  noisy.text = "ignored";
  EXPECT_EQ(noisy, WorkerError::unit(K::LoginFailed));
}

TEST(WorkerError, QuotedDebugText) {
  EXPECT_EQ(debug_quoted("C:\\Windows\\a.dll"), "\"C:\\\\Windows\\\\a.dll\"");
  EXPECT_EQ(debug_quoted("tab\there\nnl\x01"), "\"tab\\there\\nnl\\u{1}\"");
  // Printable characters outside ASCII are not escaped: the two UTF-8 bytes of the accented letter
  // come through unchanged, with only the surrounding quotes added.
  EXPECT_EQ(debug_quoted("T\xC3\xBCrk"), "\"T\xC3\xBCrk\"");
}

}  // namespace
}  // namespace ravlek::core
