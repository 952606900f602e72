// The desktop role (application object, set-up, the real GTK shell) under an
// Xvfb of the test's own: WebKit and GL are not there before the first
// window; the PIN window brings WebKit's processes; closed from its title bar
// it cancels its request; a second window right after reuses the processes;
// once the (here short) grace after the last window has passed they are gone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "desktop_test_support.hpp"
#include "ravlek/bridge/desktop/app.hpp"
#include "ravlek/bridge/desktop/context.hpp"
#include "ravlek/bridge/handler/pin_dialog_request.hpp"
#include "ravlek/bridge/ui/gtk_shell.hpp"
#include "ravlek/bridge/ui/pin_dialog.hpp"
#include "ravlek/test/display_test.hpp"
#include "ravlek/test/processes.hpp"

namespace {

namespace bridge = ravlek::bridge;
namespace desktop = ravlek::bridge::desktop;
namespace ui = ravlek::bridge::ui;
namespace test = ravlek::test;
using namespace std::chrono_literals;

constexpr auto kGrace = 2s;

// Mesa's libraries (its GL and EGL drivers, DRI drivers, gallium, glapi,
// and the LLVM its software driver pulls in) as this process maps them. The GL dispatch libraries (libGL, libEGL,
// libepoxy) are link dependencies of GTK and WebKit and load with them.
std::set<std::string> mesa_mapped() {
  std::set<std::string> found;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string file = line.substr(slash + 1);
    for (const char* lib : {"_mesa.so", "_dri.so", "libgallium", "libglapi", "libLLVM"})
      if (file.find(lib) != std::string::npos) found.insert(file);
  }
  return found;
}

std::set<pid_t> pids(const std::vector<test::Descendant>& ds) {
  std::set<pid_t> out;
  for (const auto& d : ds) out.insert(d.pid);
  return out;
}

std::size_t count_named(const std::vector<test::Descendant>& ds, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& d : ds) n += d.name.rfind(prefix, 0) == 0;
  return n;
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class WebKitLifetime : public test::DisplayTest {
 protected:
  WebKitLifetime() : DisplayTest("1280x800x24") {}
};

TEST_F(WebKitLifetime, WebKitRunsOnlyWhileWindowsAreInUse) {
  test::Profile profile;
  const std::set<std::string> gl_before_gtk = mesa_mapped();
  ui::ShellConfig config = desktop::shell_config(desktop::build_app_context(ui::AssetCatalog::embedded()));
  config.web_context_grace = kGrace;
  auto shell = ui::load_gtk_shell(std::move(config));
  ASSERT_TRUE(shell) << ui::display(shell.error());
  // The set-up installs the PIN state on the event loop; the driver reads it
  // only once the set-up has ended.
  std::atomic<bool> set_up{false};
  desktop::AppOptions options;
  options.setup = [&set_up](desktop::App& a) {
    auto done = desktop::setup_app(a);
    set_up = true;
    return done;
  };
  desktop::App app(desktop::build_app_context(ui::AssetCatalog::embedded()), std::move(*shell),
                   ui::default_command_bodies(), std::move(options));

  struct Seen {
    std::vector<test::Descendant> before, open, just_closed, reopened, after_grace;
    std::set<std::string> gl_at_rest, mesa_open, mesa_after_grace;
    std::optional<bridge::PinDialogResult> first_answer;
  } seen;
  std::string failure;
  std::thread driver([&] {
    auto check = [&](bool ok, const std::string& what) {
      if (!ok && failure.empty()) failure = what;
      return ok;
    };
    const pid_t self = getpid();
    std::shared_ptr<ui::PinDialogState> pin_state;
    check(wait_until([&] { return set_up.load() && (pin_state = app.state().pin_dialog) != nullptr; }, 30s),
          "set-up did not install the PIN state");
    std::this_thread::sleep_for(1s);  // the set-up's tasks settle
    seen.before = test::webkit_processes_of(self);
    seen.gl_at_rest = mesa_mapped();

    const bridge::PinDialogHost host{&app.shell(), pin_state};
    auto open_pin = [&] {
      auto answer = std::make_shared<std::promise<bridge::PinDialogResult>>();
      boost::asio::co_spawn(
          app.pool(),
          [&host, answer]() -> boost::asio::awaitable<void> {
            answer->set_value(co_await bridge::show_pin_dialog(host, "Kart 1", "AY\xC5\x9E" "E", "",
                                                               bridge::PinNotice::None, {}));
          },
          boost::asio::detached);
      return answer->get_future();
    };
    auto window_ready = [&] {
      std::lock_guard lock(pin_state->mutex);
      return pin_state->pending && pin_state->pending->window_instance.has_value();
    };

    auto first = open_pin();
    if (check(wait_until(window_ready, 15s), "the PIN window did not open") &&
        check(wait_until([&] { return count_named(test::webkit_processes_of(self), "WebKitNetwork") == 1 &&
                                      count_named(test::webkit_processes_of(self), "WebKitWebProces") >= 1; },
                         15s),
              "no WebKit processes while the window is open")) {
      seen.open = test::webkit_processes_of(self);
      seen.mesa_open = mesa_mapped();
      // The title bar's close: the request is cancelled from the host side.
      app.shell().close_window(std::string(ui::kPinDialogLabel));
      if (check(first.wait_for(10s) == std::future_status::ready, "closing the window did not answer"))
        seen.first_answer = first.get();
      seen.just_closed = test::webkit_processes_of(self);

      auto second = open_pin();
      check(wait_until(window_ready, 15s), "the second PIN window did not open");
      std::this_thread::sleep_for(500ms);
      seen.reopened = test::webkit_processes_of(self);
      app.shell().close_window(std::string(ui::kPinDialogLabel));
      check(second.wait_for(10s) == std::future_status::ready, "closing the second window did not answer");

      wait_until([&] { return test::webkit_processes_of(self).empty(); }, kGrace + 15s);
      seen.after_grace = test::webkit_processes_of(self);
      seen.mesa_after_grace = mesa_mapped();
    }
    app.shell().exit(0);
  });
  const int code = app.run();
  driver.join();
  EXPECT_EQ(code, 0);
  ASSERT_EQ(failure, "");

  EXPECT_TRUE(seen.before.empty()) << seen.before.size() << " WebKit processes before any window";
  EXPECT_EQ(seen.gl_at_rest, gl_before_gtk) << "GL mapped by the set-up";
  EXPECT_EQ(count_named(seen.open, "WebKitNetwork"), 1u);
  ASSERT_TRUE(seen.first_answer.has_value());
  ASSERT_TRUE(seen.first_answer->has_value());
  EXPECT_FALSE((*seen.first_answer)->pin.has_value());
  EXPECT_FALSE((*seen.first_answer)->switch_to.has_value());
  // Right after the close the context's network process is still there, and
  // the next window uses it (a web process serves one page and may end with
  // it).
  for (const auto& d : seen.open)
    if (d.name.rfind("WebKitNetwork", 0) == 0) {
      EXPECT_TRUE(pids(seen.just_closed).count(d.pid)) << "network process gone at the close";
      EXPECT_TRUE(pids(seen.reopened).count(d.pid)) << "network process not reused";
    }
  EXPECT_TRUE(seen.after_grace.empty()) << seen.after_grace.size() << " WebKit processes after the grace";
  // The pages are painted in the web process: this one never maps GL drivers.
  for (const auto& lib : seen.mesa_open) ADD_FAILURE() << "mapped while the window is open: " << lib;
  for (const auto& lib : seen.mesa_after_grace) ADD_FAILURE() << "still mapped after the grace: " << lib;
}

}  // namespace
