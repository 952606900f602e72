#pragma once
// Client side of the sign-worker program: the command line of its two modes,
// the call protocol (the child announces protocol 2 on its first output line
// within 10 s; only then does it get the PIN on its standard input), and the
// mapping of its exit code and output to a result or a WorkerError.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ravlek/core/pkcs11/certs.hpp"
#include "ravlek/core/signing/pin.hpp"
#include "ravlek/core/worker/subprocess.hpp"
#include "ravlek/core/worker/worker_error.hpp"
#include "ravlek/result.hpp"

namespace ravlek::core {

enum class SignMode { Sign, Verify };

// "sign-worker" or "verify-worker": the label of a call in logs and errors.
std::string_view sign_mode_name(SignMode mode);

inline constexpr std::string_view SIGN_PROTO_ARG = "--proto=2";
inline constexpr std::string_view SIGN_PROTO_LINE = "<<RAVLEK_SIGN_PROTO_2>>";
inline constexpr std::string_view VERIFY_ONLY_ARG = "VERIFY_ONLY";
inline constexpr std::chrono::seconds SIGN_HANDSHAKE_TIMEOUT{10};
inline constexpr std::uint64_t SIGN_RUN_TIMEOUT_SECS = 60;
inline constexpr std::uint64_t SIGN_COLLECT_TIMEOUT_SECS = 5;
inline constexpr std::size_t SIGN_HANDSHAKE_LINE_CAP = 128;

// The exit codes of sign-worker.
inline constexpr int SIGN_EXIT_OK = 0;
inline constexpr int SIGN_EXIT_LOGIN = 3;
inline constexpr int SIGN_EXIT_PKCS11 = 4;
inline constexpr int SIGN_EXIT_MODULE = 5;
inline constexpr int SIGN_EXIT_KEY_RESOLUTION = 6;
inline constexpr int SIGN_EXIT_KEY_TYPE = 7;
inline constexpr int SIGN_EXIT_DIGEST_LENGTH = 8;
inline constexpr int SIGN_EXIT_OTHER = 9;
inline constexpr int SIGN_EXIT_TOKEN_CHANGED = 10;

// TokenChanged unless the certificate's slot id, token serial and token label
// all equal the route's (bytes compared exactly). Takes any route record
// with slot_id, token_serial and token_label (the worker's Route).
template <class RouteT>
Result<void, WorkerError> check_same_token(const RouteT& route, const CertInfo& cert) {
  if (cert.slot_id != route.slot_id || cert.token.serial != route.token_serial ||
      cert.token.label != route.token_label) {
    return fail(WorkerError::unit(WorkerErrorKind::TokenChanged));
  }
  return ok;
}

// sign-worker in the folder of the running executable (its canonical path).
Result<std::string, WorkerError> sign_worker_path();
// Test seam: makes sign_worker_path answer this path (none restores the
// real look-up), so tests can put a stand-in or a missing file in its place.
void override_sign_worker_path(std::optional<std::string> path);

// A prepared call: the program, its six arguments and the value of
// RAVLEK_EXPECT_TOKEN. The environment is the scrubbed parent environment
// plus that variable.
struct SignWorkerCommand {
  std::string program;
  std::vector<std::string> args;  // the six arguments, "--proto=2" first
  std::string expect_token;
};

// The six arguments of a sign call: "--proto=2", module, digest hex, ckaid
// hex, key-type word, slot id in decimal.
SignWorkerCommand sign_command(std::string program, const std::string& module_path,
                               std::span<const std::uint8_t> digest,
                               std::span<const std::uint8_t> ckaid, std::string_view key_word,
                               std::uint64_t slot_id, std::string expect_token);
// The six arguments of a PIN check: "--proto=2", module, "VERIFY_ONLY", "",
// "", slot id in decimal.
SignWorkerCommand verify_command(std::string program, const std::string& module_path,
                                 std::uint64_t slot_id, std::string expect_token);

// What an ended call gives back: the standard output after the handshake
// line, the standard error and the exit code as the system reports it.
struct SignWorkerOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::uint32_t exit_code = 0;  // a signal death as the runner reports it
};

// Longest PIN written to the child. A write of at most this many bytes to
// the fresh stdin pipe (64 KiB of buffer) can never block, so a child that
// never reads cannot hold the worker; longer PINs are refused as LoginFailed
// before any child starts.
inline constexpr std::size_t MAX_PIN_BYTES = 4096;

// The child process of a call: the command's program and arguments, the
// expected token in its environment (otherwise scrubbed), all three
// standard streams piped.
ChildCommand sign_worker_child(const SignWorkerCommand& command);

// Starts the child, waits up to 10 s for the protocol line, writes the PIN
// (its bytes, no line end, then end of file) only after it, and collects the
// child within 60 s; a child that fails the handshake is killed and
// collected within 5 s and never sees the PIN.
Result<SignWorkerOutput, WorkerError> run_sign_worker_handshake(const SignWorkerCommand& command,
                                                                const SecretPin& pin,
                                                                std::string_view mode_name);

// The first line of only base64 characters (after its line end and white
// space are removed), or none.
std::optional<std::string> find_base64_line(std::string_view stdout_text);

// The signature bytes of a base64 line (standard alphabet, padding
// required), or DerParse "decode sign-worker stdout: <decoder message>".
Result<std::vector<std::uint8_t>, WorkerError> decode_signature_output(std::string_view line);

// The result rules of an ended call: stderr summary (logged, never raw),
// exit code 0 and the signature line, and the exit-code table of each mode.
Result<std::vector<std::uint8_t>, WorkerError> sign_worker_result(const SignWorkerOutput& out);
Result<void, WorkerError> verify_worker_result(const SignWorkerOutput& out);

}  // namespace ravlek::core
