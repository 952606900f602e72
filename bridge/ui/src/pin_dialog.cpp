/*
 * Settles the pending PIN request with a PIN, a switch to another certificate or a cancellation.
 * The *_command functions fetch the shared state and pass page calls on, while a window that
 * disappears is reported through on_pin_dialog_window_event. Each path takes the request out of
 * the state under its mutex before replying, so whichever comes first answers it and later ones
 * find nothing pending.
 */
#include "ravlek/bridge/ui/pin_dialog.hpp"

#include <algorithm>
#include <utility>

#include "ravlek/bridge/ui/app_state.hpp"

namespace ravlek::bridge::ui {

namespace {

// Puts a backslash before quotes and backslashes, so a"b is shown as "a\"b" and the end of the
// text stays unambiguous.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

CommandReply wrong_window() { return fail(std::string(kWrongWindow)); }

// True when the calling window is the one opened for the pending request.
bool from_pending_window(const PendingPinRequest& p, const CallingWindow& window) {
  // The label is the same for each PIN window, so the instance number tells them apart. A request
  // with no window recorded yet matches none.
  return p.window_instance.has_value() && *p.window_instance == window.instance;
}

}  // namespace

std::string display(const PinDialogError& e) {
  switch (e.kind) {
    case PinDialogErrorKind::WindowCreate: return "creating the PIN window failed: " + e.text;
    case PinDialogErrorKind::Channel: return "IPC channel error: " + e.text;
    case PinDialogErrorKind::Framework: return "desktop framework error: " + e.text;
    case PinDialogErrorKind::Busy: return "a PIN dialog is already open";
  }
  return "desktop framework error: " + e.text;
}

std::string pin_dialog_error_display(const PinDialogError& e) { return display(e); }

std::string debug(const PinDialogError& e) {
  switch (e.kind) {
    case PinDialogErrorKind::WindowCreate: return "WindowCreate(" + quote_text(e.text) + ")";
    case PinDialogErrorKind::Channel: return "Channel(" + quote_text(e.text) + ")";
    case PinDialogErrorKind::Framework: return "Framework(" + quote_text(e.text) + ")";
    case PinDialogErrorKind::Busy: return "Busy";
  }
  return "Framework(" + quote_text(e.text) + ")";
}

Result<void, std::string> require_pin_dialog_window(std::string_view label) {
  if (label == kPinDialogLabel) return ok;
  return fail(std::string(kWrongWindow));
}

void close_pin_dialog(Shell& shell, std::optional<std::uint64_t> instance) {
  // destroy_window only posts to the event loop, so this is safe under the
  // state's lock; a window already gone is simply not found there.
  shell.destroy_window(kPinDialogLabel, instance);
}

CommandReply submit_pin(Shell& shell, PinDialogState& state, const CallingWindow& window, core::SecretPin pin,
                        bool confirmed) {
  // The label test needs no shared state and so comes before the lock; the instance test below
  // needs the pending request.
  if (!require_pin_dialog_window(window.label)) return wrong_window();  // pin wiped on return
  std::lock_guard lock(state.mutex);
  if (state.pending) {
    if (!from_pending_window(*state.pending, window)) return wrong_window();
    // Refusals up to here leave the request pending and the window open, so the user can confirm
    // and submit again.
    if (state.pending->requires_confirmation && !confirmed) return fail(std::string(kConfirmationRequired));
    PendingPinRequest p = std::move(*state.pending);
    // Moving from the optional's value does not empty it. Without the reset, a later command would
    // find the spent request and try to answer it again.
    state.pending.reset();
    PinDialogOutcome outcome;
    outcome.pin.emplace(std::move(pin));
    outcome.confirmed = confirmed;
    // A waiter that has gone simply never sees it; the outcome (and the PIN
    // in it) is wiped when its shared slot is released.
    p.reply.send(std::move(outcome));
    close_pin_dialog(shell, p.window_instance);
    return nlohmann::ordered_json(nullptr);
  }
  // Nothing pending (the opener gave up): close the caller's own window.
  close_pin_dialog(shell, window.instance);
  return nlohmann::ordered_json(nullptr);
}

// Follows submit_pin: a window that does not belong to the request cannot cancel it, and with
// nothing pending the caller's own window is closed and the call succeeds.
CommandReply cancel_pin(Shell& shell, PinDialogState& state, const CallingWindow& window) {
  if (!require_pin_dialog_window(window.label)) return wrong_window();
  std::lock_guard lock(state.mutex);
  if (state.pending) {
    if (!from_pending_window(*state.pending, window)) return wrong_window();
    PendingPinRequest p = std::move(*state.pending);
    state.pending.reset();
    p.reply.send(PinDialogOutcome::cancel());
    close_pin_dialog(shell, p.window_instance);
    return nlohmann::ordered_json(nullptr);
  }
  close_pin_dialog(shell, window.instance);
  return nlohmann::ordered_json(nullptr);
}

// Differs from submit and cancel when nothing is pending: it reports kUnknownCard and leaves the
// window open. The thumbprint must be one of those offered with this request, so a page cannot
// switch to a certificate it was not given.
CommandReply switch_cert(Shell& shell, PinDialogState& state, const CallingWindow& window,
                         const std::string& thumbprint) {
  if (!require_pin_dialog_window(window.label)) return wrong_window();
  std::lock_guard lock(state.mutex);
  if (!state.pending) return fail(std::string(kUnknownCard));
  if (!from_pending_window(*state.pending, window)) return wrong_window();
  // This refers into the pending request and must not be used once that is moved from below.
  const auto& offered = state.pending->switch_thumbprints;
  // Exact bytes: no trimming, no case folding.
  if (std::find(offered.begin(), offered.end(), thumbprint) == offered.end())
    return fail(std::string(kUnknownCard));
  PendingPinRequest p = std::move(*state.pending);
  state.pending.reset();
  PinDialogOutcome outcome;
  // Only the switch target is set; the outcome carries no PIN.
  outcome.switch_to = thumbprint;
  p.reply.send(std::move(outcome));
  close_pin_dialog(shell, p.window_instance);
  return nlohmann::ordered_json(nullptr);
}

// Without installed state no request can be waiting, so the PIN is dropped, the calling window is
// closed and the page is told the call succeeded.
CommandReply submit_pin_command(CommandCall& call, core::SecretPin pin, bool confirmed) {
  auto state = call.state.pin_dialog;
  if (!state) {
    close_pin_dialog(call.shell, call.window.instance);
    return nlohmann::ordered_json(nullptr);
  }
  return submit_pin(call.shell, *state, call.window, std::move(pin), confirmed);
}

CommandReply cancel_pin_command(CommandCall& call) {
  auto state = call.state.pin_dialog;
  if (!state) {
    close_pin_dialog(call.shell, call.window.instance);
    return nlohmann::ordered_json(nullptr);
  }
  return cancel_pin(call.shell, *state, call.window);
}

CommandReply switch_cert_command(CommandCall& call, std::string thumbprint) {
  auto state = call.state.pin_dialog;
  // Gives the same answer as switch_cert does when nothing is pending.
  if (!state) return fail(std::string(kUnknownCard));
  return switch_cert(call.shell, *state, call.window, thumbprint);
}

// Covers a window that goes away without a command, so that the waiter gets a cancellation instead
// of no answer. A Destroyed event that is neither closed by the user nor lost is ignored.
void on_pin_dialog_window_event(PinDialogState& state, const WindowEvent& event) {
  if (event.kind != WindowEventKind::Destroyed || !(event.closed_by_user || event.lost)) return;
  if (event.window.label != kPinDialogLabel) return;
  std::lock_guard lock(state.mutex);
  // A late event from an earlier window carries another instance, so it cannot cancel a newer
  // request. After a submit or cancel the request is already gone and the event has no effect.
  if (!state.pending || !from_pending_window(*state.pending, event.window)) return;
  PendingPinRequest p = std::move(*state.pending);
  state.pending.reset();
  p.reply.send(PinDialogOutcome::cancel());
}

}  // namespace ravlek::bridge::ui
