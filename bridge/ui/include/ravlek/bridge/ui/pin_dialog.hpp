#pragma once
// The PIN window's host side: the shared state in which a signing or
// PIN-check request parks its reply, the answer record, the error of opening
// the window, and the three commands of the page (submit_pin, cancel_pin,
// switch_cert).
//
// An answer is accepted only from the window instance that was opened for
// the pending request: a late message of a window destroyed on time-out (or
// of any other window) answers "WRONG_WINDOW" and changes nothing.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravlek/bridge/ui/commands.hpp"
#include "ravlek/bridge/ui/shell.hpp"
#include "ravlek/core/signing/pin.hpp"
#include "ravlek/core/worker/channel.hpp"
#include "ravlek/result.hpp"

namespace ravlek::bridge::ui {

inline constexpr std::string_view kPinDialogLabel = "pin-dialog";
inline constexpr std::string_view kConfirmationRequired = "CONFIRMATION_REQUIRED";
inline constexpr std::string_view kUnknownCard = "UNKNOWN_CARD";
inline constexpr std::uint64_t PIN_DIALOG_TIMEOUT_SECS = 60;

// The user's answer. Move only: the PIN is the wiped PIN type.
struct PinDialogOutcome {
  std::optional<core::SecretPin> pin;
  std::optional<std::string> switch_to;
  bool confirmed = false;

  static PinDialogOutcome cancel() { return {}; }
};

using PinReplySender = core::ReplySender<PinDialogOutcome>;
using PinReplyReceiver = core::ReplyReceiver<PinDialogOutcome>;

struct PendingPinRequest {
  std::vector<std::string> switch_thumbprints;
  PinReplySender reply;
  bool requires_confirmation = false;
  // The instance of the window opened for this request; none until the
  // window is built (an answer before that cannot be ours).
  std::optional<std::uint64_t> window_instance;
};

// One shared instance, installed by the set-up. Its lock is only ever held
// for a test-and-take of the slot and a window destroy (which only posts to
// the event loop), never across a wait, so a plain mutex keeps both the
// commands' pool threads and the flows' coroutines from blocking for longer
// than that.
struct PinDialogState {
  std::mutex mutex;
  std::optional<PendingPinRequest> pending;
  // How long the opener waits for an answer; tests shorten it.
  std::chrono::milliseconds answer_timeout{std::chrono::seconds(PIN_DIALOG_TIMEOUT_SECS)};
};

enum class PinDialogErrorKind { WindowCreate, Channel, Framework, Busy };

struct PinDialogError {
  PinDialogErrorKind kind = PinDialogErrorKind::Framework;
  std::string text;  // WindowCreate, Channel, Framework
};

// "creating the PIN window failed: ...", "IPC channel error: ...",
// "desktop framework error: ...", "a PIN dialog is already open".
std::string display(const PinDialogError& e);
// Variant name and text in quotes: Channel("channel closed"), Busy.
std::string debug(const PinDialogError& e);
std::string pin_dialog_error_display(const PinDialogError& e);

// Success exactly for the label "pin-dialog", byte for byte.
Result<void, std::string> require_pin_dialog_window(std::string_view label);

// Destroys the "pin-dialog" window at once when one is open (only the given
// instance when one is named); a failure is ignored.
void close_pin_dialog(Shell& shell, std::optional<std::uint64_t> instance = std::nullopt);

// The three commands, over the state and the calling window.
CommandReply submit_pin(Shell& shell, PinDialogState& state, const CallingWindow& window, core::SecretPin pin,
                        bool confirmed);
CommandReply cancel_pin(Shell& shell, PinDialogState& state, const CallingWindow& window);
CommandReply switch_cert(Shell& shell, PinDialogState& state, const CallingWindow& window,
                         const std::string& thumbprint);

// The bodies of the dispatcher: the state from the registry (a missing one
// answers as if nothing were pending).
CommandReply submit_pin_command(CommandCall& call, core::SecretPin pin, bool confirmed);
CommandReply cancel_pin_command(CommandCall& call);
CommandReply switch_cert_command(CommandCall& call, std::string thumbprint);

// A PIN window the user closed from its title bar, or one lost with the
// process that showed it, answers its pending request with cancel from the
// host side, since the page's unload handler may not get its cancel_pin
// through. Other events are ignored.
// Takes the state's lock: call it off the event loop.
void on_pin_dialog_window_event(PinDialogState& state, const WindowEvent& event);

}  // namespace ravlek::bridge::ui
