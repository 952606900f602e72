// The GTK/WebKit shell under an Xvfb of the test's own: a page calls commands
// and gets replies that carry its window's label; inline script and scripts
// from the network do not run; navigation away and new windows are refused;
// events reach listening pages; the window is really drawn; closing the last
// window leaves the loop (and the real helper) running.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "ravlek/bridge/ui/assets.hpp"
#include "ravlek/bridge/ui/gtk_shell.hpp"
#include "ravlek/test/display_test.hpp"
#include "ravlek/test/processes.hpp"
#include "ravlek/test/temp_dir.hpp"

extern char** environ;

namespace ui = ravlek::bridge::ui;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A loopback HTTP server that only counts who comes.
class CountingServer {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, and getsockname reads the
  // choice back. The thread starts last because it needs the listening socket.
  CountingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!done_) {
        // The 100 ms timeout brings the thread back to done_ regularly. A plain blocking accept
        // would leave the destructor's join waiting for a visitor who never comes.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        // Counted on connection, before any request is read, so even a visitor that sends nothing
        // is noticed.
        ++count_;
        // If a page did load this as a script, window.fromNetwork would be 1 and the page would
        // report it. The length passed to write leaves out the terminating zero byte.
        const char reply[] = "HTTP/1.0 200 OK\r\nContent-Type: text/javascript\r\n\r\nwindow.fromNetwork = 1;\n";
        (void)!write(c, reply, sizeof reply - 1);
        close(c);
      }
    });
  }
  // The order matters: the flag ends the loop, the join waits until the thread has stopped using
  // fd_, and only then is the socket closed.
  ~CountingServer() {
    done_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int count() const { return count_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The page tries three scripts: an inline one that would record "inline", one from the counting
// server, and test.js from its own origin, which is the one expected to run. The image is a second
// attempt to reach the network. The background colour is what the screenshot check measures later.
// PORT is filled in by config().
const char* kPage = R"(<!doctype html>
<html lang="tr"><head><meta charset="utf-8"><title>Bridge test</title>
<style nonce="__RAVLEK_STYLE_NONCE__">html, body { margin: 0; height: 100%; background: #1f6feb; color: #fff; font: 32px sans-serif; }</style>
<script>window.ravlek.invoke("record", { what: "inline", value: null });</script>
<script src="http://127.0.0.1:PORT/evil.js"></script>
<script src="test.js"></script>
</head><body><h1>Ravlek bridge</h1><img src="http://127.0.0.1:PORT/img.png" alt=""></body></html>
)";

// Each step is awaited, so a page's records arrive in script order and "listening" or
// "listen-refused" marks the end of the first steps. rec turns undefined into null because JSON
// would otherwise drop the key. The "navigate" handler tries a popup and a navigation, then
// reports "still-here" after 1.5 seconds; that timer fires only if the page was not replaced.
const char* kScript = R"((async () => {
  const rec = (what, value) => window.ravlek.invoke("record", { what, value: value === undefined ? null : value });
  await rec("echo", await window.ravlek.invoke("echo", { x: 1, s: "ç" }));
  try { await window.ravlek.invoke("no_such_command", {}); await rec("unknown", "resolved"); }
  catch (e) { await rec("unknown", e); }
  try { await window.ravlek.invoke("fails", {}); } catch (e) { await rec("failed", e); }
  await rec("async", await window.ravlek.invoke("echo_async", {}));
  await rec("ordered-text", JSON.stringify(await window.ravlek.invoke("ordered", {})));
  await rec("network-script-ran", window.fromNetwork === 1);
  try {
    await window.ravlek.listen("ping", (e) => rec("event", e.payload).then(() => rec("event-text", JSON.stringify(e.payload))));
    await window.ravlek.listen("navigate", () => {
      try { window.open("http://127.0.0.1:PORT/popup"); } catch (e) {}
      location.href = "http://127.0.0.1:PORT/nav";
      setTimeout(() => rec("still-here", location.href), 1500);
    });
    await rec("listening", location.href);
  } catch (e) { await rec("listen-refused", e); }
})();
)";

// One "record" command as the handler received it. The window comes from the shell's invocation,
// not from anything the page wrote in its arguments.
struct Record {
  ui::CallingWindow window;
  std::string what;
  json value;
};

