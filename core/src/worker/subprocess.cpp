// The child runner: own executable, command checks, environment scrub, the
// capped readers and the polling wait with time-out and group kill.
#include "ravlek/core/worker/subprocess.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

#include "ravlek/core/base/log.hpp"
#include "ravlek/core/base/utf8.hpp"

namespace ravlek::core {

namespace {

constexpr std::string_view kTarget = "ravlek_qes_core::worker";

// Variables a child never gets from us: our own trial and verify switches
// and the dynamic loader's injection hooks (LD_AUDIT too: it loads code into
// every process just like LD_PRELOAD).
constexpr std::array<std::string_view, 6> kScrubbed{
    "RAVLEK_MODULE_TRIAL_TOKEN", "RAVLEK_VERIFY_CHILD", "LD_PRELOAD",
    "DYLD_INSERT_LIBRARIES",     "DYLD_LIBRARY_PATH",   "LD_AUDIT",
};

// The names find_ckr_name looks for; its results come out in this order. The array size must equal
// the number of entries: a size too large still compiles and leaves empty names, which the search
// would find at the start of a text.
constexpr std::array<std::string_view, 44> CKR_NAME_TABLE{
    "CKR_ARGUMENTS_BAD",
    "CKR_ATTRIBUTE_SENSITIVE",
    "CKR_ATTRIBUTE_TYPE_INVALID",
    "CKR_ATTRIBUTE_VALUE_INVALID",
    "CKR_BUFFER_TOO_SMALL",
    "CKR_CANT_LOCK",
    "CKR_CRYPTOKI_ALREADY_INITIALIZED",
    "CKR_CRYPTOKI_NOT_INITIALIZED",
    "CKR_DATA_INVALID",
    "CKR_DATA_LEN_RANGE",
    "CKR_DEVICE_ERROR",
    "CKR_DEVICE_MEMORY",
    "CKR_DEVICE_REMOVED",
    "CKR_FUNCTION_FAILED",
    "CKR_FUNCTION_NOT_SUPPORTED",
    "CKR_GENERAL_ERROR",
    "CKR_HOST_MEMORY",
    "CKR_KEY_FUNCTION_NOT_PERMITTED",
    "CKR_KEY_HANDLE_INVALID",
    "CKR_KEY_TYPE_INCONSISTENT",
    "CKR_MECHANISM_INVALID",
    "CKR_MECHANISM_PARAM_INVALID",
    "CKR_NEED_TO_CREATE_THREADS",
    "CKR_OBJECT_HANDLE_INVALID",
    "CKR_OPERATION_ACTIVE",
    "CKR_OPERATION_NOT_INITIALIZED",
    "CKR_PIN_EXPIRED",
    "CKR_PIN_INCORRECT",
    "CKR_PIN_INVALID",
    "CKR_PIN_LEN_RANGE",
    "CKR_PIN_LOCKED",
    "CKR_SESSION_CLOSED",
    "CKR_SESSION_COUNT",
    "CKR_SESSION_EXISTS",
    "CKR_SESSION_HANDLE_INVALID",
    "CKR_SESSION_READ_ONLY",
    "CKR_SLOT_ID_INVALID",
    "CKR_TOKEN_NOT_PRESENT",
    "CKR_TOKEN_NOT_RECOGNIZED",
    "CKR_TOKEN_WRITE_PROTECTED",
    "CKR_USER_ALREADY_LOGGED_IN",
    "CKR_USER_NOT_LOGGED_IN",
    "CKR_USER_PIN_NOT_INITIALIZED",
    "CKR_USER_TYPE_INVALID",
};

// One diagnosis: the code to report and the phrases that each suffice for it.
struct DiagRow {
  std::string_view code;
  std::array<std::string_view, 2> phrases;
};

// Row order matters, as classify_child_failure stops at the first row that hits: a text with both
// "library not loaded" and "code signature" yields DYLIB_MISSING. Phrases must be lower-case,
// because they are searched in lowered text.
constexpr std::array<DiagRow, 4> kDiagTable{{
    {"LIBCRYPTO_UNSAFE_LOAD", {"loading libcrypto in an unsafe way", "unversioned libcrypto"}},
    {"DYLIB_MISSING", {"library not loaded", "image not found"}},
    {"DYLIB_SIGNATURE_REJECTED", {"code signature", "not valid for use in process"}},
    {"DYLIB_WRONG_ARCH", {"incompatible architecture", "wrong architecture"}},
}};

// Lower-case letters are left out on purpose of the match: they count as a boundary, so in
// "CKR_PIN_LOCKEDfoo" the name is still found.
bool is_word_char(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Lower-case for the phrase search. Every phrase is ASCII, and the only
// non-ASCII character whose lower case is ASCII is the Kelvin sign (to "k");
// U+0130 lowers to "i" plus a combining dot, which no phrase can match.
std::string lower_for_search(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The three UTF-8 bytes of the Kelvin sign shrink to one, so offsets in the result need not
    // fit the input. The result serves only to tell whether a phrase occurs.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x84 &&
        static_cast<unsigned char>(text[i + 2]) == 0xAA) {
      out.push_back('k');
      i += 2;
      continue;
    }
    out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c));
  }
  return out;
}

