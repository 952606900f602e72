/*
 * Turns unrecoverable failures into a report and ends the process with a single exit code. Both
 * panic() and the terminate handler format their text with format_panic_text and leave through
 * _Exit. An atomic flag, set when the hook is installed, decides whether panic() goes through
 * write_fatal_log or writes to standard error alone.
 */
#include "ravlek/bridge/entry/fatal_log.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include <cxxabi.h>

#include "ravlek/core/base/audit.hpp"
#include "ravlek/platform/files.hpp"
#include "ravlek/platform/folders.hpp"

namespace ravlek::bridge {

namespace {

constexpr int kPanicExitCode = 101;
std::atomic<bool> g_hook_installed{false};

std::string describe_current_exception() {
  std::exception_ptr ex = std::current_exception();
  if (!ex) return "std::terminate called without an active exception";
  try {
    // Rethrowing is how the stored exception's type is recovered: the catch clauses then sort it
    // into one with a what() text and one with only a type name.
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    return std::string("uncaught exception: ") + e.what();
  } catch (...) {
    if (const std::type_info* t = abi::__cxa_current_exception_type()) {
      int status = 0;
      // The demangled name is allocated with malloc, hence the free below. If demangling fails,
      // the raw name is used and free receives null, which is harmless. A thrown int reads
      // "uncaught exception of type int".
      char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
      std::string text = "uncaught exception of type " + std::string(status == 0 && name ? name : t->name());
      std::free(name);
      return text;
    }
    return "uncaught exception of an unknown type";
  }
}

}  // namespace

std::string format_panic_text(std::string_view file, unsigned line, unsigned column,
                              std::string_view message) {
  std::string text = "panicked at ";
  text += file;
  text += ':' + std::to_string(line) + ':' + std::to_string(column) + ":\n";
  text += message;
  return text;
}

std::filesystem::path fatal_log_dir() {
  const std::filesystem::path tail = std::filesystem::path("ravlek-qes-helper") / "Logs";
  auto base = platform::user_state_dir();
  return base ? *base / tail : tail;
}

std::filesystem::path fatal_log_path() { return fatal_log_dir() / "fatal.log"; }

void write_fatal_log(std::string_view panic_text) {
  const auto dir = fatal_log_dir();
  const auto path = dir / "fatal.log";
  (void)platform::create_dir_all(dir);
  platform::File file;
  // A file that cannot be opened skips only the record; the echo on standard error still goes out.
  if (platform::open_append(path, file) == 0) {
    std::string record = "--- " + core::now_rfc3339() + " ---\n";
    record += panic_text;
    record += '\n';
    (void)platform::write_all(file, record);
    (void)file.close();
  }
  std::string echo = "[FATAL PANIC]\n";
  echo += panic_text;
  echo += "\n[FATAL] wrote " + path.string() + "\n";
  platform::write_stderr(echo);
}

void install_fatal_panic_hook() {
  std::set_terminate(&fatal_panic_hook);
  // Set after the handler and with release order, so a thread that reads true through the acquire
  // load also finds the handler in place. Calling this again just stores the same values.
  g_hook_installed.store(true, std::memory_order_release);
}

bool fatal_panic_hook_installed() { return g_hook_installed.load(std::memory_order_acquire); }

void fatal_panic_hook() noexcept {
  // No source position is known here, so the text begins "panicked at std::terminate:0:0:".
  write_fatal_log(format_panic_text("std::terminate", 0, 0, describe_current_exception()));
  // The fatal path's exit code, as for panic(), not the SIGABRT of abort().
  std::_Exit(kPanicExitCode);
}

void panic(std::string_view message, std::source_location where) {
  const std::string text = format_panic_text(where.file_name(), where.line(), where.column(), message);
  if (fatal_panic_hook_installed()) {
    write_fatal_log(text);
  } else {
    // A child role's report: standard error only, no fatal.log.
    platform::write_stderr(text + "\n");
  }
  // Static destructors may race other threads still running: leave at once.
  std::_Exit(kPanicExitCode);
}

void panic_build_failed(std::string_view error_text, std::source_location where) {
  // Passing the position on makes the report name the caller of this function rather than this
  // line.
  panic("error while building Ravlek Rire Varir: " + std::string(error_text), where);
}

}  // namespace ravlek::bridge