// The tests rely on this screen size: the window positions, the share of coloured pixels and the
// expected work area of 768 all follow from 1024x768.
class GtkShellTest : public ravlek::test::DisplayTest {
 protected:
  GtkShellTest() : DisplayTest("1024x768x24") {}

  // Builds a fresh configuration for each shell. The server member is already listening by now, so
  // its real port can be written into the page and the script.
  ui::ShellConfig config() {
    const std::string port = std::to_string(server.port());
    auto catalog = std::make_shared<const ui::AssetCatalog>(std::vector<ui::AssetEntry>{
        {"/test.html", replace_all(kPage, "PORT", port), ""},
        {"/test.js", replace_all(kScript, "PORT", port), ""},
    });
    ui::ShellConfig c;
    // RAVLEK_TEST_WEB_DEBUG=1 shows the pages' console and the shell's log.
    if (std::getenv("RAVLEK_TEST_WEB_DEBUG")) {
      c.developer_tools = true;
      c.log = [](int level, std::string_view target, std::string_view message) {
        std::fprintf(stderr, "[%d] %.*s: %.*s\n", level, int(target.size()), target.data(), int(message.size()),
                     message.data());
      };
    }
    c.assets = ui::make_asset_server(catalog, "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'");
    // Only the main window may listen to events. The "about" window loads the same script and is
    // therefore refused at its first listen call, which gives the test its "listen-refused"
    // record.
    c.grants = [](std::string_view op, std::string_view label) {
      return (op == "event:listen" || op == "event:unlisten") && label == "sistem-kontrol";
    };
    return c;
  }

  // Waits (off the event loop) until pred holds for the records.
  bool wait_for(const std::function<bool(const std::vector<Record>&)>& pred, std::chrono::seconds limit = 30s) {
    // The predicate runs with the mutex held, so it must read the vector it is given and not call
    // value_of, which locks the same mutex. The result is false if the limit passes first. Waiting
    // on the loop thread would block the handler that adds the records.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return pred(records); });
  }
  // Takes no lock, because it is called from wait_for predicates, where the mutex is already held.
  static bool has(const std::vector<Record>& rs, const std::string& label, const std::string& what) {
    for (const auto& r : rs)
      if (r.window.label == label && r.what == what) return true;
    return false;
  }
  // Takes the lock itself and returns the first match. A missing record gives null, the same as a
  // record whose value was null.
  json value_of(const std::string& label, const std::string& what) {
    std::lock_guard lock(mutex);
    for (const auto& r : records)
      if (r.window.label == label && r.what == what) return r.value;
    return nullptr;
  }

  CountingServer server;
  // Guards records, which the command handler fills on the loop thread while the driver thread
  // waits on them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Record> records;
};

// First in the file: once GTK has opened a display in this process it stays open.
TEST(GtkShellNoDisplay, LoadingWithoutADisplayFailsCleanly) {
  // Both variables have to go, since GTK would otherwise fall back from one display system to the
  // other.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  auto loaded = ui::load_gtk_shell(ui::ShellConfig{});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, ui::ShellErrorKind::NoDisplay) << ui::display(loaded.error());
}

