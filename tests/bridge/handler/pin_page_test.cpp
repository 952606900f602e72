// The PIN page in a real WebKitGTK web view under an Xvfb of the test's own,
// typed into with xdotool: Enter on an empty field sends nothing, a typed PIN
// goes out once per submission (a second Enter while the first is pending
// sends nothing), a refused submission makes the page usable again, Escape
// cancels, and with a final-try or unreadable-count warning the first Enter
// means cancel. A screenshot of each warning state is kept under
// <build>/test-artefacts/pin-page/.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ravlek/bridge/handler/pin_dialog_request.hpp"
#include "ravlek/bridge/ui/assets.hpp"
#include "ravlek/bridge/ui/gtk_shell.hpp"
#include "ravlek/test/display_test.hpp"
#include "ravlek/test/temp_dir.hpp"

namespace ui = ravlek::bridge::ui;
using ravlek::bridge::PinNotice;
using ravlek::bridge::SwitchCandidate;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The exit code of a short command, -1 when it did not start or exit.
int run(const std::vector<std::string>& args) {
  const auto done = ravlek::test::run_to_end(args);
  return done ? done->exit_code : -1;
}


struct Call {
  std::string command;
  json args;
};

class PinPage : public ravlek::test::DisplayTest {
 protected:
  PinPage() : DisplayTest("1024x1100x24") {}

  // Answers every PIN command after `delay` with `fail_with` (or null).
  void handle(ui::Shell& shell) {
    shell.set_command_handler([this](ui::Invocation& inv) {
      {
        std::lock_guard lock(mutex);
        calls.push_back({inv.command, inv.args});
        changed.notify_all();
      }
      std::string failure = fail_with;
      repliers.emplace_back([reply = std::move(inv.reply), failure, d = delay]() mutable {
        std::this_thread::sleep_for(d);
        if (failure.empty()) reply.ok(nullptr);
        else reply.fail(failure);
      });
      return true;
    });
    shell.set_run_event_handler([](const ui::RunEvent& e) {
      return e.kind == ui::RunEventKind::ExitRequested && !e.code ? ui::RunEventAnswer::PreventExit
                                                                  : ui::RunEventAnswer::Continue;
    });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  bool wait_calls(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return calls.size() >= n; });
  }
  Call call_at(std::size_t i) {
    std::lock_guard lock(mutex);
    return calls.at(i);
  }
  static int keys(const std::vector<std::string>& what) {
    std::vector<std::string> args = {"/usr/bin/xdotool", "search", "--sync", "--name", "^PIN Gerekli$",
                                     "windowfocus", "--sync"};
    args.insert(args.end(), what.begin(), what.end());
    int rc = -1;
    for (int attempt = 0; attempt < 3 && rc != 0; ++attempt) {
      rc = run(args);
      if (rc != 0) std::this_thread::sleep_for(300ms);
    }
    return rc;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Call> calls;
  std::vector<std::thread> repliers;
  std::string fail_with;
  std::chrono::milliseconds delay{0};
};

