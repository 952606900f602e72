#pragma once
// The fatal-error log of the desktop role: every panic (an unrecoverable
// internal failure, including an exception that reaches std::terminate) is
// appended to $XDG_STATE_HOME/ravlek-qes-helper/Logs/fatal.log (default
// ~/.local/state) and echoed on standard error. Child roles never install
// the hook: their panics only reach standard error.
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

namespace ravlek::bridge {

// "panicked at <file>:<line>:<column>:\n<message>".
std::string format_panic_text(std::string_view file, unsigned line, unsigned column,
                              std::string_view message);

// The folder and file of fatal.log; relative ("ravlek-qes-helper/Logs")
// when no state folder can be found.
std::filesystem::path fatal_log_dir();
std::filesystem::path fatal_log_path();

// Appends "--- <now_rfc3339> ---\n<panic text>\n" in one write, then writes
// "[FATAL PANIC]\n<panic text>\n[FATAL] wrote <path>\n" to standard error.
// Never fails outwards: file problems are skipped silently.
void write_fatal_log(std::string_view panic_text);

// Installs fatal_panic_hook as the std::terminate handler, replacing the
// runtime's default report, and routes panic() into fatal.log.
void install_fatal_panic_hook();
bool fatal_panic_hook_installed();

// The terminate handler: records the uncaught exception (if any) through
// write_fatal_log and ends the process with exit code 101, like panic().
[[noreturn]] void fatal_panic_hook() noexcept;

// Ends the process with exit code 101 after recording the panic: in
// fatal.log once the hook is installed, else only on standard error. Unlike
// a panic in a language with per-thread unwinding, a panic on any thread
// ends the whole process.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// "error while building Ravlek Rire Varir: {error_text}".
[[noreturn]] void panic_build_failed(std::string_view error_text,
                                     std::source_location where = std::source_location::current());

}  // namespace ravlek::bridge