// A reader thread with a bounded join: the result arrives through a future,
// and the cancel event ends the thread at once when a pipe never closes.
class Reader {
 public:
  // The future is taken before the promise moves into the thread. The descriptor moves in as well
  // and closes with the thread's work, while cancel_fd is only a borrowed number: its event must
  // outlive this object.
  Reader(platform::UniqueFd fd, std::string pending, int cancel_fd) {
    std::promise<CappedRead> p;
    fut_ = p.get_future();
    try {
      thread_ = std::thread([fd = std::move(fd), pending = std::move(pending), cancel_fd,
                             p = std::move(p)]() mutable {
        p.set_value(pipe_reader_thread(std::move(fd), std::move(pending), cancel_fd));
      });
    } catch (const std::system_error&) {
      // No thread: the stream stays unread (its end closes with the lambda),
      // and the outcome carries empty bytes for it.
      started_ = false;
    }
  }
  // This join has no limit of its own. It does nothing after join(); on any other path the pipe
  // must have ended or the cancel event must have fired.
  ~Reader() {
    if (thread_.joinable()) thread_.join();
  }
  // A reader that never started counts as ready, so no grace period is spent on it.
  bool ready_within(std::chrono::milliseconds d) {
    return !started_ || fut_.wait_for(d) == std::future_status::ready;
  }
  // Call it once: the thread can be joined, and the future read, a single time. It blocks until
  // the reader returns, so join_readers first makes sure that it will.
  CappedRead join() {
    if (!started_) return {};
    thread_.join();
    return fut_.get();
  }

 private:
  std::thread thread_;
  std::future<CappedRead> fut_;
  bool started_ = true;
};

// Joins both readers, never without limit: after the grace period a
// descendant that still holds the pipes is killed with the child's group;
// after a second one the readers are cancelled and keep what they read.
std::pair<CappedRead, CappedRead> join_readers(std::optional<Reader>& out, std::optional<Reader>& err,
                                               StartedChild& child, platform::CancelEvent& cancel) {
  // Both readers are asked even if the first is late, one after the other, so a call can take up
  // to twice d.
  auto all_ready = [&](std::chrono::milliseconds d) {
    bool a = !out || out->ready_within(d);
    bool b = !err || err->ready_within(d);
    return a && b;
  };
  if (!all_ready(READER_JOIN_GRACE)) {
    child.kill_group();
    if (!all_ready(READER_JOIN_GRACE)) cancel.fire();
  }
  // By now each reader has either delivered its result or been cancelled, so these joins end soon.
  CappedRead o = out ? out->join() : CappedRead{};
  CappedRead e = err ? err->join() : CappedRead{};
  return {std::move(o), std::move(e)};
}

std::string secs_text(std::uint64_t s) { return std::to_string(s) + "s"; }

}  // namespace

// The command's own entries win over this process's environment, and of several entries with the
// same name the last one counts, hence the search from the back.
std::optional<std::string> ChildCommand::env_value_for_child(std::string_view name) const {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->name == name) return it->value;
  }
  // getenv needs a terminated string, which a view does not promise, so the name is copied first.
  if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
  return std::nullopt;
}

std::string some_or_none(std::optional<std::int64_t> v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

// Valid text comes back byte for byte; only invalid text takes the way through decoding and
// encoding again.
std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return encode_utf8(decode_utf8_lossy(bytes));
}