TEST_F(GtkShellTest, PagesTalkToTheProgramUnderThePolicy) {
  auto loaded = ui::load_webkit_shell(config());
  ASSERT_TRUE(loaded) << ui::display(loaded.error());
  std::unique_ptr<ui::Shell> shell = std::move(*loaded);

  // Filled by the command handler on the loop thread and joined only after run() has returned, so
  // it needs no lock.
  std::vector<std::thread> repliers;
  std::vector<ui::WindowEvent> window_events;
  std::atomic<bool> prevented_exit{false};
  // Returning true means the command was taken and its reply is or will be sent. Returning false
  // leaves the answer to the shell, which rejects the call with "command no_such_command not
  // found".
  shell->set_command_handler([&](ui::Invocation& inv) {
    EXPECT_TRUE(shell->on_event_loop_thread());
    if (inv.command == "record") {
      std::lock_guard lock(mutex);
      records.push_back({inv.window, inv.args.value("what", ""), inv.args.value("value", json(nullptr))});
      changed.notify_all();
      inv.reply.ok(nullptr);
      return true;
    }
    if (inv.command == "echo") {
      // The label and instance sit beside the page's arguments rather than being merged with them,
      // so a page cannot replace them by sending keys of the same name.
      inv.reply.ok({{"label", inv.window.label}, {"instance", inv.window.instance}, {"args", inv.args}});
      return true;
    }
    if (inv.command == "ordered") {
      // A plain json object sorts its keys and would put "alpha" before "zeta". The ordered type
      // keeps them as inserted, at the inner level too, and the page's JSON text is later compared
      // with that order.
      nlohmann::ordered_json v;
      v["zeta"] = 1;
      v["alpha"] = {{"y", true}, {"b", false}};
      inv.reply.ok(std::move(v));
      return true;
    }
    if (inv.command == "fails") {
      inv.reply.fail("WRONG_WINDOW");
      return true;
    }
    if (inv.command == "echo_async") {
      // A task command: answered from another thread, marshalled back by the shell.
      repliers.emplace_back([reply = std::move(inv.reply), label = inv.window.label]() mutable {
        // The pause lets the handler return first, so the answer really comes after the call. The
        // reply was moved and the label copied into the thread because inv is only a reference
        // lent to the handler.
        std::this_thread::sleep_for(50ms);
        reply.ok({{"label", label}, {"from", "worker"}});
      });
      return true;
    }
    return false;
  });
  // Two listeners of one label each hear its window; a listener of another
  // label hears nothing of it.
  std::vector<std::string> second_listener;
  // "about" has two listeners and "pin-dialog" has one but never opens. Closing "about" should
  // therefore add exactly one entry to second_listener, and a wrongly routed event would add one
  // starting with "wrong".
  shell->listen_window("about", [&](const ui::WindowEvent& e) { window_events.push_back(e); });
  shell->listen_window("sistem-kontrol", [&](const ui::WindowEvent& e) { window_events.push_back(e); });
  shell->listen_window("about", [&](const ui::WindowEvent& e) { second_listener.push_back(e.window.label); });
  shell->listen_window("pin-dialog", [&](const ui::WindowEvent& e) { second_listener.push_back("wrong " + e.window.label); });
  // A request without a code comes when the last window goes, and refusing it keeps the loop
  // running. Other events must pass: if the final exit(0) were refused as well, run() would not
  // return.
  shell->set_run_event_handler([&](const ui::RunEvent& e) {
    if (e.kind == ui::RunEventKind::ExitRequested && !e.code) {
      prevented_exit = true;
      return ui::RunEventAnswer::PreventExit;
    }
    return ui::RunEventAnswer::Continue;
  });

  // Written by the driver thread alone and read after the join. Only the first failure is kept,
  // since later ones may just follow from it.
  std::string failure;
  std::thread driver([&] {
    auto check = [&](bool ok, const std::string& what) {
      if (!ok && failure.empty()) failure = what;
      return ok;
    };
    ui::WindowOptions main_opts;
    main_opts.label = "sistem-kontrol";
    // The query and fragment are not part of the catalog key "/test.html", so the window loads
    // only if the asset lookup leaves them out.
    main_opts.page = "test.html?first=1#top";
    main_opts.title = "Bridge test";
    main_opts.size = {640, 480};
    main_opts.min_size = ui::Size{320, 240};
    // The main window covers x from 0 to 640 and "about" covers 660 to 960, so both fit on the
    // screen without overlapping and both count in full in the screenshot.
    main_opts.position = ui::Position{0, 0};
    auto first = shell->open_window(main_opts);  // from another thread: waits for the loop
    ui::WindowOptions about = main_opts;
    about.label = "about";
    about.page = "test.html";
    about.position = ui::Position{660, 0};
    about.size = {300, 300};
    auto second = shell->open_window(about);
    check(first && second, "windows did not open");
    check(!shell->open_window(about), "a second window with the same label opened");
    ui::WindowOptions bad = about;
    // The label is changed to an unused one so that the address is the only reason left for a
    // refusal.
    bad.label = "other";
    bad.page = "http://127.0.0.1/x.html";
    check(!shell->open_window(bad), "a page outside our scheme was accepted");
    check(shell->window_exists("about") && shell->window_exists("sistem-kontrol"), "labels not known");
    // If the second window failed to open, the expected value is an empty optional, which avoids
    // reading through a failed result.
    check(shell->window_instance("about") == (second ? std::optional(second->instance) : std::nullopt),
          "instance mismatch");

    // Both windows must reach this point before anything is emitted, because an event sent before
    // its page listens is dropped. If they do not, the event and screenshot steps are skipped and
    // the driver goes straight on to shutting down.
    if (check(wait_for([](const auto& rs) {
                return has(rs, "sistem-kontrol", "listening") && has(rs, "about", "listen-refused");
              }),
              "pages did not finish their first steps")) {
      shell->emit("about", "ping", {{"n", 1}});  // not listening: dropped
      // Written with "text" before "n", the reverse of sorted order, so the page's text form of
      // the payload shows whether the order survived.
      nlohmann::ordered_json payload;
      payload["text"] = "Ş";
      payload["n"] = 7;
      shell->emit("sistem-kontrol", "ping", std::move(payload));
      check(wait_for([](const auto& rs) { return has(rs, "sistem-kontrol", "event"); }), "event did not arrive");
      shell->emit("sistem-kontrol", "navigate", nullptr);
      check(wait_for([](const auto& rs) { return has(rs, "sistem-kontrol", "still-here"); }),
            "page did not survive the navigation attempt");
      std::this_thread::sleep_for(300ms);
      // Placed next to the binary directory rather than in the temporary home, so the picture is
      // still there after the test.
      const std::filesystem::path shot = std::filesystem::path(RAVLEK_BIN_DIR).parent_path() / "test-artifacts";
      std::filesystem::create_directories(shot);
      const std::string png = (shot / "gtk-shell-window.png").string();
      check(std::system(("import -window root " + png).c_str()) == 0, "screenshot failed");
      // The share of the screen in the page's own colour (which the nonce'd
      // style sets): black for everything else, white for that colour.
      FILE* p = popen(("convert " + png +
                       " -alpha off -fill black +opaque '#1f6feb' -fill white -opaque '#1f6feb'"
                       " -format '%[fx:mean]' info:")
                          .c_str(),
                      "r");
      // The buffer stays zeroed if the command cannot start or prints nothing, and atof then gives
      // 0, which fails the check. The windows cover 640 x 480 + 300 x 300 = 397200 of 786432
      // pixels, about 0.5, so a limit of 0.3 leaves room for the heading text.
      char buf[64] = {0};
      if (p) {
        (void)!fgets(buf, sizeof buf, p);
        pclose(p);
      }
      // The two windows cover about half of the 1024 x 768 screen.
      check(std::atof(buf) > 0.3, std::string("screenshot shows too little of the page: ") + buf);
    }
    // The two ways of removing a window are used in turn: close_window is reported with
    // closed_by_user true, destroy_window with false. The checks on window_events depend on this
    // order.
    shell->close_window("about");
    if (first) shell->destroy_window("sistem-kontrol", first->instance + 100);  // another instance: ignored
    // Gives a wrongly accepted destroy time to take effect before the window is looked up.
    std::this_thread::sleep_for(200ms);
    check(shell->window_exists("sistem-kontrol"), "destroy of another instance took effect");
    shell->destroy_window("sistem-kontrol", std::nullopt);
    // The loop runs on with no window.
    for (int i = 0; i < 50 && !prevented_exit; ++i) std::this_thread::sleep_for(100ms);
    // The posted task runs only if the loop is still turning. The limit of five seconds turns a
    // stopped loop into a reported failure instead of a hang.
    std::promise<void> alive;
    shell->post([&] { alive.set_value(); });
    check(alive.get_future().wait_for(5s) == std::future_status::ready, "loop stopped after the last window");
    check(!shell->window_exists("about") && !shell->window_exists("sistem-kontrol"), "windows still listed");
    shell->exit(0);
  });
  // The loop runs on the test's own thread until the driver calls exit(0). The driver has to be
  // started before this, because nothing after it runs until then.
  int code = shell->run();
  driver.join();
  // No new replier can be added once the loop has ended, so the vector is stable while it is
  // walked.
  for (auto& t : repliers) t.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(failure, "");

  // Replies carried the label from our side, and each window's own instance.
  json echo = value_of("sistem-kontrol", "echo");
  EXPECT_EQ(echo["label"], "sistem-kontrol");
  // The "ç" also shows that text outside ASCII survives the way from page to program and back.
  EXPECT_EQ(echo["args"], (json{{"x", 1}, {"s", "ç"}}));
  EXPECT_EQ(value_of("about", "echo")["label"], "about");
  EXPECT_NE(echo["instance"], value_of("about", "echo")["instance"]);
  EXPECT_EQ(value_of("about", "unknown"), json("command no_such_command not found"));
  EXPECT_EQ(value_of("about", "failed"), json("WRONG_WINDOW"));
  EXPECT_EQ(value_of("sistem-kontrol", "async"), (json{{"label", "sistem-kontrol"}, {"from", "worker"}}));
  EXPECT_EQ(value_of("about", "listen-refused"), json("event:listen not allowed on window \"about\""));
  // Comparing as json ignores key order, so this checks only the content; the order is checked on
  // the text form.
  EXPECT_EQ(value_of("sistem-kontrol", "event"), (json{{"n", 7}, {"text", "Ş"}}));
  // The page reads keys in the order the program wrote them.
  EXPECT_EQ(value_of("sistem-kontrol", "event-text"), json(R"({"text":"Ş","n":7})"));
  EXPECT_EQ(value_of("sistem-kontrol", "ordered-text"), json(R"({"zeta":1,"alpha":{"y":true,"b":false}})"));
  EXPECT_EQ(value_of("sistem-kontrol", "network-script-ran"), json(false));
  // rfind with position 0 is a prefix test. The address may still carry its query and fragment,
  // but a completed navigation would have left one starting with http.
  EXPECT_EQ(value_of("sistem-kontrol", "still-here").get<std::string>().rfind("ravlek://app/test.html", 0), 0u);
  {
    std::lock_guard lock(mutex);
    for (const auto& r : records) {
      EXPECT_NE(r.what, "inline") << "an inline script ran in " << r.window.label;
      if (r.what == "event") {
        EXPECT_EQ(r.window.label, "sistem-kontrol") << "an event reached a window not listening";
      }
    }
  }
  // Covers all four attempts at once: the script, the image, the popup and the navigation.
  EXPECT_EQ(server.count(), 0) << "the page reached the network";
  EXPECT_TRUE(prevented_exit);
  // An assertion rather than an expectation, because the next lines index the vector.
  ASSERT_EQ(window_events.size(), 2u);
  EXPECT_EQ(window_events[0].window.label, "about");
  EXPECT_TRUE(window_events[0].closed_by_user);
  EXPECT_EQ(window_events[1].window.label, "sistem-kontrol");
  EXPECT_FALSE(window_events[1].closed_by_user);
  EXPECT_EQ(second_listener, std::vector<std::string>{"about"});
}

