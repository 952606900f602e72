#pragma once
// Runs the program's own executable once as the certificate-list child for
// one PKCS#11 module, under a 12-second time-out, and turns what it printed
// and its exit code into a ListOutcome.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ravlek/core/pkcs11/certs.hpp"
#include "ravlek/core/worker/subprocess.hpp"
#include "ravlek/core/worker/worker_error.hpp"

namespace ravlek::core {

inline constexpr std::uint64_t LIST_CHILD_TIMEOUT_SECS = 12;
// list_arch when no child was started.
inline constexpr std::uint8_t LIST_ARCH_NO_CHILD = 2;

inline constexpr const char* LIST_FAILED_TOKEN_INFO_UNREADABLE = "list subprocess: token info unreadable";
inline constexpr const char* LIST_FAILED_ALL_SLOTS = "list subprocess: all token slots failed";

enum class ListOutcomeKind : std::uint8_t { Certs, NoToken, TimedOut, ListFailed, Failed };

struct ListOutcome {
  ListOutcomeKind kind = ListOutcomeKind::NoToken;
  std::vector<CertInfo> certs;  // Certs
  bool module_loaded = false;   // TimedOut
  std::string text;             // ListFailed
  WorkerError error;            // Failed
  // Failed: the signal that ended the child, when one did (Linux reports
  // it; the child-exit texts show it too).
  std::optional<std::int32_t> signal;

  bool is(ListOutcomeKind k) const { return kind == k; }

  static ListOutcome certs_of(std::vector<CertInfo> c) {
    ListOutcome o;
    o.kind = ListOutcomeKind::Certs;
    o.certs = std::move(c);
    return o;
  }
  static ListOutcome no_token() { return ListOutcome{}; }
  static ListOutcome timed_out(bool loaded) {
    ListOutcome o;
    o.kind = ListOutcomeKind::TimedOut;
    o.module_loaded = loaded;
    return o;
  }
  static ListOutcome list_failed(std::string t) {
    ListOutcome o;
    o.kind = ListOutcomeKind::ListFailed;
    o.text = std::move(t);
    return o;
  }
  static ListOutcome failed(WorkerError e, std::optional<std::int32_t> sig = std::nullopt) {
    ListOutcome o;
    o.kind = ListOutcomeKind::Failed;
    o.error = std::move(e);
    o.signal = sig;
    return o;
  }
};

// Structural debug form written into the worker's log lines: NoToken,
// TimedOut { module_loaded: true }, ListFailed("..."),
// Failed { error: DerParse("..."), signal: None }, Certs([...]).
std::string debug(const ListOutcome& o);

struct ListRun {
  ListOutcome outcome;
  std::uint8_t list_arch = LIST_ARCH_NO_CHILD;  // the command's translated flag, or 2
};

// One list child for the module; never fails otherwise. The trial token,
// when given, is set after the environment scrub so that it reaches the child.
ListRun spawn_list_subprocess(const std::string& module_path,
                              const std::optional<std::string>& trial_token);

// The rules that turn a finished child into an outcome.
ListOutcome parse_list_subprocess_output(const SubprocessOutcome& outcome, const std::string& module_path);

// The Failed error for a WaitFailed or StdoutOverflow outcome; none for the
// other kinds.
std::optional<WorkerError> list_subprocess_terminal_error(const SubprocessOutcome& outcome,
                                                          const std::string& module_path);

}  // namespace ravlek::core