// The link is read first and then resolved, and canonical() fails if the file no longer exists.
// After the running executable has been deleted, Linux reports a path ending in " (deleted)", so
// the caller normally gets the second error and not a path that cannot be started.
Result<std::string, WorkerError> current_exe_for_child() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(WorkerError::der_parse("current_exe unavailable for PKCS#11 child: " + ec.message()));
  auto c = std::filesystem::canonical(p, ec);
  if (ec) return fail(WorkerError::der_parse("current_exe cannot be resolved for PKCS#11 child: " + ec.message()));
  return c.string();
}

// Only the form of the path is checked, not whether the file exists; a missing program shows up in
// start_child.
Result<ChildCommand, WorkerError> check_child_program(const std::string& program) {
  if (program.empty() || program.front() != '/')
    return fail(WorkerError::der_parse("child program path must be absolute"));
  ChildCommand c;
  c.program = program;
  c.translated = false;
  return c;
}

// The command's flag is turned into 0 or 1 and compared with list_arch. As check_child_program
// sets translated to false, 0 passes and any other value gives RouteArchMismatch.
Result<ChildCommand, WorkerError> check_route_arch(const std::string& program, std::uint8_t list_arch) {
  auto c = check_child_program(program);
  if (!c) return c;
  if (static_cast<std::uint8_t>(c->translated ? 1 : 0) != list_arch)
    return fail(WorkerError::module_arch(ModuleArchError::RouteArchMismatch));
  return c;
}

// substr cuts a shorter name without throwing, so a name such as "DY" simply does not match.
bool has_dyld_prefix(std::string_view name) { return name.substr(0, 5) == "DYLD_"; }

// Call this before start_child, which copies the command's environment into the request. Besides
// the fixed names, each DYLD_ variable found in this process's own environment is removed.
void scrub_child_env(ChildCommand& command) {
  for (auto n : kScrubbed) command.remove_env(std::string(n));
  for (const auto& name : platform::environment_names()) {
    if (has_dyld_prefix(name)) command.remove_env(name);
  }
}

Result<StartedChild, SpawnFailure> start_child(const ChildCommand& command) {
  platform::SpawnRequest req;
  req.program = command.program;
  req.args = command.args;
  req.env = command.env;
  req.stdin_mode = command.stdin_mode;
  req.stdout_mode = command.stdout_mode;
  req.stderr_mode = command.stderr_mode;
  auto r = platform::spawn_process(req);
  if (!r.child) return fail(std::move(r.error));
  return std::move(*r.child);
}

// ENOEXEC means that the system cannot run this file format, so it becomes an architecture error,
// without prefix or message. Other codes keep both as text.
WorkerError spawn_failure_error(std::string_view prefix, const SpawnFailure& failure) {
  if (failure.os_code == ENOEXEC) return WorkerError::module_arch(ModuleArchError::NoCommonArch);
  return WorkerError::der_parse(std::string(prefix) + failure.message);
}

// Reads until end of file, an error or cancellation, and keeps at most CHILD_OUTPUT_LIMIT bytes.
// Bytes already taken from the pipe come first and count towards that limit.
CappedRead pipe_reader_thread(platform::UniqueFd fd, std::string pending, int cancel_fd) {
  CappedRead r;
  r.bytes = std::move(pending);
  if (r.bytes.size() > CHILD_OUTPUT_LIMIT) {
    r.bytes.resize(CHILD_OUTPUT_LIMIT);
    r.overflowed = true;
  }
  std::array<std::uint8_t, 8192> buf{};
  while (fd) {
    // The wait itself has no time-out, so a pipe held open by some other process can only be left
    // through cancel_fd.
    int w = platform::wait_readable(fd.get(), cancel_fd, std::chrono::milliseconds(-1));
    if (w != 1) break;  // cancelled or poll error: keep what was read
    long n = platform::read_some(fd.get(), buf);
    if (n <= 0) break;  // end of file, or an error that ends the reading
    if (r.overflowed) continue;  // drain, so the child never blocks on a full pipe
    // This cannot wrap below zero, since the stored bytes never exceed the limit. With 100 bytes
    // of room and 300 read, 100 are kept and the overflow is set; a read that fits exactly is no
    // overflow, but the next byte after it is.
    std::size_t room = CHILD_OUTPUT_LIMIT - r.bytes.size();
    auto got = static_cast<std::size_t>(n);
    if (got > room) {
      r.bytes.append(reinterpret_cast<const char*>(buf.data()), room);
      r.overflowed = true;
    } else {
      r.bytes.append(reinterpret_cast<const char*>(buf.data()), got);
    }
  }
  return r;
}