// Runs the event loop here while `drive` runs on another thread; the loop
// ends after it. Returns what drive reported (empty: all well).
std::string drive_shell(ui::Shell& shell, const std::function<std::string()>& drive) {
  // Refuses exit requests without a code, so a test may destroy its last window and open another
  // without ending the loop.
  shell.set_run_event_handler([](const ui::RunEvent& e) {
    return e.kind == ui::RunEventKind::ExitRequested && !e.code ? ui::RunEventAnswer::PreventExit
                                                                : ui::RunEventAnswer::Continue;
  });
  std::string failure;
  // drive needs its own thread because open_window, called from outside the loop, waits for the
  // loop to do the work. failure is written before exit(0) and read after the join, so it needs no
  // lock. drive has to return, or the loop is never told to stop.
  std::thread driver([&] {
    failure = drive();
    shell.exit(0);
  });
  EXPECT_EQ(shell.run(), 0);
  driver.join();
  return failure;
}

// The functions field of _MOTIF_WM_HINTS of the window titled `title`
// (1, "all", when GDK set none), or -1 while it is not there yet.
long motif_functions(const std::string& title, std::string* window_type) {
  // The anchors make the title match as a whole, so "functions 1" would not find "functions 10".
  // No match, or a tool that fails, gives -1 and the caller tries again.
  auto found = ravlek::test::run_to_end({"/usr/bin/xdotool", "search", "--name", "^" + title + "$"});
  if (!found || found->exit_code != 0 || found->out.empty()) return -1;
  const std::string id = found->out.substr(0, found->out.find('\n'));
  auto props = ravlek::test::run_to_end({"/usr/bin/xprop", "-id", id, "_MOTIF_WM_HINTS", "_NET_WM_WINDOW_TYPE"});
  if (!props || props->exit_code != 0) return -1;
  const std::string& out = props->out;
  // 28 is the length of the searched text, so the copy starts at the value and runs to the end of
  // the line. If the property is absent, the caller's string is left unchanged.
  if (auto t = out.find("_NET_WM_WINDOW_TYPE(ATOM) = "); t != std::string::npos)
    *window_type = out.substr(t + 28, out.find('\n', t) - t - 28);
  auto at = out.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = ");
  if (at == std::string::npos) return 1;
  unsigned long flags = 0, functions = 0;
  // 35 is the length of the property name, its type and the equals sign, so the scan starts at the
  // first number. The functions field counts only when bit 1 of the flags is set: "0x1, 0x11"
  // gives 17, while "0x2, 0x11" gives 1.
  if (std::sscanf(out.c_str() + at + 35, "0x%lx, 0x%lx", &flags, &functions) != 2) return -1;
  return (flags & 1) ? static_cast<long>(functions) : 1;
}

