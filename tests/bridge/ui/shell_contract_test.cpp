// The shell contract as every shell keeps it, shown on the fake shell: window
// events by label to any number of listeners, the https-only rule of
// open_url, key order kept from a command body to the page, windows sized
// from the work area at build time, and the record of shown and closed
// windows.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ravlek/bridge/ui/commands.hpp"
#include "ravlek/test/fake_shell.hpp"
#include "ravlek/bridge/ui/app_state.hpp"

namespace ui = ravlek::bridge::ui;

namespace {

ui::WindowOptions window(const std::string& label) {
  ui::WindowOptions o;
  o.label = label;
  o.page = "index.html";
  return o;
}

TEST(WindowListeners, EventsReachEveryListenerOfTheirLabelOnly) {
  ui::FakeShell shell;
  std::vector<std::string> heard;
  std::mutex mu;
  // Builds a listener that records who heard what, such as "first:pin-dialog:user". It copies who,
  // because that parameter is gone once note returns, while heard and mu are shared by reference.
  auto note = [&](const std::string& who) {
    return [&, who](const ui::WindowEvent& e) {
      std::lock_guard lock(mu);
      heard.push_back(who + ":" + e.window.label + (e.closed_by_user ? ":user" : ":program"));
    };
  };
  shell.listen_window("pin-dialog", note("first"));
  shell.listen_window("pin-dialog", note("second"));
  shell.listen_window("about", note("about"));
  // Registered for the same label as the two above, then taken off before any window opens; a
  // leftover registration would add a "removed:" entry.
  const ui::WindowListenerId gone = shell.listen_window("pin-dialog", note("removed"));
  shell.unlisten_window(gone);

  ASSERT_TRUE(shell.open_window(window("pin-dialog")));
  // This window has no listener, while the "about" listener has no window; neither may leave an
  // entry.
  ASSERT_TRUE(shell.open_window(window("cert-picker")));
  shell.user_close("pin-dialog");
  shell.destroy_window("cert-picker", std::nullopt);
  shell.drain();

  std::lock_guard lock(mu);
  // Comparing the whole vector also fixes the order: listeners of one label are called in the
  // order they registered.
  EXPECT_EQ(heard, (std::vector<std::string>{"first:pin-dialog:user", "second:pin-dialog:user"}));
}

TEST(WindowListeners, AListenerMayRemoveItselfWhileBeingCalled) {
  ui::FakeShell shell;
  std::atomic<int> calls{0};
  // Declared before the listener so that the lambda can refer to it; the lambda reads the id when
  // called, after listen_window has returned it.
  ui::WindowListenerId self = 0;
  self = shell.listen_window("about", [&](const ui::WindowEvent&) {
    ++calls;
    shell.unlisten_window(self);
  });
  // The first round reaches the listener, which removes itself from inside the call; the second
  // closes the same label with nobody listening, so the count stays at 1.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(shell.open_window(window("about")));
    shell.user_close("about");
    shell.drain();
  }
  EXPECT_EQ(calls, 1);
}

TEST(OpenUrl, OnlyHttpsAddressesAreHandedOn) {
  struct Case {
    const char* url;
    bool opened;
  };
  // The address is judged as written: an upper-case scheme, a leading space, an inner space or
  // line break and an empty host are all refused, while characters special to a command shell
  // pass.
  const Case cases[] = {
      {"https://ravlek.example/yardim", true},
      {"https://ravlek.example", true},
      {"https://destek.ravlek.example/a?b=1&c=$(touch%20x);d=`id`#top", true},
      {"http://ravlek.example/", false},
      {"HTTPS://ravlek.example/", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"https:///path", false},
      {"https://ravlek.example/a b", false},
      {"https://ravlek.example/\n--new-window", false},
      {" https://ravlek.example/", false},
      {"", false},
  };
  ui::FakeShell shell;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    auto r = shell.open_url(c.url);
    EXPECT_EQ(r.has_value(), c.opened) << c.url;
    if (!r) {
      EXPECT_EQ(r.error().kind, ui::ShellErrorKind::NotHttps) << c.url;
    }
    if (c.opened) expected.emplace_back(c.url);
  }
  // Accepted addresses arrive unchanged and in order, and refused ones leave no trace in the
  // record.
  EXPECT_EQ(shell.opened_urls(), expected);
}

TEST(CommandResults, KeepTheKeyOrderTheBodyWrote) {
  ui::FakeShell shell;
  ui::AppState state;
  ui::CommandBodies bodies = ui::default_command_bodies();
  // Only this body replaces a default one. The ordered JSON type keeps insertion order; the
  // library's plain type sorts keys and would put "build" first and "alpha" before "zeta".
  bodies.about_info = [](ui::CommandCall&) -> ui::CommandReply {
    nlohmann::ordered_json info;
    info["version"] = "1.2.3";
    info["name"] = "Ravlek";
    info["build"] = {{"zeta", 1}, {"alpha", 2}};
    return info;
  };
  ui::CommandDispatcher dispatcher(std::move(bodies), shell, state, [](std::function<void()> f) { f(); });
  shell.set_command_handler([&](ui::Invocation& inv) { return dispatcher.dispatch_command(inv); });
  auto r = shell.call(ui::CallingWindow{"about", 1}, "about_info");
  ASSERT_TRUE(r.success) << r.value.dump();
  EXPECT_EQ(r.value.dump(), R"({"version":"1.2.3","name":"Ravlek","build":{"zeta":1,"alpha":2}})");
}

TEST(FakeShellRecord, ShownWindowsWithTheirBuiltSizeAndClosedOnesInOrder) {
  ui::FakeShell shell;
  // Set before the window opens, because the size callback receives the work area while the window
  // is being built.
  shell.set_work_area(ui::WorkArea{1040, 1.25});
  ui::WindowOptions pin = window("pin-dialog");
  std::optional<ui::WorkArea> seen;
  // With height 1040 and scale 1.25 the callback gets 1040 / 1.25 = 832, minus 60 = 772. Without a
  // work area it would give 780, so the size checked below tells the two apart.
  pin.size_for_work_area = [&](std::optional<ui::WorkArea> area) {
    seen = area;
    return ui::Size{400, area ? static_cast<int>(area->height_px / area->scale) - 60 : 780};
  };
  auto first = shell.open_window(pin);
  auto about = shell.open_window(window("about"));
  ASSERT_TRUE(first && about);
  shell.user_close("pin-dialog");
  shell.destroy_window("about", std::nullopt);
  shell.drain();
  // The label is free again after its window closed. The new window gets its own entry in the
  // record, recognised below by its instance because the label repeats.
  auto again = shell.open_window(window("pin-dialog"));
  ASSERT_TRUE(again);

  EXPECT_EQ(seen, (ui::WorkArea{1040, 1.25}));
  auto shown = shell.shown_windows();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].options.label, "pin-dialog");
  EXPECT_EQ(shown[0].options.size, (ui::Size{400, 772}));
  EXPECT_EQ(shown[0].instance, first->instance);
  EXPECT_EQ(shown[1].options.label, "about");
  EXPECT_EQ(shown[2].instance, again->instance);
  auto closed = shell.window_events();
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0].window, *first);
  EXPECT_TRUE(closed[0].closed_by_user);
  EXPECT_EQ(closed[1].window, *about);
  EXPECT_FALSE(closed[1].closed_by_user);
}

}  // namespace