TEST_F(PinPage, KeyboardSubmissionCancelAndConfirmationFocus) {
  ui::ShellConfig config;
  config.assets = ui::make_asset_server(std::make_shared<const ui::AssetCatalog>(ui::AssetCatalog::embedded()),
                                        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'");
  auto loaded = ui::load_webkit_shell(config);
  ASSERT_TRUE(loaded) << ui::display(loaded.error());
  std::unique_ptr<ui::Shell> shell = std::move(*loaded);
  handle(*shell);

  std::string failure;
  std::thread driver([&] {
    auto check = [&](bool ok, const std::string& what) {
      if (!ok && failure.empty()) failure = what;
      return ok;
    };
    // The address and size the signing service gives the window.
    auto open = [&](PinNotice notice, const std::vector<SwitchCandidate>& others = {}) {
      ui::WindowOptions o;
      o.label = "pin-dialog";
      o.page = ravlek::bridge::pin_dialog_address("Kart 1", "AY\xC5\x9E" "E YILMAZ", "Kart 1 \xC2\xB7 AKIS", notice,
                                                  others);
      o.title = "PIN Gerekli";
      o.size_for_work_area = [notice, n = others.size()](std::optional<ui::WorkArea> area) {
        return ui::Size{ravlek::bridge::PIN_DIALOG_WIDTH,
                        static_cast<int>(ravlek::bridge::pin_dialog_height(notice, n, area))};
      };
      bool ok = check(shell->open_window(o).has_value(), "window did not open");
      std::this_thread::sleep_for(2500ms);  // the page settles
      return ok;
    };
    auto close = [&] {
      shell->destroy_window("pin-dialog", std::nullopt);
      for (int i = 0; i < 100 && shell->window_exists("pin-dialog"); ++i) std::this_thread::sleep_for(20ms);
      // Until the X server has no window of that name left, xdotool could pick the old one.
      for (int i = 0; i < 100 && run({"/usr/bin/xdotool", "search", "--name", "^PIN Gerekli$"}) == 0; ++i)
        std::this_thread::sleep_for(50ms);
    };

    // No warning: the PIN field has the focus.
    if (open(PinNotice::None)) {
      ravlek::test::keep_screenshot(xvfb.display(), "pin-page", "warning-none");
      keys({"key", "Return"});
      std::this_thread::sleep_for(700ms);
      check(count() == 0, "Enter on an empty field sent a command");
      fail_with = "CONFIRMATION_REQUIRED";
      delay = 1500ms;
      keys({"type", "--delay", "40", "12ab"});
      keys({"key", "Return"});
      check(wait_calls(1), "no submit_pin");
      keys({"key", "Return"});  // while the first is pending
      std::this_thread::sleep_for(2000ms);
      check(count() == 1, "a second submission went out while the first was pending");
      fail_with.clear();
      delay = 0ms;
      keys({"key", "Return"});  // the refusal made the page usable again
      check(wait_calls(2), "no second submit_pin after the refusal");
      close();
    }
    // count_low: no confirmation; Escape in the field cancels.
    if (open(PinNotice::CountLow)) {
      ravlek::test::keep_screenshot(xvfb.display(), "pin-page", "warning-count-low");
      keys({"key", "Escape"});
      check(wait_calls(3), "Escape sent nothing");
      close();
    }
    // final_try: İptal has the focus, so the first Enter cancels.
    if (open(PinNotice::FinalTry)) {
      ravlek::test::keep_screenshot(xvfb.display(), "pin-page", "warning-final-try");
      keys({"key", "Return"});
      check(wait_calls(4), "Enter under final_try sent nothing");
      close();
    }
    // unreadable, with two other cards offered: İptal has the focus as well.
    const std::vector<SwitchCandidate> others = {
        {std::string(64, 'b'), "AY\xC5\x9E" "E YILMAZ", "E-Tu\xC4\x9Fra", "Kart 2"},
        {std::string(64, 'c'), "AY\xC5\x9E" "E YILMAZ", "Kamu SM", ""},
    };
    if (open(PinNotice::Unreadable, others)) {
      ravlek::test::keep_screenshot(xvfb.display(), "pin-page", "warning-unreadable-other-cards");
      keys({"key", "Return"});
      check(wait_calls(5), "Enter under unreadable sent nothing");
      close();
    }
    shell->exit(0);
  });
  shell->run();
  driver.join();
  for (auto& t : repliers) t.join();
  ASSERT_TRUE(failure.empty()) << failure;
  ASSERT_EQ(count(), 5u);
  Call first = call_at(0);
  EXPECT_EQ(first.command, "submit_pin");
  EXPECT_EQ(first.args, (json{{"pin", "12ab"}, {"confirmed", true}}));
  EXPECT_EQ(call_at(1).command, "submit_pin");
  EXPECT_EQ(call_at(1).args, (json{{"pin", "12ab"}, {"confirmed", true}}));
  EXPECT_EQ(call_at(2).command, "cancel_pin");
  EXPECT_EQ(call_at(3).command, "cancel_pin");
  EXPECT_EQ(call_at(4).command, "cancel_pin");
}

}  // namespace
