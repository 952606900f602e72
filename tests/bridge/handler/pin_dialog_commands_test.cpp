// The PIN window's three commands through the real dispatcher of the fake
// shell, on a hand-placed pending request: confirmation, exact switch
// thumbprints, the window guard by label and by instance, answers without a
// pending request, and the host-side cancel of a window closed by the user.
#include <gtest/gtest.h>

#include "flow_harness.hpp"

namespace ravlek::bridge::flows_test {
namespace {

// Each test opens a window in the fake shell, puts a request holding a one-shot sender into the
// shared pin_state, and then issues commands as a chosen label and instance. The reply shows what
// the page is told, and the receiver kept by the fixture shows what the waiting side gets. Whether
// the request is still pending and the window still there tells a refusal from an answer. The last
// test needs no window: it checks the error texts and the label guard directly.
class PinCommands : public ::testing::Test {
 protected:
  // Opens a PIN window and places a request for it, as the opener does.
  ui::CallingWindow place(bool confirm, std::vector<std::string> thumbs = {}) {
    auto w = dialogs.shell.open_window(pin_window_options());
    EXPECT_TRUE(w.has_value());
    auto [tx, rx] = core::one_shot<ui::PinDialogOutcome>();
    // This replaces the receiver of an earlier place(), so a test that places twice has to read
    // the first outcome before the second call.
    receiver = std::move(rx);
    std::lock_guard lock(dialogs.pin_state->mutex);
    dialogs.pin_state->pending = ui::PendingPinRequest{std::move(thumbs), std::move(tx), confirm, w->instance};
    return *w;
  }
  std::optional<ui::PinDialogOutcome> outcome() { return receiver.wait(); }

  DialogHost dialogs;
  ui::PinReplyReceiver receiver;
};

TEST_F(PinCommands, ConfirmationRequiredKeepsTheRequestUntilConfirmed) {
  auto w = place(true);
  auto r = dialogs.submit(w, "1234", false);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.value, "CONFIRMATION_REQUIRED");
  // Let the shell finish its queued work first; a close wrongly queued by the refusal might
  // otherwise not show yet in the two checks below.
  dialogs.shell.drain();
  EXPECT_TRUE(dialogs.pending());
  EXPECT_TRUE(dialogs.shell.window_exists(ui::kPinDialogLabel));
  r = dialogs.submit(w, "1234", true);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.value, nullptr);
  auto o = outcome();
  ASSERT_TRUE(o && o->pin);
  EXPECT_EQ(o->pin->view(), "1234");
  EXPECT_TRUE(o->confirmed);
  EXPECT_FALSE(o->switch_to);
  EXPECT_FALSE(dialogs.pending());
  EXPECT_TRUE(dialogs.wait_no_window());
}

TEST_F(PinCommands, UnconfirmedPinPassesWhenNoConfirmationIsNeeded) {
  auto w = place(false);
  EXPECT_TRUE(dialogs.submit(w, "abc", false).success);
  auto o = outcome();
  ASSERT_TRUE(o && o->pin);
  EXPECT_EQ(o->pin->view(), "abc");
  // The flag repeats what the page sent; acceptance does not turn it into true.
  EXPECT_FALSE(o->confirmed);
}

TEST_F(PinCommands, CancelAndSwitchAnswers) {
  auto w = place(true, {"aa", "bb"});
  // Thumbprints are compared as they stand: neither the case of "AA" nor the blank in " bb" is
  // normalised, and both refusals leave the request open for the exact "bb".
  EXPECT_EQ(dialogs.switch_to(w, "AA").value, "UNKNOWN_CARD");
  EXPECT_EQ(dialogs.switch_to(w, " bb").value, "UNKNOWN_CARD");
  EXPECT_TRUE(dialogs.pending());
  EXPECT_TRUE(dialogs.switch_to(w, "bb").success);
  auto o = outcome();
  ASSERT_TRUE(o);
  // The request was placed with confirm set, yet a switch needs no confirmation. Its outcome
  // carries the thumbprint alone.
  EXPECT_EQ(o->switch_to, std::optional<std::string>("bb"));
  EXPECT_FALSE(o->pin);
  EXPECT_FALSE(o->confirmed);
  ASSERT_TRUE(dialogs.wait_no_window());

  auto w2 = place(false);
  EXPECT_EQ(dialogs.switch_to(w2, "aa").value, "UNKNOWN_CARD");  // nothing offered
  EXPECT_TRUE(dialogs.cancel(w2).success);
  auto c = outcome();
  ASSERT_TRUE(c);
  // A cancel is a delivered outcome with nothing in it, not a missing one, hence the ASSERT on c
  // before its fields are read.
  EXPECT_FALSE(c->pin || c->switch_to || c->confirmed);
  EXPECT_TRUE(dialogs.wait_no_window());
}

