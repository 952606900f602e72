/*
 * Serves three requests of the worker: reading a token's PIN flags, verifying a PIN and signing a
 * digest. Each first looks up the route for a certificate, which names the module, slot and token,
 * and then leaves the contact with the module to a child process. Flags come from a child of the
 * running executable through a marked block on stdout, while PIN checks and signatures go through
 * sign-worker and its handshake. A signature is handed out only after it has been verified with
 * the certificate's public key, and the two PIN requests wipe the caller's PIN on every way out.
 */
#include "ravlek/core/middleware/admission.hpp"
#include "ravlek/core/signing/worker_signing.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "ravlek/core/base/log.hpp"
#include "ravlek/core/base/openssl.hpp"
#include "ravlek/core/child/child_mode.hpp"
#include "ravlek/core/middleware/candidates.hpp"
#include "ravlek/core/pkcs11/loader.hpp"
#include "ravlek/core/signing/sign_client.hpp"
#include "ravlek/core/worker/subprocess.hpp"
#include "ravlek/platform/files.hpp"

namespace ravlek::core {
namespace {

constexpr std::string_view TARGET = "ravlek_qes_core::worker";
// The markers let the flags be found among other text that a module may print to the child's
// stdout.
constexpr std::string_view FLAGS_BEGIN = "<<RAVLEK_FLAGS_BEGIN>>";
constexpr std::string_view FLAGS_END = "<<RAVLEK_FLAGS_END>>";

// Wipes the request's PIN when the handler returns, whichever way.
class PinWipe {
 public:
  // Holds a reference, so the PIN must outlive this object.
  explicit PinWipe(SecretPin& pin) : pin_(pin) {}
  ~PinWipe() { pin_.wipe(); }
  // Not copyable, so that one guard belongs to one scope and no copy can wipe the PIN early.
  PinWipe(const PinWipe&) = delete;
  PinWipe& operator=(const PinWipe&) = delete;

