#pragma once
// The command dispatcher of the embedded pages: the program's 20 commands,
// exact name matching, argument extraction, window guards, and where each
// body runs (on the event loop, as a task on the Asio pool, or on the
// blocking pool when it waits; the reply is marshalled back by the shell).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ravlek/bridge/ui/shell.hpp"
#include "ravlek/core/signing/pin.hpp"
#include "ravlek/result.hpp"

namespace ravlek::bridge::ui {

struct AppState;

// Success: a JSON value (null when there is nothing to return). Failure: the
// page's error string ("WRONG_WINDOW", "CONFIRMATION_REQUIRED", "UNKNOWN_CARD"
// or a user text).
using CommandReply = Result<nlohmann::ordered_json, std::string>;

enum class CommandId {
  SubmitPin, CancelPin, SwitchCert, SubmitCert, CancelCert, AboutInfo, DiagnosePkcs11,
  ChangelogEntries, MarkWhatsnewSeen, OpenWhatsnew, SetAutoUpdateEnabled, SystemCheckRun,
  SystemCheckRerun, SystemCheckInit, SystemCheckClose, SystemCheckReportText, SystemCheckEshsOptions,
  OpenHelpUrl, PickPkcs11Module, SetManualModulePath,
};
inline constexpr int kCommandCount = 20;

enum class WindowGuard {
  Any,
  PinDialog,    // "pin-dialog", else "WRONG_WINDOW"
  CertPicker,   // "cert-picker", else "WRONG_WINDOW"
  SystemCheck,  // "sistem-kontrol", else "Bu işlem bu pencereden yapılamaz."
};

// Where a body runs. MainThread: to completion inside the handler, on the
// event loop. Task: on the Asio pool, for short bodies. Blocking: on the
// application's blocking pool, for bodies that wait (the pkcs11-worker, a
// child process, a system-check run), so they never hold an Asio thread.
enum class RunKind { MainThread, Task, Blocking };

struct CommandInfo {
  std::string_view name;
  CommandId id;
  RunKind run;
  WindowGuard guard;
};

// The 20 commands in table order.
const CommandInfo& command_info(CommandId id);
// Exact, case-sensitive recognition of a name of the table.
std::optional<CommandId> recognise_command(std::string_view name);

inline constexpr std::string_view kWrongWindow = "WRONG_WINDOW";
inline constexpr std::string_view kSystemCheckWindowLabel = "sistem-kontrol";
inline constexpr std::string_view kNotFromThisWindow = "Bu işlem bu pencereden yapılamaz.";
// Success exactly for the system-check window.
Result<void, std::string> require_system_check_window(std::string_view label);

// What every body receives besides its page arguments; never from the page.
struct CommandCall {
  CallingWindow window;
  Shell& shell;
  AppState& state;
};

// The bodies, one per command, with their page arguments already taken out
// and the window guard already passed. Each later feature replaces its own.
struct CommandBodies {
  std::function<CommandReply(CommandCall&, core::SecretPin pin, bool confirmed)> submit_pin;
  std::function<CommandReply(CommandCall&)> cancel_pin;
  std::function<CommandReply(CommandCall&, std::string thumbprint)> switch_cert;
  std::function<CommandReply(CommandCall&, std::string thumbprint)> submit_cert;
  std::function<CommandReply(CommandCall&)> cancel_cert;
  std::function<CommandReply(CommandCall&)> about_info;
  std::function<CommandReply(CommandCall&)> diagnose_pkcs11;
  std::function<CommandReply(CommandCall&)> changelog_entries;
  std::function<CommandReply(CommandCall&)> mark_whatsnew_seen;
  std::function<CommandReply(CommandCall&)> open_whatsnew;
  std::function<CommandReply(CommandCall&, bool enabled)> set_auto_update_enabled;
  std::function<CommandReply(CommandCall&)> system_check_run;
  std::function<CommandReply(CommandCall&, std::string id)> system_check_rerun;
  std::function<CommandReply(CommandCall&)> system_check_init;
  std::function<CommandReply(CommandCall&)> system_check_close;
  std::function<CommandReply(CommandCall&)> system_check_report_text;
  std::function<CommandReply(CommandCall&)> system_check_eshs_options;
  std::function<CommandReply(CommandCall&, std::string url)> open_help_url;
  std::function<CommandReply(CommandCall&)> pick_pkcs11_module;
  std::function<CommandReply(CommandCall&)> set_manual_module_path;
};

// set_auto_update_enabled in full; every other body answers that its feature
// is not built yet.
CommandBodies default_command_bodies();
CommandReply set_auto_update_enabled(bool enabled);

// Runs a body on a pool.
using TaskSpawner = std::function<void(std::function<void()>)>;

class CommandDispatcher {
 public:
  // spawn runs Task bodies (the Asio pool), blocking runs Blocking bodies
  // (the blocking pool); without one, Blocking bodies go through spawn.
  CommandDispatcher(CommandBodies bodies, Shell& shell, AppState& state, TaskSpawner spawn,
                    TaskSpawner blocking = nullptr);

  // True when the name is one of the 20 (the invocation is then taken and
  // answered exactly once, now or later); false leaves it untouched.
  bool dispatch_command(Invocation& invocation);

 private:
  void run(CommandId id, Invocation invocation);

  CommandBodies bodies_;
  Shell& shell_;
  AppState& state_;
  TaskSpawner spawn_;
  TaskSpawner blocking_;
};

// The framework-style argument errors ("invalid args `pin` for command
// `submit_pin`: ...").
std::string missing_argument_text(std::string_view command, std::string_view key);
std::string argument_type_text(std::string_view command, std::string_view key, const nlohmann::json& value,
                               std::string_view expected);

}  // namespace ravlek::bridge::ui
