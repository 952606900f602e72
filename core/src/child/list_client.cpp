// The certificate-list client: one list child per module, its output read
// back into a ListOutcome.
#include "ravlek/core/child/cert_json.hpp"
#include "ravlek/core/child/list_client.hpp"

#include "ravlek/core/child/child_mode.hpp"
#include "ravlek/core/base/log.hpp"

namespace ravlek::core {

namespace {

constexpr std::string_view kTarget = "ravlek_qes_core::worker";

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string signal_text(const std::optional<int>& sig) {
  return sig ? some_or_none(*sig) : std::string("None");
}

}  // namespace

std::string debug(const ListOutcome& o) {
  switch (o.kind) {
    case ListOutcomeKind::Certs: {
      std::string s = "Certs([";
      for (std::size_t i = 0; i < o.certs.size(); ++i) {
        if (i) s += ", ";
        s += debug(o.certs[i]);
      }
      return s + "])";
    }
    case ListOutcomeKind::NoToken:
      return "NoToken";
    case ListOutcomeKind::TimedOut:
      return std::string("TimedOut { module_loaded: ") + (o.module_loaded ? "true" : "false") + " }";
    case ListOutcomeKind::ListFailed:
      return "ListFailed(" + debug_quoted(o.text) + ")";
    case ListOutcomeKind::Failed:
      return "Failed { error: " + debug(o.error) + ", signal: " +
             (o.signal ? some_or_none(*o.signal) : std::string("None")) + " }";
  }
  return "NoToken";
}

// Covers the two endings after which the captured output cannot be relied on as complete: the wait
// itself failed, or the child wrote past the limit. Any other ending gives nothing and the output
// is judged further.
std::optional<WorkerError> list_subprocess_terminal_error(const SubprocessOutcome& outcome,
                                                          const std::string& module_path) {
  if (outcome.is(SubprocessOutcomeKind::WaitFailed))
    return WorkerError::der_parse("list subprocess for " + debug_quoted(module_path) + " wait failed");
  if (outcome.is(SubprocessOutcomeKind::StdoutOverflow))
    return WorkerError::der_parse("list subprocess for " + debug_quoted(module_path) + " wrote more than " +
                                  std::to_string(CHILD_OUTPUT_LIMIT) + " bytes");
  return std::nullopt;
}

ListOutcome parse_list_subprocess_output(const SubprocessOutcome& outcome, const std::string& module_path) {
  if (auto terminal = list_subprocess_terminal_error(outcome, module_path)) return ListOutcome::failed(*terminal);
  // A timeout is final even if a complete block had already arrived; only the loaded marker is
  // taken from the output.
  if (outcome.is(SubprocessOutcomeKind::Timeout))
    return ListOutcome::timed_out(contains(outcome.stdout_bytes, MARKER_MODULE_LOADED));

  // Exited.
  const std::int32_t code = outcome.signed_code();
  const bool module_loaded = contains(outcome.stdout_bytes, MARKER_MODULE_LOADED);
  const std::string out = lossy_utf8(outcome.stdout_bytes);
  const std::string err = lossy_utf8(outcome.stderr_bytes);

  // The block: the last end marker, and the last begin marker before it.
  std::optional<Result<std::vector<CertInfo>, WorkerError>> block;
  const std::string_view begin_m = MARKER_LIST_JSON_BEGIN, end_m = MARKER_LIST_JSON_END;
  std::size_t end = out.rfind(end_m);
  // The size check keeps the subtraction below from wrapping around zero. The second argument of
  // rfind is the latest allowed start, so the begin marker found ends at or before the end marker:
  // with a 10-byte begin marker and end = 25, it may start at 15 at the latest. Searching
  // backwards also makes stray text before the block harmless to the result.
  if (end != std::string::npos && end >= begin_m.size()) {
    std::size_t begin = out.rfind(begin_m, end - begin_m.size());
    if (begin != std::string::npos) {
      // A view into out, not a copy, so out has to stay unchanged until the parse is done.
      std::string_view json(out.data() + begin + begin_m.size(), end - (begin + begin_m.size()));
      auto parsed = read_cert_list_json(json);
      if (parsed) {
        block.emplace(std::move(*parsed));
      } else {
        block.emplace(fail(WorkerError::der_parse("list subprocess stdout parse: " + display(parsed.error()))));
      }
    }
  }
  if (!block) {
    if (code != 0) {
      // Tried only when there is no block and the exit code is not zero: the stderr text may then
      // show that the program or module was built for another processor, which is reported as a
      // more exact error than the exit code.
      if (auto arch = detect_bad_cpu_type(err)) {
        block.emplace(fail(*arch));
      } else {
        block.emplace(fail(WorkerError::der_parse("child exited without a block")));  // replaced below
      }
    } else {
      block.emplace(fail(WorkerError::der_parse("list subprocess stdout missing markers (raw=" +
                                                std::to_string(outcome.stdout_bytes.size()) + " bytes)")));
    }
  }

  if (block->has_value()) {
    std::vector<CertInfo> list = std::move(block->value());
    // A parsed block outranks the exit code. The child writes it after the listing is finished, so
    // a crash while the module unloads does not make the list wrong; it is logged and the list is
    // used.
    if (code != 0) {
      log::warn(kTarget, "list subprocess for " + debug_quoted(module_path) +
                             " delivered a complete block, then exited with code " + some_or_none(code) +
                             " signal " + signal_text(outcome.signal) + " (teardown crash); list kept");
    }
    // The order of these tests matters. The no-token marker comes with an empty list and must be
    // seen before that list is returned as a result. The child may write both the unreadable and
    // the all-slots marker in one run, and then the unreadable one names the outcome. It counts
    // only for an empty list: certificates found on another token are still returned.
    if (contains(out, MARKER_NO_TOKEN)) return ListOutcome::no_token();
    if (list.empty() && contains(out, MARKER_TOKEN_INFO_UNREADABLE))
      return ListOutcome::list_failed(LIST_FAILED_TOKEN_INFO_UNREADABLE);
    if (contains(out, MARKER_ALL_SLOTS_FAILED)) return ListOutcome::list_failed(LIST_FAILED_ALL_SLOTS);
    return ListOutcome::certs_of(std::move(list));
  }

  WorkerError e = std::move(block->error());
  // Kept as it is whether or not the module had loaded, so the wrong-architecture kind is not
  // buried in a general message.
  if (e.is(WorkerErrorKind::ModuleArch)) return ListOutcome::failed(std::move(e), outcome.signal);
  // With a non-zero code the message is built from the exit code, signal and stderr, and replaces
  // whatever error the block held, a JSON parse error included. With code 0 the block's own error
  // is shown.
  if (code != 0) {
    std::string message = "list subprocess for " + debug_quoted(module_path) + " exited: code=" +
                          some_or_none(code) + " signal=" + signal_text(outcome.signal) + ": " +
                          classify_child_failure(err);
    // The loaded marker chooses the kind of outcome: ListFailed for a module that loaded and then
    // could not be listed, Failed for a child that never got that far. Only Failed carries the
    // signal.
    if (module_loaded) return ListOutcome::list_failed(std::move(message));
    return ListOutcome::failed(WorkerError::der_parse(std::move(message)), outcome.signal);
  }
  if (module_loaded) return ListOutcome::list_failed(display(e));
  return ListOutcome::failed(std::move(e));
}

// Starts one child for the module, waits for it within the time limit and hands its output to
// parse_list_subprocess_output. Each return before the child runs carries LIST_ARCH_NO_CHILD, so
// the architecture value is 0 or 1 only when a child was really started.
ListRun spawn_list_subprocess(const std::string& module_path, const std::optional<std::string>& trial_token) {
  auto program = current_exe_for_child();
  if (!program) return ListRun{ListOutcome::failed(program.error()), LIST_ARCH_NO_CHILD};
  auto command = check_child_program(*program);
  if (!command) return ListRun{ListOutcome::failed(command.error()), LIST_ARCH_NO_CHILD};
  // 1 for a child that runs translated, 0 for one that does not. It is returned beside the
  // outcome, even when the listing fails or times out.
  const std::uint8_t list_arch = command->translated ? 1 : 0;

  // The module variable selects the list role. The token-flags variables are taken out so that
  // values inherited from this process do not reach a child meant for listing.
  command->set_env("RAVLEK_LIST_CERTS_MODULE", module_path)
      .remove_env("RAVLEK_TOKEN_FLAGS_MODULE")
      .remove_env("RAVLEK_TOKEN_FLAGS_SLOT");
  // With no input attached, the child cannot wait on or consume the parent's standard input. Both
  // outputs are piped because the parser needs stdout for the markers and stderr for the failure
  // text.
  command->stdin_mode = StdioMode::Null;
  command->stdout_mode = StdioMode::Pipe;
  command->stderr_mode = StdioMode::Pipe;
  scrub_child_env(*command);
  // After the scrub, which would otherwise remove it.
  if (trial_token) command->set_env("RAVLEK_MODULE_TRIAL_TOKEN", *trial_token);

  auto child = start_child(*command);
  if (!child)
    return ListRun{ListOutcome::failed(spawn_failure_error("spawn list subprocess: ", child.error())),
                   LIST_ARCH_NO_CHILD};

  const std::string label = debug_quoted(module_path) + " (list)";
  SubprocessOutcome outcome = run_child_with_timeout(*child, LIST_CHILD_TIMEOUT_SECS, label);
  // The level is asked first so that the output is not searched and the message not built when
  // warnings are off.
  if (outcome.is(SubprocessOutcomeKind::Timeout) && log::enabled(log::Level::Warn, kTarget)) {
    log::warn(kTarget, "list subprocess for " + debug_quoted(module_path) + " timed out after " +
                           std::to_string(LIST_CHILD_TIMEOUT_SECS) + "s (module_loaded_sentinel=" +
                           (contains(outcome.stdout_bytes, MARKER_MODULE_LOADED) ? "true" : "false") + ")");
  }
  return ListRun{parse_list_subprocess_output(outcome, module_path), list_arch};
}

}  // namespace ravlek::core