TEST_F(PinCommands, OtherWindowsAndOtherInstancesAreRefused) {
  auto w = place(false, {"aa"});
  // Each caller differs from the real window in one respect: another label, a trailing blank,
  // other case, the next instance number, or instance 0.
  for (const ui::CallingWindow& from : {ui::CallingWindow{"about", w.instance}, ui::CallingWindow{"pin-dialog ", w.instance},
                                        ui::CallingWindow{"PIN-DIALOG", w.instance},
                                        ui::CallingWindow{"pin-dialog", w.instance + 1},
                                        ui::CallingWindow{"pin-dialog", 0}}) {
    EXPECT_EQ(dialogs.submit(from, "1", true).value, "WRONG_WINDOW") << from.label << from.instance;
    EXPECT_EQ(dialogs.cancel(from).value, "WRONG_WINDOW");
    EXPECT_EQ(dialogs.switch_to(from, "aa").value, "WRONG_WINDOW");
  }
  dialogs.shell.drain();
  EXPECT_TRUE(dialogs.pending());
  EXPECT_TRUE(dialogs.shell.window_exists(ui::kPinDialogLabel));
  EXPECT_TRUE(dialogs.cancel(w).success);
}

TEST_F(PinCommands, NoPendingRequestRepliesNullAndClosesTheCallersWindow) {
  for (const char* command : {"submit_pin", "cancel_pin"}) {
    auto w = dialogs.shell.open_window(pin_window_options());
    ASSERT_TRUE(w);
    json args = std::string(command) == "submit_pin" ? json{{"pin", "1"}, {"confirmed", false}} : json::object();
    auto r = dialogs.shell.call(*w, command, args);
    EXPECT_TRUE(r.success) << command;
    EXPECT_EQ(r.value, nullptr);
    EXPECT_TRUE(dialogs.wait_no_window()) << command;
  }
  // With no request there is no list of offered cards, so a switch is refused and, unlike submit
  // and cancel, leaves the window open.
  auto w = dialogs.shell.open_window(pin_window_options());
  ASSERT_TRUE(w);
  EXPECT_EQ(dialogs.switch_to(*w, "aa").value, "UNKNOWN_CARD");
  dialogs.shell.drain();
  EXPECT_TRUE(dialogs.shell.window_exists(ui::kPinDialogLabel));
}

TEST_F(PinCommands, TitleBarCloseCancelsFromTheHostSide) {
  auto w = place(true);
  dialogs.shell.user_close(std::string(ui::kPinDialogLabel));
  auto o = outcome();
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->pin || o->switch_to || o->confirmed);
  EXPECT_FALSE(dialogs.pending());
  // A late cancel_pin of the page's unload finds nothing to answer.
  EXPECT_TRUE(dialogs.cancel(w).success);

  // The program's own destroy is not a user's close: the request stays.
  auto w2 = place(false);
  dialogs.shell.destroy_window(ui::kPinDialogLabel, w2.instance);
  ASSERT_TRUE(dialogs.wait_no_window());
  dialogs.shell.drain();
  EXPECT_TRUE(dialogs.pending());
}

TEST(PinDialogError, DisplayAndDebugTexts) {
  using K = ui::PinDialogErrorKind;
  EXPECT_EQ(ui::display(ui::PinDialogError{K::Busy, {}}), "a PIN dialog is already open");
  EXPECT_EQ(ui::display(ui::PinDialogError{K::Channel, "channel closed"}), "IPC channel error: channel closed");
  EXPECT_EQ(ui::debug(ui::PinDialogError{K::Channel, "channel closed"}), "Channel(\"channel closed\")");
  // The debug form quotes the text and escapes the quotes inside it, while the display form above
  // inserts the text unchanged.
  EXPECT_EQ(ui::debug(ui::PinDialogError{K::WindowCreate, "a \"b\""}), "WindowCreate(\"a \\\"b\\\"\")");
  EXPECT_TRUE(ui::require_pin_dialog_window("pin-dialog").has_value());
  // The whole label has to match; sharing the prefix is not enough.
  EXPECT_EQ(ui::require_pin_dialog_window("pin-dialogx").error(), "WRONG_WINDOW");
}

}  // namespace
}  // namespace ravlek::bridge::flows_test
