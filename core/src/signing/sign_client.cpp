/*
 * Runs the sign-worker program as a child process and translates what it returns. A command is
 * built by sign_command or verify_command, run_sign_worker_handshake starts it, and the PIN goes
 * to the child's stdin only after the child has printed the expected protocol line. The captured
 * output then goes to sign_worker_result or verify_worker_result, which map the exit code to an
 * error or extract the signature. The PIN is never part of the arguments or the environment set
 * here.
 */
#include "ravlek/core/signing/sign_client.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "ravlek/core/base/encoding.hpp"
#include "ravlek/core/base/log.hpp"
#include "ravlek/core/base/text.hpp"
#include "ravlek/core/worker/subprocess.hpp"
#include "ravlek/platform/process_info.hpp"
#include "ravlek/platform/spawn.hpp"

namespace ravlek::core {
namespace {

constexpr std::string_view TARGET = "ravlek_qes_core::worker";

// Guards g_path_override, which one thread may set while another looks up the path.
std::mutex g_path_mu;
std::optional<std::string> g_path_override;

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// Only the classified form of the child's stderr goes into logs and errors, not the raw bytes.
std::string stderr_summary(const SignWorkerOutput& out) {
  return classify_child_failure(lossy_utf8(out.stderr_bytes));
}

void log_stderr(SignMode mode, const SignWorkerOutput& out) {
  if (out.stderr_bytes.empty()) return;
  log::warn(TARGET, std::string(sign_mode_name(mode)) + " stderr: " + stderr_summary(out));
}

// The exit-code table of a call that did not end with 0.
WorkerError failed_exit(SignMode mode, const SignWorkerOutput& out) {
  std::string text = lossy_utf8(out.stderr_bytes);
  // Checked before the exit code, because a program built for another CPU type cannot report one
  // of the codes below.
  if (auto arch = detect_bad_cpu_type(text)) return *arch;
  const std::string name(sign_mode_name(mode));
  const std::string summary = classify_child_failure(text);
  const auto code = static_cast<std::int32_t>(out.exit_code);
  switch (code) {
    case SIGN_EXIT_LOGIN:
      return WorkerError::unit(WorkerErrorKind::LoginFailed);
    case SIGN_EXIT_PKCS11:
      return WorkerError::der_parse(name + " PKCS#11 protocol error: " + summary);
    case SIGN_EXIT_MODULE:
      return WorkerError::der_parse(name + " dlopen failed: " + summary);
    case SIGN_EXIT_TOKEN_CHANGED:
      return WorkerError::unit(WorkerErrorKind::TokenChanged);
    default:
      break;
  }
  // These three codes have a meaning in a signing call only. In verify mode the same numbers fall
  // through to the general text with the code in it.
  if (mode == SignMode::Sign) {
    switch (code) {
      case SIGN_EXIT_KEY_RESOLUTION:
        return WorkerError::with_text(WorkerErrorKind::KeyResolutionFailed, summary);
      case SIGN_EXIT_KEY_TYPE:
        return WorkerError::with_text(WorkerErrorKind::UnsupportedKeyType, summary);
      case SIGN_EXIT_DIGEST_LENGTH:
        return WorkerError::with_text(WorkerErrorKind::DigestLengthMismatch, summary);
      default:
        break;
    }
  }
  return WorkerError::der_parse(name + " exited with code " + std::to_string(code) + ": " + summary);
}

// Arguments are positional: protocol word, module, three values that depend on the mode, then the
// slot in decimal. The order must match what the child reads.
std::vector<std::string> six_args(const std::string& module, std::string third, std::string fourth,
                                  std::string fifth, std::uint64_t slot_id) {
  return {std::string(SIGN_PROTO_ARG), module, std::move(third), std::move(fourth), std::move(fifth),
          std::to_string(slot_id)};
}

}  // namespace

std::string_view sign_mode_name(SignMode mode) {
  return mode == SignMode::Sign ? "sign-worker" : "verify-worker";
}

void override_sign_worker_path(std::optional<std::string> path) {
  std::lock_guard<std::mutex> lk(g_path_mu);
  g_path_override = std::move(path);
}

// An override wins; otherwise the program is expected beside the running executable. Whether the
// file exists is left to the caller to check.
Result<std::string, WorkerError> sign_worker_path() {
  {
    std::lock_guard<std::mutex> lk(g_path_mu);
    if (g_path_override) return *g_path_override;
  }
  std::string exe;
  if (const int err = platform::current_exe_path(exe); err != 0) {
    return fail(WorkerError::der_parse("current_exe unavailable for sign-worker: " + platform::os_error_text(err)));
  }
  std::error_code ec;
  // Links are resolved first, so starting the application through a symlink still leads to the
  // directory of the real binary.
  std::filesystem::path canonical = std::filesystem::canonical(exe, ec);
  if (ec) {
    return fail(WorkerError::der_parse("current_exe cannot be resolved for sign-worker: " + ec.message()));
  }
  // The parent of a root path is that path itself, hence the second test.
  if (!canonical.has_parent_path() || canonical.parent_path() == canonical) {
    return fail(WorkerError::der_parse("current_exe has no parent directory for sign-worker"));
  }
  return (canonical.parent_path() / "sign-worker").string();
}

SignWorkerCommand sign_command(std::string program, const std::string& module_path,
                               std::span<const std::uint8_t> digest,
                               std::span<const std::uint8_t> ckaid, std::string_view key_word,
                               std::uint64_t slot_id, std::string expect_token) {
  // Digest and key id travel as hex, so arbitrary bytes, zeros included, survive as command-line
  // arguments.
  return SignWorkerCommand{std::move(program),
                           six_args(module_path, hex_encode(digest), hex_encode(ckaid),
                                    std::string(key_word), slot_id),
                           std::move(expect_token)};
}

SignWorkerCommand verify_command(std::string program, const std::string& module_path,
                                 std::uint64_t slot_id, std::string expect_token) {
  // The verify word takes the place of the digest, and two empty strings fill the key fields so
  // that the slot stays in sixth position.
  return SignWorkerCommand{std::move(program),
                           six_args(module_path, std::string(VERIFY_ONLY_ARG), "", "", slot_id),
                           std::move(expect_token)};
}

ChildCommand sign_worker_child(const SignWorkerCommand& command) {
  ChildCommand cmd;
  cmd.program = command.program;
  cmd.args = command.args;
  cmd.set_env("RAVLEK_EXPECT_TOKEN", command.expect_token);
  scrub_child_env(cmd);
  cmd.stdin_mode = StdioMode::Pipe;
  cmd.stdout_mode = StdioMode::Pipe;
  cmd.stderr_mode = StdioMode::Pipe;
  return cmd;
}

// Returns an output for any exit code of a child that confirmed the protocol; judging that code is
// up to the result functions. Errors from here mean that the exchange itself did not complete.
Result<SignWorkerOutput, WorkerError> run_sign_worker_handshake(const SignWorkerCommand& command,
                                                                const SecretPin& pin,
                                                                std::string_view mode_name) {
  const std::string name(mode_name);
  // An oversized PIN is refused as a failed login before any child is started, so no attempt
  // reaches the token.
  if (pin.size() > MAX_PIN_BYTES) return fail(WorkerError::unit(WorkerErrorKind::LoginFailed));
  // A child that dies before reading must cost an EPIPE, not this process.
  platform::ignore_sigpipe();

  auto started = start_child(sign_worker_child(command));
  if (!started) {
    log::error(TARGET, name + " spawn failed: " + started.error().message);
    return fail(spawn_failure_error("spawn " + name + ": ", started.error()));
  }
  StartedChild& child = *started;
  if (!child.stdout_pipe()) return fail(WorkerError::der_parse(name + " stdout missing"));

  PipeReader reader{std::move(child.stdout_pipe()), {}};
  std::optional<std::string> line = read_first_line(
      reader, SIGN_HANDSHAKE_LINE_CAP,
      std::chrono::duration_cast<std::chrono::milliseconds>(SIGN_HANDSHAKE_TIMEOUT));
  // No line within the time-out and a wrong line are handled alike. Trimming makes a trailing
  // carriage return harmless.
  bool confirmed = line && trim(lossy_utf8(*line)) == SIGN_PROTO_LINE;

  if (confirmed) {
    // Write errors are ignored: a child that did not read fails, and its
    // exit code tells why.
    (void)platform::write_all(child.stdin_pipe().get(), pin.bytes());
    // The reader moves on to the wait, so the rest of stdout is collected by the object that read
    // the first line.
    SubprocessOutcome outcome = wait_child_capture(child, std::move(reader), SIGN_RUN_TIMEOUT_SECS, name);
    if (!outcome.is(SubprocessOutcomeKind::Exited)) {
      return fail(WorkerError::der_parse(name + " timed out after " + std::to_string(SIGN_RUN_TIMEOUT_SECS) +
                                         "s — killed (kart yanıt vermiyor)"));
    }
    return SignWorkerOutput{std::move(outcome.stdout_bytes), std::move(outcome.stderr_bytes),
                            outcome.exit_code};
  }

  // The PIN has not been written on this path. Stdout is closed and the child's group killed
  // first, so the wait that follows is only a short one to collect stderr.
  reader.fd.reset();
  child.kill_group();
  SubprocessOutcome outcome = wait_child_capture(child, std::nullopt, SIGN_COLLECT_TIMEOUT_SECS, name);
  // A wrong CPU type explains a missing protocol line better than a mismatch does, so it takes
  // precedence.
  if (outcome.is(SubprocessOutcomeKind::Exited)) {
    if (auto arch = detect_bad_cpu_type(lossy_utf8(outcome.stderr_bytes))) return fail(*arch);
  }
  log::error(TARGET, name + " did not confirm the call protocol; PIN was not written");
  return fail(WorkerError::unit(WorkerErrorKind::WorkerProtocolMismatch));
}

// Returns the first non-blank line made up of base64 characters only, which skips messages a
// module prints to stdout. In "card ready: 1" the blank and the colon rule the line out; a
// following "TUJD" is returned. A one-word message of plain letters would also pass, since only
// the alphabet is tested.
std::optional<std::string> find_base64_line(std::string_view stdout_text) {
  while (!stdout_text.empty()) {
    std::size_t nl = stdout_text.find('\n');
    std::string_view raw = stdout_text.substr(0, nl);
    // After the last line the rest becomes empty, which ends the loop; substr(nl + 1) on npos
    // would start again at 0.
    stdout_text = nl == std::string_view::npos ? std::string_view{} : stdout_text.substr(nl + 1);
    std::string_view line = trim(raw);
    if (line.empty()) continue;
    bool all = true;
    for (char c : line) {
      if (!is_base64_char(c)) {
        all = false;
        break;
      }
    }
    if (all) return std::string(line);
  }
  return std::nullopt;
}

// Rejects lines that have the right alphabet but are not valid base64, such as "=A=".
Result<std::vector<std::uint8_t>, WorkerError> decode_signature_output(std::string_view line) {
  auto bytes = base64_decode(line);
  if (!bytes) return fail(WorkerError::der_parse("decode sign-worker stdout: " + display(bytes.error())));
  return std::move(*bytes);
}

// Stderr is logged even after exit code 0, so warnings of a successful call are kept. The exit
// code is judged before stdout is looked at.
Result<std::vector<std::uint8_t>, WorkerError> sign_worker_result(const SignWorkerOutput& out) {
  log_stderr(SignMode::Sign, out);
  if (out.exit_code != 0) return fail(failed_exit(SignMode::Sign, out));
  std::string text = lossy_utf8(out.stdout_bytes);
  auto line = find_base64_line(text);
  if (!line) {
    log::error(TARGET, "sign-worker exit 0 but no base64 line found in stdout. Raw stdout: " +
                           debug_quoted(text));
    return fail(WorkerError::der_parse("sign-worker stdout had no base64 line"));
  }
  return decode_signature_output(*line);
}

// Success rests on the exit code alone; stdout is not examined.
Result<void, WorkerError> verify_worker_result(const SignWorkerOutput& out) {
  log_stderr(SignMode::Verify, out);
  if (out.exit_code != 0) return fail(failed_exit(SignMode::Verify, out));
  return ok;
}

}  // namespace ravlek::core
