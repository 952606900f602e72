// The desktop role (application object, set-up, the real GTK shell) under an
// Xvfb of the test's own. Its web windows live in a window host child
// process: none runs before the first window, and this process never maps
// WebKit, JavaScriptCore, flite or a GL driver. The PIN window brings the
// host with WebKit's processes; closed from its title bar it cancels its
// request; a second window right after reuses the host; once the (here
// short) grace after the last window has passed the host is gone. A host
// that dies with a PIN window open ends the request as a closed window, and
// the next window gets a new host; exit and restart end the host.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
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

// WebKit and what it brings: JavaScriptCore, the flite speech libraries
// libwebkit2gtk links, Mesa's GL and EGL drivers (DRI, gallium, glapi) and
// the LLVM its software driver pulls in. The GL dispatch libraries (libGL,
// libEGL, libepoxy) are link dependencies of GTK and load with it.
const char* const kWebLibraries[] = {"libwebkit2gtk", "libjavascriptcoregtk", "libflite", "_mesa.so",
                                     "_dri.so",       "libgallium",           "libglapi", "libLLVM"};

// Those of them the process maps.
std::set<std::string> web_libraries_mapped(pid_t pid) {
  std::set<std::string> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string file = line.substr(slash + 1);
    for (const char* lib : kWebLibraries)
      if (file.find(lib) != std::string::npos) found.insert(file);
  }
  return found;
}

// The window hosts among the process's descendants (by their command line).
std::vector<pid_t> window_hosts_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& d : test::descendants_of(pid)) {
    std::ifstream in("/proc/" + std::to_string(d.pid) + "/cmdline");
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(std::string("\0--window-host\0", 15)) != std::string::npos) out.push_back(d.pid);
  }
  return out;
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

  // Runs the desktop role with the real GTK shell and its set-up; `drive`
  // runs on a thread of its own once the PIN state is there and returns the
  // first failure, or nothing. The loop ends after it.
  std::string run_app(const std::function<std::string(desktop::App&, const bridge::PinDialogHost&,
                                                      ui::PinDialogState&)>& drive) {
    ui::ShellConfig config = desktop::shell_config(desktop::build_app_context(ui::AssetCatalog::embedded()));
    config.web_context_grace = kGrace;
    auto shell = ui::load_gtk_shell(std::move(config));
    if (!shell) return ui::display(shell.error());
    // The set-up installs the PIN state on the event loop; the driver reads
    // it only once the set-up has ended.
    std::atomic<bool> set_up{false};
    desktop::AppOptions options;
    options.setup = [&set_up](desktop::App& a) {
      auto done = desktop::setup_app(a);
      set_up = true;
      return done;
    };
    desktop::App app(desktop::build_app_context(ui::AssetCatalog::embedded()), std::move(*shell),
                     ui::default_command_bodies(), std::move(options));
    std::string failure;
    std::thread driver([&] {
      std::shared_ptr<ui::PinDialogState> pin_state;
      if (!wait_until([&] { return set_up.load() && (pin_state = app.state().pin_dialog) != nullptr; }, 30s)) {
        failure = "set-up did not install the PIN state";
      } else {
        std::this_thread::sleep_for(1s);  // the set-up's tasks settle
        const bridge::PinDialogHost host{&app.shell(), pin_state};
        failure = drive(app, host, *pin_state);
      }
      app.shell().exit(0);
    });
    const int code = app.run();
    driver.join();
    if (code != 0 && failure.empty()) failure = "the loop ended with " + std::to_string(code);
    return failure;
  }

  // A PIN request through the flow's own window function; its answer.
  static std::future<bridge::PinDialogResult> open_pin(desktop::App& app, const bridge::PinDialogHost& host) {
    auto answer = std::make_shared<std::promise<bridge::PinDialogResult>>();
    boost::asio::co_spawn(
        app.pool(),
        [&host, answer]() -> boost::asio::awaitable<void> {
          answer->set_value(
              co_await bridge::show_pin_dialog(host, "Kart 1", "AY\xC5\x9E" "E", "", bridge::PinNotice::None, {}));
        },
        boost::asio::detached);
    return answer->get_future();
  }

  static bool window_ready(ui::PinDialogState& pin_state) {
    std::lock_guard lock(pin_state.mutex);
    return pin_state.pending && pin_state.pending->window_instance.has_value();
  }

  // The request ended as a window closed without a PIN: a cancel.
  static bool cancelled(std::future<bridge::PinDialogResult>& answer) {
    if (answer.wait_for(10s) != std::future_status::ready) return false;
    auto result = answer.get();
    return result.has_value() && !result->pin.has_value() && !result->switch_to.has_value();
  }

  // The one window host, once it shows a page with WebKit's processes.
  static std::optional<pid_t> host_with_page(pid_t self) {
    std::optional<pid_t> found;
    wait_until(
        [&] {
          const auto hosts = window_hosts_of(self);
          if (hosts.size() != 1) return false;
          const auto web = test::webkit_processes_of(hosts[0]);
          if (count_named(web, "WebKitNetwork") != 1 || count_named(web, "WebKitWebProces") < 1) return false;
          found = hosts[0];
          return true;
        },
        15s);
    return found;
  }
};