 private:
  SecretPin& pin_;
};

// The sign-worker program, checked to exist.
Result<std::string, WorkerError> existing_sign_worker() {
  auto program = sign_worker_path();
  if (!program) return fail(std::move(program).error());
  // Tested before a child is started so that an incomplete installation gets its own message
  // instead of a general spawn error.
  if (!platform::exists(*program)) {
    log::error(TARGET, "sign-worker binary not found at " + debug_quoted(*program));
    return fail(WorkerError::der_parse("sign-worker binary missing from bundle: " + *program));
  }
  return program;
}

// Runs the current executable as a child that is told by environment variables which module and
// slot to read. The expected token goes along, so that a card swapped since the route was made can
// be noticed.
Result<std::uint64_t, WorkerError> flags_through_child(const Route& route, std::uint64_t timeout_secs) {
  auto program = current_exe_for_child();
  if (!program) return fail(std::move(program).error());
  // The check also supplies the command, so the settings below are added to what it returns.
  auto checked = check_route_arch(*program, route.list_arch);
  if (!checked) return fail(std::move(checked).error());
  ChildCommand cmd = std::move(*checked);
  cmd.set_env("RAVLEK_TOKEN_FLAGS_MODULE", route.module);
  cmd.set_env("RAVLEK_TOKEN_FLAGS_SLOT", std::to_string(route.slot_id));
  // A listing request inherited from this process's environment must not reach the flags child.
  cmd.remove_env("RAVLEK_LIST_CERTS_MODULE");
  cmd.set_env("RAVLEK_EXPECT_TOKEN", expected_token_value(route.token_serial, route.token_label));
  // This child gets no input, so its stdin is empty rather than shared with the worker's.
  cmd.stdin_mode = StdioMode::Null;
  cmd.stdout_mode = StdioMode::Pipe;
  cmd.stderr_mode = StdioMode::Pipe;
  scrub_child_env(cmd);

  const std::string quoted = debug_quoted(route.module);
  auto started = start_child(cmd);
  if (!started) return fail(spawn_failure_error("spawn token flags subprocess: ", started.error()));
  SubprocessOutcome outcome =
      run_child_with_timeout(*started, timeout_secs, quoted + " (flags)");
  switch (outcome.kind) {
    case SubprocessOutcomeKind::Timeout:
      return fail(WorkerError::der_parse("token flags child for " + quoted + " timed out after " +
                                         std::to_string(timeout_secs) +
                                         "s (kart yanıt vermiyor)"));
    case SubprocessOutcomeKind::WaitFailed:
      return fail(WorkerError::der_parse("token flags child for " + quoted + " wait failed"));
    case SubprocessOutcomeKind::StdoutOverflow:
      return fail(WorkerError::der_parse("token flags child for " + quoted + " wrote more than " +
                                         std::to_string(CHILD_OUTPUT_LIMIT) + " bytes"));
    case SubprocessOutcomeKind::Exited:
      break;
  }
  // The block is looked for before the exit code: once complete flags have arrived they count,
  // even if the module makes the child fail while it shuts down.
  if (auto flags = parse_flags_block(lossy_utf8(outcome.stdout_bytes))) return *flags;
  // Tested before the general failure text, so the caller can tell a swapped card from a broken
  // module.
  if (outcome.exit_code == static_cast<std::uint32_t>(EXIT_TOKEN_CHANGED)) {
    return fail(WorkerError::unit(WorkerErrorKind::TokenChanged));
  }
  std::string err = lossy_utf8(outcome.stderr_bytes);
  if (auto arch = detect_bad_cpu_type(err)) return fail(*arch);
  return fail(WorkerError::der_parse("token flags child for " + quoted + " exited with code " +
                                     some_or_none(outcome.signed_code()) + " signal " +
                                     some_or_none(outcome.signal ? std::optional<std::int64_t>(*outcome.signal) : std::nullopt) +
                                     " without a flags block: " +
                                     classify_child_failure(err)));
}

}  // namespace

// Takes the text between the first begin marker and the next end marker. A content of
// {"flags":1037} gives 1037; a missing marker, broken JSON, a negative number or a number in
// quotes gives no value.
std::optional<std::uint64_t> parse_flags_block(std::string_view text) {
  std::size_t begin = text.find(FLAGS_BEGIN);
  if (begin == std::string_view::npos) return std::nullopt;
  begin += FLAGS_BEGIN.size();
  std::size_t end = text.find(FLAGS_END, begin);
  if (end == std::string_view::npos) return std::nullopt;
  // The false argument turns parse exceptions off; bad JSON then comes back as a discarded value,
  // tested next.
  nlohmann::json doc = nlohmann::json::parse(text.substr(begin, end - begin), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("flags");
  if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Needs no PIN. The reply joins the flags read by the child with the provider known from the
// route.
Result<PinFlagsReply, WorkerError> handle_pin_flags(WorkerState& worker, const std::string& thumbprint) {
  auto route = worker.lookup_with_refresh(
      thumbprint, "pin-flags: cert " + thumbprint + " not in cache, refreshing routes");
  if (!route) {
    // Separates two failures that look alike after the refresh: no routes at all means no token,
    // while other routes without this certificate mean the certificate was not found.
    if (worker.routes().empty()) return fail(WorkerError::unit(WorkerErrorKind::NoTokenPresent));
    return fail(WorkerError::with_text(WorkerErrorKind::CertNotFound, thumbprint));
  }
  // The path of a built-in candidate is admitted here first, for its own
  // error text; the flags of every module are then read in the token-flags
  // child, whose time-out and crash handling keep a hanging or crashing
  // middleware from stopping the worker (and with it all signing) for good.
  if (route->provider != Provider::Unknown) {
    if (auto rejected = check_module_trial_token(route->module)) {
      return fail(WorkerError::der_parse("token flags refused: module path rejected (" + display(*rejected) +
                                         ")"));
    }
  }
  auto read = flags_through_child(*route, worker.options().token_flags_timeout_secs);
  if (!read) return fail(std::move(read).error());
  const std::uint64_t flags = *read;
  return PinFlagsReply{flags, route->provider};
}

// Everything that can fail without the token is checked before run_sign_worker_handshake, so such
// a failure does not use up a PIN attempt on the card.
Result<void, WorkerError> handle_verify_pin(WorkerState& worker, const CertInfo& cert, SecretPin& pin) {
  // Declared first so that each early return below also wipes the caller's PIN.
  PinWipe wipe(pin);
  auto route = worker.lookup_with_refresh(
      cert.thumbprint, "verify-pin: cert " + cert.thumbprint + " not in cache — refreshing routes");
  if (!route) return fail(WorkerError::unit(WorkerErrorKind::NoTokenPresent));
  // Must pass before the PIN goes anywhere: a PIN offered to another card could count as a wrong
  // attempt there.
  if (auto same = check_same_token(*route, cert); !same) return fail(std::move(same).error());

  auto program = existing_sign_worker();
  if (!program) return fail(std::move(program).error());
  log::debug(TARGET, "spawning verify-worker (sign-cli VERIFY_ONLY): " + *program + " " + route->module);
  auto checked = check_route_arch(*program, route->list_arch);
  if (!checked) return fail(std::move(checked).error());

  SignWorkerCommand cmd = verify_command(checked->program, route->module, route->slot_id,
                                         expected_token_value(route->token_serial, route->token_label));
  auto out = run_sign_worker_handshake(cmd, pin, sign_mode_name(SignMode::Verify));
  if (!out) return fail(std::move(out).error());
  return verify_worker_result(*out);
}

// Follows the same path as handle_verify_pin, with checks of the key type and digest length before
// the call and a check of the signature after it.
Result<std::vector<std::uint8_t>, WorkerError> handle_sign(WorkerState& worker, const CertInfo& cert,
                                                           SecretPin& pin, std::vector<std::uint8_t> digest) {
  PinWipe wipe(pin);
  auto route = worker.lookup_with_refresh(
      cert.thumbprint, "sign: cert " + cert.thumbprint + " not in cache — refreshing routes");
  if (!route) return fail(WorkerError::unit(WorkerErrorKind::NoTokenPresent));
  if (auto same = check_same_token(*route, cert); !same) return fail(std::move(same).error());

  auto key_type = check_signer_key(cert.der);
  if (!key_type) return fail(std::move(key_type).error());
  const std::string word(key_type_word(*key_type));
  const std::size_t want = expected_digest_len(*key_type);
  // A digest of the wrong size is refused before a child is started. If the key type wants 32
  // bytes, a 20-byte digest ends here with both numbers in the error.
  if (digest.size() != want) {
    return fail(WorkerError::with_text(WorkerErrorKind::DigestLengthMismatch,
                                       word + " key signs a " + std::to_string(want) + "-byte digest, got " +
                                           std::to_string(digest.size()) + " bytes"));
  }

  auto program = existing_sign_worker();
  if (!program) return fail(std::move(program).error());
  // The log gets a placeholder for the digest and only the length of the key id.
  log::debug(TARGET, "spawning sign-worker: " + *program + " " + route->module +
                         " <hash> ckaid_len=" + std::to_string(cert.ckaid.size()));
  auto checked = check_route_arch(*program, route->list_arch);
  if (!checked) return fail(std::move(checked).error());

  SignWorkerCommand cmd = sign_command(checked->program, route->module, digest, cert.ckaid, word,
                                       route->slot_id,
                                       expected_token_value(route->token_serial, route->token_label));
  auto out = run_sign_worker_handshake(cmd, pin, sign_mode_name(SignMode::Sign));
  if (!out) return fail(std::move(out).error());
  auto signature = sign_worker_result(*out);
  if (!signature) return signature;
  // A module that uses the wrong key can still report success, so the result is tested against the
  // certificate before the caller sees it.
  if (auto verified = verify_signature_with_cert(cert.der, *key_type, digest, *signature); !verified) {
    log::error(TARGET, "sign-worker returned a signature that does not verify with the certificate");
    return fail(std::move(verified).error());
  }
  return signature;
}

// Checks a raw PKCS#11 signature with OpenSSL. The digest is used as it is and not hashed again,
// so it must be the one that was passed to sign-worker.
Result<void, WorkerError> verify_signature_with_cert(std::span<const std::uint8_t> cert_der,
                                                     SignerKeyType key_type,
                                                     std::span<const std::uint8_t> digest,
                                                     std::span<const std::uint8_t> signature) {
  const auto bad = [](std::string why) {
    return fail(WorkerError::der_parse("sign-worker signature does not verify: " + std::move(why)));
  };
  // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a copy.
  const unsigned char* p = cert_der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  if (!cert) return bad("certificate does not decode");
  PkeyPtr key(X509_get_pubkey(cert.get()));
  if (!key) return bad("certificate public key does not decode");

  std::vector<std::uint8_t> der_sig;
  const bool rsa = key_type == SignerKeyType::Rsa;
  if (rsa) {
    // The key type passed in must agree with the certificate; otherwise the signature would be
    // read in the wrong format.
    if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return bad("certificate key is not RSA");
    der_sig.assign(signature.begin(), signature.end());
  } else {
    if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_EC) return bad("certificate key is not EC");
    // PKCS#11 gives r || s, each as wide as the curve order; OpenSSL wants DER.
    if (signature.empty() || signature.size() % 2 != 0) return bad("EC signature length is odd");
    const std::size_t half = signature.size() / 2;
    // The order size is rounded up to whole bytes. For P-256 that is (256 + 7) / 8 = 32, so 64
    // bytes in all; for P-521 it is (521 + 7) / 8 = 66, so 132 bytes.
    if (static_cast<int>(half) != (EVP_PKEY_get_bits(key.get()) + 7) / 8) {
      return bad("EC signature length does not fit the curve");
    }
    EcdsaSigPtr sig(ECDSA_SIG_new());
    // Both halves are unsigned big-endian numbers, and leading zero bytes do not change their
    // value.
    BignumPtr r(BN_bin2bn(signature.data(), static_cast<int>(half), nullptr));
    BignumPtr s(BN_bin2bn(signature.data() + half, static_cast<int>(half), nullptr));
    // ECDSA_SIG_set0 takes ownership only when it succeeds. On failure r and s still belong to
    // their smart pointers, which free them on return.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
      return bad("EC signature cannot be read");
    }
    // The signature owns both numbers from here on.
    (void)r.release();
    (void)s.release();
    // The first call only measures. The DER length varies with the values, because leading zeros
    // are dropped and a zero byte is added when the top bit is set.
    int len = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (len <= 0) return bad("EC signature cannot be encoded");
    der_sig.resize(static_cast<std::size_t>(len));
    // The encoder advances this pointer, so it works on a copy and der_sig keeps its start.
    unsigned char* out = der_sig.data();
    i2d_ECDSA_SIG(sig.get(), &out);
  }

  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return bad("verification cannot start");
  // Only RSA needs these settings; for EC the digest and the DER signature are enough.
  if (rsa) {
    // With PKCS#1 v1.5 padding and SHA-256 set, OpenSSL checks the
    // DigestInfo(SHA-256) || digest block that sign-worker signed.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
      return bad("verification cannot start");
    }
  }
  // OpenSSL returns 1 for a match, 0 for a mismatch and a negative number for an error. Comparing
  // with 1 rejects both of the others; a plain truth test would accept a negative result.
  if (EVP_PKEY_verify(ctx.get(), der_sig.data(), der_sig.size(), digest.data(), digest.size()) != 1) {
    return bad("the signature does not match the certificate's public key");
  }
  return ok;
}

}  // namespace ravlek::core
