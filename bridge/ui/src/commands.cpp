/*
 * Takes command calls from the pages' windows and answers each through its reply. The kCommands
 * table ties a command's name to its id, the kind of thread it runs on and the window allowed to
 * call it. dispatch_command finds the row and either runs the command at once or hands it to a
 * spawner; run then takes the arguments, checks the window, calls the body and sends the answer.
 * The bodies are supplied from outside, with default_command_bodies giving a complete set. The
 * dispatcher keeps references to the shell and the state, so both must outlive it.
 */
#include "ravlek/bridge/ui/commands.hpp"
#include "ravlek/bridge/ui/pin_dialog.hpp"

#include <array>
#include <exception>

#include "ravlek/bridge/ui/markers.hpp"
#include "ravlek/core/base/app_dirs.hpp"
#include "ravlek/core/base/log.hpp"

namespace ravlek::bridge::ui {

namespace {

constexpr const char* kTarget = "ravlek_qes_bridge::ui::commands";

using G = WindowGuard;
using C = CommandId;

using R = RunKind;

// Rows must stand in the order of CommandId, because command_info uses the id as an index. A row
// out of place would give a command the window guard and thread of another. Adding a command needs
// a row here, a case in CommandDispatcher::run and a body.
constexpr std::array<CommandInfo, kCommandCount> kCommands{{
    {"submit_pin", C::SubmitPin, R::Task, G::PinDialog},
    {"cancel_pin", C::CancelPin, R::Task, G::PinDialog},
    {"switch_cert", C::SwitchCert, R::Task, G::PinDialog},
    // The picker's answer is taken only from the picker's own window.
    {"submit_cert", C::SubmitCert, R::Task, G::CertPicker},
    {"cancel_cert", C::CancelCert, R::Task, G::CertPicker},
    {"about_info", C::AboutInfo, R::MainThread, G::Any},
    // Waits for the pkcs11-worker, which runs a child per module.
    {"diagnose_pkcs11", C::DiagnosePkcs11, R::Blocking, G::Any},
    {"changelog_entries", C::ChangelogEntries, R::MainThread, G::Any},
    {"mark_whatsnew_seen", C::MarkWhatsnewSeen, R::MainThread, G::Any},
    {"open_whatsnew", C::OpenWhatsnew, R::MainThread, G::Any},
    {"set_auto_update_enabled", C::SetAutoUpdateEnabled, R::MainThread, G::Any},
    // A run probes the network, the card service and the middleware.
    {"system_check_run", C::SystemCheckRun, R::Blocking, G::SystemCheck},
    {"system_check_rerun", C::SystemCheckRerun, R::Blocking, G::SystemCheck},
    {"system_check_init", C::SystemCheckInit, R::MainThread, G::SystemCheck},
    {"system_check_close", C::SystemCheckClose, R::MainThread, G::SystemCheck},
    {"system_check_report_text", C::SystemCheckReportText, R::MainThread, G::SystemCheck},
    {"system_check_eshs_options", C::SystemCheckEshsOptions, R::MainThread, G::SystemCheck},
    {"open_help_url", C::OpenHelpUrl, R::MainThread, G::SystemCheck},
    // The file dialog answers from its own callback; nothing waits for it.
    {"pick_pkcs11_module", C::PickPkcs11Module, R::Task, G::SystemCheck},
    // The trial lists the chosen module in a child process.
    {"set_manual_module_path", C::SetManualModulePath, R::Blocking, G::SystemCheck},
}};

// An argument taken out of the page's object, or the framework's error text.
template <class T>
using Arg = Result<T, std::string>;

// Null stands for both an absent key and arguments that are no object, so the page gets the same
// "missing required key" text for either. The pointer reaches into args and holds only while args
// is unchanged.
const nlohmann::json* find_key(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

Arg<std::string> take_string(std::string_view command, nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = find_key(args, key);
  if (!v) return fail(missing_argument_text(command, key));
  if (!v->is_string()) return fail(argument_type_text(command, key, *v, "a string"));
  return v->get<std::string>();
}

Arg<bool> take_bool(std::string_view command, nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = find_key(args, key);
  if (!v) return fail(missing_argument_text(command, key));
  if (!v->is_boolean()) return fail(argument_type_text(command, key, *v, "a boolean"));
  return v->get<bool>();
}

// The PIN leaves the page's JSON at once: the string inside the argument
// object is wiped and emptied as it moves into the wiped PIN type.
Arg<core::SecretPin> take_pin(std::string_view command, nlohmann::json& args, std::string_view key) {
  // The key is tested before the lookup below because operator[] on a mutable JSON object would
  // insert a null under a missing key, and the page would then be told of a wrong type instead of
  // a missing argument.
  if (!args.is_object() || !args.contains(key)) return fail(missing_argument_text(command, key));
  nlohmann::json& v = args[std::string(key)];
  if (!v.is_string()) return fail(argument_type_text(command, key, v, "a string"));
  // get_ref hands over the very string stored in args. Using get here would make a further copy of
  // the PIN and leave the stored one in place.
  return core::SecretPin::take(v.get_ref<std::string&>());
}

// Compares the label of the calling window with the one the guard names. A guard value outside the
// enumeration falls through to false, so it refuses.
bool guard_passes(WindowGuard guard, std::string_view label) {
  switch (guard) {
    case G::Any: return true;
    case G::PinDialog: return label == "pin-dialog";
    case G::CertPicker: return label == "cert-picker";
    case G::SystemCheck: return label == kSystemCheckWindowLabel;
  }
  return false;
}

// System check commands have a refusal text of their own; the other guarded commands share
// kWrongWindow.
std::string guard_failure(WindowGuard guard) {
  return guard == G::SystemCheck ? std::string(kNotFromThisWindow) : std::string(kWrongWindow);
}

CommandReply not_built(std::string_view feature) {
  return fail(std::string(feature) + " is not built yet.");
}

// Names a JSON value for the wrong-type message. Scalars are shown with their value, so 5 becomes
// "integer `5`", while arrays and objects are named by kind only, which keeps the message short.
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string " + v.dump();
    case nlohmann::json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

// The index is not range-checked, so the id must be a real enumerator, such as one from
// recognise_command.
const CommandInfo& command_info(CommandId id) { return kCommands[std::size_t(id)]; }

// Names are matched exactly, case included. Nothing is returned for an unknown name, which
// dispatch_command passes on as false.
std::optional<CommandId> recognise_command(std::string_view name) {
  for (const CommandInfo& info : kCommands)
    if (info.name == name) return info.id;
  return std::nullopt;
}

// Applies the same label test and gives the same refusal text as the SystemCheck guard in the
// table.
Result<void, std::string> require_system_check_window(std::string_view label) {
  if (label == kSystemCheckWindowLabel) return ok;
  return fail(std::string(kNotFromThisWindow));
}

std::string missing_argument_text(std::string_view command, std::string_view key) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: command " +
         std::string(command) + " missing required key " + std::string(key);
}

// Passing the number 5 as "enabled" gives "invalid args `enabled` for command
// `set_auto_update_enabled`: invalid type: integer `5`, expected a boolean".
std::string argument_type_text(std::string_view command, std::string_view key, const nlohmann::json& value,
                               std::string_view expected) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: invalid type: " + describe(value) + ", expected " + std::string(expected);
}

// The setting is stored the other way round: a marker file means disabled, and its absence means
// enabled. Enabling therefore removes the file, and doing so twice still succeeds because
// remove_marker_in accepts a file that is already gone. Success is answered with JSON null.
CommandReply set_auto_update_enabled(bool enabled) {
  const auto dir = core::config_dir();
  if (enabled) {
    if (!dir) return fail(std::string("config dir unavailable"));
    auto removed = remove_marker_in(dir, kAutoUpdateDisabledMarker);
    if (!removed) return fail(display(removed.error()));
    return nlohmann::ordered_json(nullptr);
  }
  // No test of dir is needed on this path: write_marker_in reports a missing directory itself, and
  // display turns that into the same "config dir unavailable" text as above.
  auto written = write_marker_in(dir, kAutoUpdateDisabledMarker, "1");
  if (!written) return fail(display(written.error()));
  return nlohmann::ordered_json(nullptr);
}

// Each slot is filled, because calling an empty std::function throws and the page would get an
// internal error instead of a clear answer. The lambdas copy the feature names, which view string
// literals and so stay valid after this function returns.
CommandBodies default_command_bodies() {
  CommandBodies b;
  constexpr std::string_view picker = "The certificate picker";
  constexpr std::string_view whatsnew = "The what's-new window";
  constexpr std::string_view check = "The system check";
  b.submit_pin = submit_pin_command;
  b.cancel_pin = cancel_pin_command;
  b.switch_cert = switch_cert_command;
  b.submit_cert = [=](CommandCall&, std::string) { return not_built(picker); };
  b.cancel_cert = [=](CommandCall&) { return not_built(picker); };
  b.about_info = [](CommandCall&) { return not_built("The about window"); };
  b.diagnose_pkcs11 = [](CommandCall&) { return not_built("The middleware test window"); };
  b.changelog_entries = [=](CommandCall&) { return not_built(whatsnew); };
  b.mark_whatsnew_seen = [=](CommandCall&) { return not_built(whatsnew); };
  b.open_whatsnew = [=](CommandCall&) { return not_built(whatsnew); };
  b.set_auto_update_enabled = [](CommandCall&, bool enabled) { return set_auto_update_enabled(enabled); };
  b.system_check_run = [=](CommandCall&) { return not_built(check); };
  b.system_check_rerun = [=](CommandCall&, std::string) { return not_built(check); };
  b.system_check_init = [=](CommandCall&) { return not_built(check); };
  b.system_check_close = [=](CommandCall&) { return not_built(check); };
  b.system_check_report_text = [=](CommandCall&) { return not_built(check); };
  b.system_check_eshs_options = [=](CommandCall&) { return not_built(check); };
  b.open_help_url = [=](CommandCall&, std::string) { return not_built(check); };
  b.pick_pkcs11_module = [=](CommandCall&) { return not_built(check); };
  b.set_manual_module_path = [=](CommandCall&) { return not_built(check); };
  return b;
}

// Without a blocking spawner, Blocking commands go to the ordinary one. The fallback reads the
// member spawn_, not the parameter, which has been moved from by then; spawn_ must therefore be
// declared before blocking_ in the class.
CommandDispatcher::CommandDispatcher(CommandBodies bodies, Shell& shell, AppState& state, TaskSpawner spawn,
                                     TaskSpawner blocking)
    : bodies_(std::move(bodies)),
      shell_(shell),
      state_(state),
      spawn_(std::move(spawn)),
      blocking_(blocking ? std::move(blocking) : spawn_) {}

// False means the name is unknown and the invocation is untouched, so the caller still has to
// answer it. True means only that the command was taken over; whether it succeeded is told through
// the reply.
bool CommandDispatcher::dispatch_command(Invocation& invocation) {
  auto id = recognise_command(invocation.command);
  if (!id) return false;
  const RunKind kind = command_info(*id).run;
  // These bodies run here on the calling thread and finish before the return, so the caller must
  // be on the main thread and a slow body would hold it up.
  if (kind == RunKind::MainThread) {
    run(*id, std::move(invocation));
    return true;
  }
  // The body answers its Reply from the pool thread; the shell marshals it.
  auto moved = std::make_shared<Invocation>(std::move(invocation));
  // Holding the invocation by shared pointer keeps the closure copyable. The invocation is moved
  // out when the closure runs, so it must run only once, and the captured this means the
  // dispatcher must outlive tasks still queued.
  auto body = [this, id = *id, moved] { run(id, std::move(*moved)); };
  if (kind == RunKind::Blocking) blocking_(std::move(body));
  else spawn_(std::move(body));
  return true;
}

// Owns the invocation by value, so the arguments and the reply live until the answer is sent at
// the end, whichever thread this runs on.
void CommandDispatcher::run(CommandId id, Invocation inv) {
  const CommandInfo& info = command_info(id);
  const std::string_view name = info.name;
  CommandCall call{inv.window, shell_, state_};
  nlohmann::json& a = inv.args;

  // Arguments first, in table order, then the window, then the body.
  auto body = [&]() -> CommandReply {
    // Wraps the call of a body so that the window test happens after the arguments are read. A
    // call from the wrong window that also lacks an argument is thus told about the argument.
    auto guarded = [&](auto&& f) -> CommandReply {
      if (!guard_passes(info.guard, inv.window.label)) return fail(guard_failure(info.guard));
      return f();
    };
    auto no_args = [&](const std::function<CommandReply(CommandCall&)>& f) {
      return guarded([&] { return f(call); });
    };
    // For commands with one string argument. The string is moved into the body only once the guard
    // has passed.
    auto one_string = [&](std::string_view key,
                          const std::function<CommandReply(CommandCall&, std::string)>& f) -> CommandReply {
      auto s = take_string(name, a, key);
      if (!s) return fail(s.error());
      return guarded([&] { return f(call, std::move(*s)); });
    };
    switch (id) {
      case C::SubmitPin: {
        // The PIN is taken before "confirmed", so it has left the page's object even when the
        // second argument turns out to be missing or of the wrong type. A call lacking both is
        // told about "pin".
        auto pin = take_pin(name, a, "pin");
        if (!pin) return fail(pin.error());
        auto confirmed = take_bool(name, a, "confirmed");
        if (!confirmed) return fail(confirmed.error());
        return guarded([&] { return bodies_.submit_pin(call, std::move(*pin), *confirmed); });
      }
      case C::CancelPin: return no_args(bodies_.cancel_pin);
      case C::SwitchCert: return one_string("thumbprint", bodies_.switch_cert);
      case C::SubmitCert: return one_string("thumbprint", bodies_.submit_cert);
      case C::CancelCert: return no_args(bodies_.cancel_cert);
      case C::AboutInfo: return no_args(bodies_.about_info);
      case C::DiagnosePkcs11: return no_args(bodies_.diagnose_pkcs11);
      case C::ChangelogEntries: return no_args(bodies_.changelog_entries);
      case C::MarkWhatsnewSeen: return no_args(bodies_.mark_whatsnew_seen);
      case C::OpenWhatsnew: return no_args(bodies_.open_whatsnew);
      case C::SetAutoUpdateEnabled: {
        auto enabled = take_bool(name, a, "enabled");
        if (!enabled) return fail(enabled.error());
        return guarded([&] { return bodies_.set_auto_update_enabled(call, *enabled); });
      }
      case C::SystemCheckRun: return no_args(bodies_.system_check_run);
      case C::SystemCheckRerun: return one_string("id", bodies_.system_check_rerun);
      case C::SystemCheckInit: return no_args(bodies_.system_check_init);
      case C::SystemCheckClose: return no_args(bodies_.system_check_close);
      case C::SystemCheckReportText: return no_args(bodies_.system_check_report_text);
      case C::SystemCheckEshsOptions: return no_args(bodies_.system_check_eshs_options);
      case C::OpenHelpUrl: return one_string("url", bodies_.open_help_url);
      case C::PickPkcs11Module: return no_args(bodies_.pick_pkcs11_module);
      case C::SetManualModulePath: return no_args(bodies_.set_manual_module_path);
    }
    // Reached only by an id without a case above.
    return fail(std::string("unknown command"));
  };

  // A starting value is needed because the assignment inside the try may not happen.
  CommandReply reply = fail(std::string("command failed"));
  try {
    reply = body();
  } catch (const std::exception& e) {
    // The exception's text goes to the log only; the page learns just the command's name. Catching
    // here also means the page still gets an answer when a body throws.
    log::error(kTarget, "command " + std::string(name) + " failed: " + e.what());
    reply = fail("internal error in " + std::string(name));
  }
  if (reply) inv.reply.ok(std::move(*reply));
  else inv.reply.fail(std::move(reply.error()));
}

}  // namespace ravlek::bridge::ui