TEST_F(WebKitLifetime, WebKitRunsOnlyInTheWindowHostWhileWindowsAreInUse) {
  test::Profile profile;
  const pid_t self = getpid();
  struct Seen {
    std::vector<pid_t> hosts_at_rest, hosts_after_grace;
    std::vector<test::Descendant> webkit_at_rest, open, just_closed, reopened, after_grace;
    pid_t host = -1, host_just_closed = -1, host_reopened = -1;
    std::set<std::string> mapped_at_rest, mapped_open, mapped_after_grace, mapped_in_host;
    bool first_cancelled = false;
  } seen;
  const std::string failure = run_app([&](desktop::App& app, const bridge::PinDialogHost& host,
                                          ui::PinDialogState& pin_state) -> std::string {
    seen.hosts_at_rest = window_hosts_of(self);
    seen.webkit_at_rest = test::webkit_processes_of(self);
    seen.mapped_at_rest = web_libraries_mapped(self);

    auto first = open_pin(app, host);
    if (!wait_until([&] { return window_ready(pin_state); }, 15s)) return "the PIN window did not open";
    const auto shown_by = host_with_page(self);
    if (!shown_by) return "no window host with WebKit's processes while the window is open";
    seen.host = *shown_by;
    seen.open = test::webkit_processes_of(seen.host);
    seen.mapped_open = web_libraries_mapped(self);
    seen.mapped_in_host = web_libraries_mapped(seen.host);
    // The title bar's close: the request is cancelled from the host side.
    app.shell().close_window(std::string(ui::kPinDialogLabel));
    seen.first_cancelled = cancelled(first);
    const auto hosts = window_hosts_of(self);
    seen.host_just_closed = hosts.size() == 1 ? hosts[0] : -1;
    seen.just_closed = test::webkit_processes_of(self);

    auto second = open_pin(app, host);
    if (!wait_until([&] { return window_ready(pin_state); }, 15s)) return "the second PIN window did not open";
    std::this_thread::sleep_for(500ms);
    const auto again = window_hosts_of(self);
    seen.host_reopened = again.size() == 1 ? again[0] : -1;
    seen.reopened = test::webkit_processes_of(self);
    app.shell().close_window(std::string(ui::kPinDialogLabel));
    if (!cancelled(second)) return "closing the second window did not cancel";

    wait_until([&] { return window_hosts_of(self).empty() && test::webkit_processes_of(self).empty(); },
               kGrace + 15s);
    seen.hosts_after_grace = window_hosts_of(self);
    seen.after_grace = test::webkit_processes_of(self);
    seen.mapped_after_grace = web_libraries_mapped(self);
    return "";
  });
  ASSERT_EQ(failure, "");

  EXPECT_TRUE(seen.hosts_at_rest.empty()) << seen.hosts_at_rest.size() << " window hosts before any window";
  EXPECT_TRUE(seen.webkit_at_rest.empty()) << seen.webkit_at_rest.size() << " WebKit processes before any window";
  EXPECT_TRUE(seen.first_cancelled) << "closing the window did not cancel the request";
  // The host shows the page with WebKit (which proves the library names
  // above are the ones mapped) and keeps running right after the close.
  EXPECT_TRUE(std::any_of(seen.mapped_in_host.begin(), seen.mapped_in_host.end(),
                          [](const std::string& f) { return f.rfind("libwebkit2gtk", 0) == 0; }))
      << "the window host does not map WebKit";
  EXPECT_EQ(seen.host_just_closed, seen.host) << "the window host went at the close";
  EXPECT_EQ(seen.host_reopened, seen.host) << "the second window has another host";
  // Right after the close the host's network process is still there, and
  // the next window uses it (a web process serves one page and may end with
  // it).
  for (const auto& d : seen.open)
    if (d.name.rfind("WebKitNetwork", 0) == 0) {
      EXPECT_TRUE(pids(seen.just_closed).count(d.pid)) << "network process gone at the close";
      EXPECT_TRUE(pids(seen.reopened).count(d.pid)) << "network process not reused";
    }
  EXPECT_TRUE(seen.hosts_after_grace.empty()) << "the window host still runs after the grace";
  EXPECT_TRUE(seen.after_grace.empty()) << seen.after_grace.size() << " WebKit processes after the grace";
  // The desktop process itself never maps any of it.
  for (const auto& lib : seen.mapped_at_rest) ADD_FAILURE() << "mapped at rest: " << lib;
  for (const auto& lib : seen.mapped_open) ADD_FAILURE() << "mapped while the window is open: " << lib;
  for (const auto& lib : seen.mapped_after_grace) ADD_FAILURE() << "mapped after the grace: " << lib;
}