TEST_F(GtkShellTest, MaximizeAndMinimizeAreWindowManagerFunctions) {
  auto loaded = ui::load_webkit_shell(config());
  ASSERT_TRUE(loaded) << ui::display(loaded.error());
  std::unique_ptr<ui::Shell> shell = std::move(*loaded);
  // Motif function bits: 1 all (the others then taken away), 8 minimize, 16 maximize.
  struct Case {
    bool maximizable, minimizable;
    long functions;
  };
  // With the "all" bit set, each further bit removes a function. A window that cannot be maximized
  // therefore has 1 | 16 = 17, and one that can be neither maximized nor minimized has 25.
  const Case cases[] = {{true, true, 1}, {false, true, 1 | 16}, {true, false, 1 | 8}, {false, false, 1 | 8 | 16}};
  std::string failure = drive_shell(*shell, [&]() -> std::string {
    int n = 0;
    for (const Case& c : cases) {
      ui::WindowOptions o;
      o.label = "w" + std::to_string(n);
      // n goes up here, after the label has used it, so the first case gets "w0" and "functions
      // 0". A new title per case keeps the search from finding the window of the case before.
      o.title = "functions " + std::to_string(n++);
      o.page = "test.html";
      o.size = {200, 150};
      o.resizable = false;
      o.maximizable = c.maximizable;
      o.minimizable = c.minimizable;
      if (!shell->open_window(o)) return o.title + ": did not open";
      // Stays negative until the window and its properties can be read. The loop tries up to 100
      // times with 50 ms between tries, so at least five seconds pass before it gives up.
      long got = -1;
      std::string type;
      for (int i = 0; i < 100 && got < 0; ++i) {
        std::this_thread::sleep_for(50ms);
        got = motif_functions(o.title, &type);
      }
      if (got != c.functions)
        return o.title + ": functions " + std::to_string(got) + ", want " + std::to_string(c.functions);
      // A normal window keeps its taskbar entry (a dialog type would not).
      if (type != "_NET_WM_WINDOW_TYPE_NORMAL") return o.title + ": window type " + type;
      shell->destroy_window(o.label, std::nullopt);
    }
    return "";
  });
  EXPECT_EQ(failure, "");
}