// For callers that have read nothing from stdout yet: the pipe is handed over with no pending
// bytes. One that used read_first_line passes its PipeReader to wait_child_capture instead.
SubprocessOutcome run_child_with_timeout(StartedChild& child, std::uint64_t timeout_secs, std::string_view label) {
  std::optional<PipeReader> out;
  if (child.stdout_pipe()) out = PipeReader{std::move(child.stdout_pipe()), {}};
  return wait_child_capture(child, std::move(out), timeout_secs, label);
}

// Starts a reader per pipe, polls the child until it ends or the deadline passes, then collects
// the output. The readers run during the wait because a child blocked on a full pipe would never
// exit. The time-out counts from this call, not from the child's start.
SubprocessOutcome wait_child_capture(StartedChild& child, std::optional<PipeReader> stdout_reader,
                                     std::uint64_t timeout_secs, std::string_view label) {
  // A child that waits for input sees end of file.
  child.stdin_pipe().reset();

  // Declared before the readers so that it is destroyed after them: their threads wait on its
  // descriptor.
  platform::CancelEvent cancel;
  std::optional<Reader> out_reader, err_reader;
  if (stdout_reader) out_reader.emplace(std::move(stdout_reader->fd), std::move(stdout_reader->pending), cancel.fd());
  if (child.stderr_pipe()) err_reader.emplace(std::move(child.stderr_pipe()), std::string(), cancel.fd());

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs);
  for (;;) {
    // The state is asked before the deadline is checked, so a child that ended in time is not
    // reported as a time-out because this loop woke late.
    platform::WaitStatus st = child.try_wait();
    using K = platform::WaitStatus::Kind;
    if (st.kind == K::Running) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      // At most one poll interval, or until the deadline; an ended child
      // wakes the loop at once.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The remaining time is cut to whole milliseconds, so 0.4 ms left becomes 0; the lower bound
      // of 1 ms keeps the loop from spinning.
      child.sleep_unless_ended(std::min(CHILD_POLL_INTERVAL, std::max(left, std::chrono::milliseconds(1))));
      continue;
    }
    if (st.kind == K::Failed) {
      log::warn(kTarget, "subprocess " + std::string(label) + " wait failed: " + platform::os_error_text(st.code));
      // Kill first, then reap, then join: the wait could block on a live child, and the readers on
      // pipes its group still holds. The output is dropped in this case.
      child.kill_group();
      (void)child.wait();
      (void)join_readers(out_reader, err_reader, child, cancel);
      return SubprocessOutcome{SubprocessOutcomeKind::WaitFailed, {}, {}, 0, std::nullopt};
    }
    // The child has ended, but a descendant may still hold its pipes, which is why the join needs
    // its grace periods.
    auto [o, e] = join_readers(out_reader, err_reader, child, cancel);
    // Only stdout is judged, as a cut result would be useless to parse. Too much stderr is no
    // failure: its first bytes are kept for the diagnosis.
    if (o.overflowed) {
      log::warn(kTarget, "subprocess " + std::string(label) + " wrote more than " +
                             std::to_string(CHILD_OUTPUT_LIMIT) + " bytes to stdout, discarding");
      return SubprocessOutcome{SubprocessOutcomeKind::StdoutOverflow, {}, {}, 0, std::nullopt};
    }
    SubprocessOutcome r{SubprocessOutcomeKind::Exited, std::move(o.bytes), std::move(e.bytes), 0, std::nullopt};
    if (st.kind == K::Exited) {
      r.exit_code = static_cast<std::uint32_t>(st.code);
    } else {
      // No exit code after a signal: report it like a crash code (negative
      // when shown signed) and keep the signal itself.
      r.exit_code = static_cast<std::uint32_t>(-static_cast<std::int64_t>(st.code));
      r.signal = st.code;
    }
    return r;
  }

  log::warn(kTarget, "subprocess " + std::string(label) + " exceeded " + secs_text(timeout_secs) +
                         " without exiting \xE2\x80\x94 killing it (likely blocked in a native PKCS#11 call, "
                         "e.g. no reader present or the token was removed mid-call)");
  // The group is killed before the wait, which would otherwise last as long as the blocked call.
  // What the child wrote up to then is still returned, with exit code 0 that says nothing; callers
  // must look at the kind.
  child.kill_group();
  (void)child.wait();
  auto [o, e] = join_readers(out_reader, err_reader, child, cancel);
  return SubprocessOutcome{SubprocessOutcomeKind::Timeout, std::move(o.bytes), std::move(e.bytes), 0, std::nullopt};
}