TEST_F(WebKitLifetime, AHostThatDiesEndsItsPinRequestAsAClosedWindowAndTheNextWindowGetsANewOne) {
  test::Profile profile;
  const pid_t self = getpid();
  pid_t killed = -1, next = -1;
  bool first_cancelled = false;
  const std::string failure = run_app([&](desktop::App& app, const bridge::PinDialogHost& host,
                                          ui::PinDialogState& pin_state) -> std::string {
    auto first = open_pin(app, host);
    if (!wait_until([&] { return window_ready(pin_state); }, 15s)) return "the PIN window did not open";
    const auto shown_by = host_with_page(self);
    if (!shown_by) return "no window host while the window is open";
    killed = *shown_by;
    ::kill(killed, SIGKILL);
    first_cancelled = cancelled(first);
    if (!wait_until([&] { return !app.shell().window_exists(ui::kPinDialogLabel); }, 10s))
      return "the window of the dead host is still recorded";

    auto second = open_pin(app, host);
    if (!wait_until([&] { return window_ready(pin_state); }, 15s)) return "no PIN window after the host died";
    if (const auto again = host_with_page(self)) next = *again;
    app.shell().close_window(std::string(ui::kPinDialogLabel));
    if (!cancelled(second)) return "closing the window of the new host did not cancel";
    return "";
  });
  ASSERT_EQ(failure, "");
  EXPECT_TRUE(first_cancelled) << "the request of the dead host's window did not end as a closed window";
  EXPECT_GT(next, 0) << "no new window host";
  EXPECT_NE(next, killed);
  // The exit came within the grace: it ended the host too.
  EXPECT_TRUE(window_hosts_of(self).empty()) << "a window host outlived the exit";
}

TEST_F(WebKitLifetime, ARestartEndsTheWindowHostBeforeTheProgramIsReplaced) {
  test::Profile profile;
  const pid_t self = getpid();
  std::vector<pid_t> hosts_at_replace{-1};
  std::vector<ui::WindowEvent> events;
  const std::string failure = run_app([&](desktop::App& app, const bridge::PinDialogHost&,
                                          ui::PinDialogState&) -> std::string {
    app.shell().listen_window("probe", [&events](const ui::WindowEvent& e) { events.push_back(e); });
    ui::WindowOptions o;
    o.label = "probe";
    o.title = "probe";
    o.page = "index.html";
    if (!app.shell().open_window(o)) return "the window did not open";
    if (!host_with_page(self)) return "no window host while the window is open";
    std::promise<void> replaced;
    app.shell().restart([&] {
      hosts_at_replace = window_hosts_of(self);
      replaced.set_value();
    });
    if (replaced.get_future().wait_for(10s) != std::future_status::ready) return "the restart did not replace";
    return "";
  });
  ASSERT_EQ(failure, "");
  EXPECT_TRUE(hosts_at_replace.empty()) << "a window host still ran when the program was replaced";
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].closed_by_user);
  EXPECT_FALSE(events[0].lost);
}

}  // namespace