TEST_F(GtkShellTest, TheWorkAreaIsReadOnTheLoopWhileTheWindowIsBuilt) {
  auto loaded = ui::load_webkit_shell(config());
  ASSERT_TRUE(loaded) << ui::display(loaded.error());
  std::unique_ptr<ui::Shell> shell = std::move(*loaded);
  std::optional<ui::WorkArea> seen;
  bool on_loop = false;
  // Starts with a value so that finding it empty afterwards proves the call returned nothing.
  std::optional<ui::WorkArea> off_loop{ui::WorkArea{1, 1}};
  std::string failure = drive_shell(*shell, [&]() -> std::string {
    // Off the loop it answers at once rather than wait for the loop.
    off_loop = shell->primary_work_area();
    ui::WindowOptions o;
    o.label = "pin-dialog";
    o.title = "sized";
    o.page = "test.html";
    // Called while open_window is still waiting for the loop, so the locals it captures by
    // reference are alive and both results are set before drive returns.
    o.size_for_work_area = [&](std::optional<ui::WorkArea> area) {
      seen = area;
      on_loop = shell->on_event_loop_thread();
      return ui::Size{300, 200};
    };
    if (!shell->open_window(o)) return "did not open";
    return "";
  });
  EXPECT_EQ(failure, "");
  EXPECT_EQ(off_loop, std::nullopt);
  EXPECT_TRUE(on_loop);
  // No window manager: the work area is the whole 1024 x 768 screen.
  EXPECT_EQ(seen, (ui::WorkArea{768, 1.0}));
}