// Gives each name at most once, in table order rather than text order. The views point into the
// table, so they stay valid after the text is gone.
std::vector<std::string_view> find_ckr_name(std::string_view text) {
  std::vector<std::string_view> found;
  for (auto name : CKR_NAME_TABLE) {
    std::size_t pos = text.find(name);
    while (pos != std::string_view::npos) {
      // Both neighbours must be no word characters, so "CKR_PIN_LOCKED_X" does not count as
      // CKR_PIN_LOCKED. After such a miss the search goes on one byte further, as a whole match
      // may still follow.
      bool before_ok = pos == 0 || !is_word_char(static_cast<unsigned char>(text[pos - 1]));
      std::size_t end = pos + name.size();
      bool after_ok = end >= text.size() || !is_word_char(static_cast<unsigned char>(text[end]));
      if (before_ok && after_ok) {
        found.push_back(name);
        break;
      }
      pos = text.find(name, pos + 1);
    }
  }
  return found;
}

// Sums up stderr without quoting it: "Image not found: CKR_HOST_MEMORY" becomes
// "diag=DYLIB_MISSING ckr=CKR_HOST_MEMORY stderr_len=32".
std::string classify_child_failure(std::string_view stderr_text) {
  std::string lower = lower_for_search(stderr_text);
  std::string_view diag = "none";
  for (const auto& row : kDiagTable) {
    bool hit = false;
    for (auto ph : row.phrases) hit = hit || lower.find(ph) != std::string::npos;
    if (hit) {
      diag = row.code;
      break;
    }
  }
  std::string out = "diag=" + std::string(diag);
  // The original text is searched here, since the names are upper-case and the lowered copy would
  // never match.
  auto names = find_ckr_name(stderr_text);
  if (!names.empty()) {
    out += " ckr=";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ",";
      out += names[i];
    }
  }
  out += " stderr_len=" + std::to_string(stderr_text.size());
  return out;
}

// The match is case-sensitive, and no match means only that this text did not occur, not that the
// start succeeded.
std::optional<WorkerError> detect_bad_cpu_type(std::string_view stderr_text) {
  if (stderr_text.find("Bad CPU type in executable") != std::string_view::npos)
    return WorkerError::module_arch(ModuleArchError::NoCommonArch);
  return std::nullopt;
}

// Returns the line without its newline. A time-out gives nullopt, and the bytes read so far are
// lost. End of file or a read error gives what has arrived, perhaps an empty string, which looks
// the same as an empty line. At max_bytes the line is cut and the rest stays unread.
std::optional<std::string> read_first_line(PipeReader& reader, std::size_t max_bytes,
                                           std::chrono::milliseconds timeout) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Bytes a caller already holds come first.
  while (!reader.pending.empty() && line.size() < max_bytes) {
    char c = reader.pending.front();
    reader.pending.erase(0, 1);
    if (c == '\n') return line;
    line.push_back(c);
  }
  while (line.size() < max_bytes && reader.fd) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Each wait gets only what is left of the one deadline, so a child that sends single bytes
    // slowly cannot stretch it.
    int w = platform::wait_readable(reader.fd.get(), -1, left);
    if (w == 0) return std::nullopt;
    if (w < 0) break;
    std::uint8_t b = 0;
    // One byte at a time, so nothing after the newline is taken from the pipe and a later reader
    // gets all the rest.
    long n = platform::read_some(reader.fd.get(), std::span<std::uint8_t>(&b, 1));
    if (n <= 0) break;  // end of file or read error ends the line
    if (b == '\n') break;
    line.push_back(static_cast<char>(b));
  }
  return line;
}

}  // namespace ravlek::core
