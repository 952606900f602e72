#pragma once
// The common machinery of every token child process: the program's own path
// for child-mode children, the command with its scrubbed environment, the
// run of a started child under a time-out with capped output, and the two
// readers of a failed child's standard error. Callers decide what the output
// means (certificate-list client, token-flags request, PC/SC check,
// sign-worker client).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravlek/core/worker/worker_error.hpp"
#include "ravlek/platform/spawn.hpp"
#include "ravlek/result.hpp"

namespace ravlek::core {

inline constexpr std::size_t CHILD_OUTPUT_LIMIT = 1048576;
// The runner polls a running child this often.
inline constexpr std::chrono::milliseconds CHILD_POLL_INTERVAL{50};
// How long the runner waits for a reader to reach end of file after the
// child ended or was killed. A descendant that still holds the pipes past
// this is killed with the child's process group and the readers are
// cancelled, so a join never waits without limit.
inline constexpr std::chrono::milliseconds READER_JOIN_GRACE{500};

using platform::StdioMode;

// A prepared command for a child program. The caller adds arguments,
// environment and standard streams; `translated` is always false here.
struct ChildCommand {
  std::string program;
  bool translated = false;
  std::vector<std::string> args;
  std::vector<platform::EnvOp> env;  // applied in order over the parent's environment
  StdioMode stdin_mode = StdioMode::Null;
  StdioMode stdout_mode = StdioMode::Pipe;
  StdioMode stderr_mode = StdioMode::Pipe;

  ChildCommand& arg(std::string a) { args.push_back(std::move(a)); return *this; }
  ChildCommand& set_env(std::string name, std::string value) {
    env.push_back({std::move(name), std::move(value)});
    return *this;
  }
  ChildCommand& remove_env(std::string name) {
    env.push_back({std::move(name), std::nullopt});
    return *this;
  }
  // The value the child will see for a name: the last op on it, else the
  // parent's value.
  std::optional<std::string> env_value_for_child(std::string_view name) const;
};

// A child that was started and is now owned by whoever holds this.
using StartedChild = platform::ChildProcess;

// Why a child could not be started: the errno and the system's text.
using SpawnFailure = platform::SpawnError;

// Starts the command (posix_spawn, own process group, no shell).
Result<StartedChild, SpawnFailure> start_child(const ChildCommand& command);

// The error a start failure becomes: ENOEXEC (an executable of the wrong
// kind for this machine) is ModuleArch(NoCommonArch), like the
// "Bad CPU type in executable" case; anything else DerParse with
// `prefix` followed by the system's text ("spawn list subprocess: ").
WorkerError spawn_failure_error(std::string_view prefix, const SpawnFailure& failure);

// How one child ended.
enum class SubprocessOutcomeKind : std::uint8_t { Exited, Timeout, WaitFailed, StdoutOverflow };

struct SubprocessOutcome {
  SubprocessOutcomeKind kind = SubprocessOutcomeKind::WaitFailed;
  std::string stdout_bytes;  // Exited, Timeout
  std::string stderr_bytes;  // Exited, Timeout
  // Exited: the exit status, or, for a child killed by a signal, the
  // negated signal number as a 32-bit pattern (SIGSEGV gives 0xfffffff5,
  // shown as -11), so that "non-zero" and "crash code" rules still hold.
  std::uint32_t exit_code = 0;
  std::optional<int> signal;  // Exited by a signal: its number

  bool is(SubprocessOutcomeKind k) const { return kind == k; }
  // The exit code as the signed 32-bit number every message shows.
  std::int32_t signed_code() const { return static_cast<std::int32_t>(exit_code); }
};

// "Some(5)" / "None" forms used in messages.
std::string some_or_none(std::optional<std::int64_t> v);

// The standard-output stream handed to the runner: the pipe, plus bytes a
// caller already read past what it consumed (none for the list child).
struct PipeReader {
  platform::UniqueFd fd;
  std::string pending;
};

// The full, canonical path of the running executable (/proc/self/exe).
// Errors: DerParse "current_exe unavailable for PKCS#11 child: {}" or
// "current_exe cannot be resolved for PKCS#11 child: {}".
Result<std::string, WorkerError> current_exe_for_child();

// DerParse "child program path must be absolute" for a relative path; the
// file is not looked at.
Result<ChildCommand, WorkerError> check_child_program(const std::string& program);
// check_child_program, then ModuleArch(RouteArchMismatch) when the command's
// translated flag differs from the route's list_arch.
Result<ChildCommand, WorkerError> check_route_arch(const std::string& program, std::uint8_t list_arch);

// Removes the trial and verify variables, the library-injection variables
// (LD_PRELOAD, LD_AUDIT, DYLD_*) from what the child will get. A variable set
// after this call still reaches the child.
void scrub_child_env(ChildCommand& command);
// Case-sensitive "DYLD_" prefix test.
bool has_dyld_prefix(std::string_view name);

// Takes the child's stdout pipe and runs wait_child_capture with it.
SubprocessOutcome run_child_with_timeout(StartedChild& child, std::uint64_t timeout_secs,
                                         std::string_view label);
// The runner proper: closes stdin, reads stdout (when given) and stderr on
// reader threads with the 1 MiB cap, polls every 50 ms until the child ends
// or the time-out passes (then kills its process group). The child is always
// reaped before this returns.
SubprocessOutcome wait_child_capture(StartedChild& child, std::optional<PipeReader> stdout_reader,
                                     std::uint64_t timeout_secs, std::string_view label);

// What one reader thread collected.
struct CappedRead {
  std::string bytes;
  bool overflowed = false;
};
// Body of a reader thread: reads to end of file (or until cancel fires) at
// most CHILD_OUTPUT_LIMIT bytes, draining the rest; starts with `pending`.
CappedRead pipe_reader_thread(platform::UniqueFd fd, std::string pending, int cancel_fd);

// One-line summary of a child's standard error:
// "diag=DYLIB_MISSING ckr=CKR_GENERAL_ERROR stderr_len=57". Never contains
// the words of the text itself.
std::string classify_child_failure(std::string_view stderr_text);
// The names of CKR_NAME_TABLE that occur in the text as whole words, in
// table order.
std::vector<std::string_view> find_ckr_name(std::string_view text);
// ModuleArch(NoCommonArch) when the text contains "Bad CPU type in executable".
std::optional<WorkerError> detect_bad_cpu_type(std::string_view stderr_text);

// Bytes as text, invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Reads the first line of a child's stdout one byte at a time: at most
// max_bytes, stopping before a line feed (which is consumed), at end of
// file or at a read error. Nothing after the line feed is read. Gives no
// value when the time-out passed first. (For the sign-worker handshake.)
std::optional<std::string> read_first_line(PipeReader& reader, std::size_t max_bytes,
                                           std::chrono::milliseconds timeout);

}  // namespace ravlek::core