TEST_F(GtkShellTest, OpenUrlStartsTheDefaultHttpsHandlerWithTheAddressAsOneArgument) {
  // A private default handler for https: a script that writes its arguments.
  const auto apps = home.path() / "data" / "applications";
  std::filesystem::create_directories(apps);
  std::filesystem::create_directories(home.path() / "config");
  // Set before the shell loads, because GLib reads its XDG directories once and keeps the result.
  setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  const auto args_file = home.path() / "args";
  const auto recorder = home.path() / "record-url";
  // Each argument goes on its own line, so an address split in two would show as two lines. The
  // script writes to a temporary name and then renames it, so once args_file exists its content is
  // complete.
  ravlek::test::write_file(recorder, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                         args_file.string() + ".tmp && mv " + args_file.string() + ".tmp " +
                                         args_file.string() + "\n");
  // The desktop entry runs this file directly, which needs the execute bit.
  std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
  ravlek::test::write_file(apps / "ravlek-test-browser.desktop",
                           "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=" +
                               recorder.string() + " %u\nMimeType=x-scheme-handler/https;\n");
  const std::string mimeapps =
      "[Default Applications]\nx-scheme-handler/https=ravlek-test-browser.desktop\n";
  ravlek::test::write_file(home.path() / "config" / "mimeapps.list", mimeapps);
  ravlek::test::write_file(apps / "mimeapps.list", mimeapps);

  auto loaded = ui::load_webkit_shell(config());
  ASSERT_TRUE(loaded) << ui::display(loaded.error());
  std::unique_ptr<ui::Shell> shell = std::move(*loaded);
  // This address holds a raw space and must be refused; the next one is the same with the spaces
  // encoded or removed and must be accepted. Both keep shell characters such as $(touch ...),
  // which would create a file if the address passed through a shell.
  const std::string url = "https://destek.ravlek.example/yardim?a=1&b=$(touch x);c='d' e#top";
  const std::string spaced_free = "https://destek.ravlek.example/yardim?a=1&b=$(touch%20x);c='d'#top";
  std::string failure = drive_shell(*shell, [&]() -> std::string {
    // The refusals are checked first, while no handler should have run; args_file is then expected
    // from the accepted address.
    auto refused = shell->open_url("http://destek.ravlek.example/");
    if (refused || refused.error().kind != ui::ShellErrorKind::NotHttps) return "an http address was accepted";
    if (shell->open_url(url)) return "an address with a space was accepted";
    auto opened = shell->open_url(spaced_free);
    if (!opened) return "open_url failed: " + ui::display(opened.error());
    for (int i = 0; i < 100 && !std::filesystem::exists(args_file); ++i) std::this_thread::sleep_for(50ms);
    return "";
  });
  EXPECT_EQ(failure, "");
  // Exactly one line means that the quotes, semicolon and ampersand arrived unchanged in a single
  // argument.
  EXPECT_EQ(ravlek::test::read_file(args_file), spaced_free + "\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "x"));
}

TEST_F(GtkShellTest, HelperStartsTheDesktopRoleAndStaysWithNoWindow) {
  const std::filesystem::path log = home.path() / "helper.log";
  setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  setenv("XDG_STATE_HOME", (home.path() / "state").c_str(), 1);
  pid_t pid = ravlek::test::spawn_group({RAVLEK_BIN_DIR "/ravlek-qes-helper"}, std::nullopt, log);
  ASSERT_GT(pid, 0);
  bool alive = true;
  for (int i = 0; i < 30 && alive; ++i) {
    std::this_thread::sleep_for(100ms);
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended, which
    // stops the loop early. The helper has to stay up for 30 rounds of 100 ms, about three
    // seconds.
    alive = waitpid(pid, nullptr, WNOHANG) == 0;
  }
  EXPECT_TRUE(alive) << ravlek::test::read_file(log);
  // Stopped before the log is read for the last checks, so the helper adds nothing more while they
  // run.
  ravlek::test::stop_group(pid);
  std::string out = ravlek::test::read_file(log);
  EXPECT_NE(out.find("ravlek-qes-helper starting"), std::string::npos) << out;
  EXPECT_EQ(out.find("FATAL"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(home.path() / "state" / "ravlek-qes-helper" / "Logs" / "fatal.log"));
}

}  // namespace
