// The desktop role at rest: the real ravlek-qes-helper under an Xvfb of its
// own with a session bus, a profile approving SoftHSM2 and the fixture
// tokens, measured once its set-up has ended.
//
// BM_DesktopRoleIdleRss: resident set of the helper alone and with its
// children (kB) before any window, and the time to the end of set-up.
// BM_DesktopRoleAtRestAgainstBareGtk: PSS of the helper and all its
// descendants before any window, against a bare C program that initialises
// GTK 3 and shows an AppIndicator with a one-item menu (bare-gtk-indicator),
// medians of the iterations, and the WebKit processes seen.
// BM_DesktopRoleAfterPinWindowGrace: the same once a PIN window (from a sign
// request, cancelled with Escape) has closed and the one-minute grace has
// passed (the window host and WebKit's processes gone with it).
// BM_SignRequestToPinWindow: from a sign request to its PIN window on
// screen, the first window after set-up and a second one within the grace.
// The helper runs in the namespace harness (loopback only, no name server),
// so its certificate download fails at once on the name lookup and nothing
// leaves the machine; the benchmark's wss client joins that namespace.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ravlek/test/netns.hpp"
#include "ravlek/test/processes.hpp"
#include "ravlek/test/softhsm_home.hpp"
#include "ravlek/test/temp_dir.hpp"
#include "ws_test_client.hpp"

namespace {

namespace test = ravlek::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The kB figure of the line starting with `key` in /proc/<pid>/<file>, 0
// when the process is gone.
long proc_kb(pid_t pid, const char* file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return 0;
}

long rss_kb(pid_t pid) { return proc_kb(pid, "status", "VmRSS:"); }

// The helper and the processes it started (WebKit's among them).
long with_children_rss_kb(pid_t helper) {
  long total = rss_kb(helper);
  for (pid_t child : ravlek::test::child_pids_of(helper)) total += rss_kb(child);
  return total;
}

long pss_kb(pid_t pid) { return proc_kb(pid, "smaps_rollup", "Pss:"); }

long tree_pss_kb(pid_t root) {
  long total = pss_kb(root);
  for (const auto& d : test::descendants_of(root)) total += pss_kb(d.pid);
  return total;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// An Xvfb and a session bus of the benchmark's own, and the environment of
// the programs measured under them.
class Desk {
 public:
  Desk() {
    if (xvfb_.display().empty()) return;
    // A socket file, not an abstract one: the helper's network namespace
    // must reach it too.
    auto bus = test::run_to_end({"/usr/bin/dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1",
                                 "--address=unix:path=" + (scratch_ / "bus").string()});
    if (!bus || bus->exit_code != 0) return;
    const auto nl = bus->out.find('\n');
    address_ = bus->out.substr(0, nl);
    bus_pid_ = static_cast<pid_t>(std::stol(bus->out.substr(nl + 1)));
  }
  ~Desk() {
    if (bus_pid_ > 0) kill(bus_pid_, SIGTERM);
  }
  bool ready() const { return !address_.empty(); }
  const std::string& display() const { return xvfb_.display(); }

  std::vector<std::string> env(const test::SoftHsmHome& tokens) const {
    const std::string dir = scratch_.path().string();
    return {tokens.home_env(), tokens.conf_env(), "XDG_CONFIG_HOME=" + dir + "/config",
            "XDG_STATE_HOME=" + dir + "/state", "XDG_RUNTIME_DIR=" + dir, "XDG_CACHE_HOME=" + dir + "/cache",
            "XDG_DATA_HOME=" + dir + "/data", "DISPLAY=" + display(), "DBUS_SESSION_BUS_ADDRESS=" + address_,
            "NO_COLOR=1", "NO_AT_BRIDGE=1", "PATH=/usr/bin:/bin"};
  }
  fs::path log() const { return scratch_ / "helper.log"; }

  // Starts the helper and waits for the end of its set-up; -1 when it did not end.
  pid_t start_helper(const test::SoftHsmHome& tokens, double* setup_ms = nullptr) const {
    fs::remove(log());
    const auto start = std::chrono::steady_clock::now();
    // The harness execs the helper in place: the PID is the helper's.
    test::NetnsOptions ns;
    ns.dir = scratch_ / "ns";
    const pid_t pid =
        test::spawn_group(test::netns_command(ns, {std::string(RAVLEK_BIN_DIR) + "/ravlek-qes-helper"}), env(tokens),
                          log());
    for (int i = 0; i < 3000; ++i) {
      std::this_thread::sleep_for(10ms);
      if (test::read_file(log()).find("SETUP: exit OK") != std::string::npos) {
        if (setup_ms)
          *setup_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        return pid;
      }
    }
    test::stop_group(pid);
    const std::string out = test::read_file(log());
    std::fprintf(stderr, "set-up did not end; the helper wrote:\n%s\n", out.substr(out.size() > 4000 ? out.size() - 4000 : 0).c_str());
    return -1;
  }

  // PSS of the bare GTK + AppIndicator program once it has settled.
  long bare_pss_kb(const test::SoftHsmHome& tokens) const {
    const pid_t pid = test::spawn_group({std::string(RAVLEK_BIN_DIR) + "/bare-gtk-indicator"}, env(tokens),
                                        scratch_ / "bare.log");
    std::this_thread::sleep_for(3s);
    const long kb = tree_pss_kb(pid);
    test::stop_group(pid);
    return kb;
  }

 private:
  test::Xvfb xvfb_;
  test::TempDir scratch_;  // the user's config, state, cache and runtime folders
  std::string address_;
  pid_t bus_pid_ = -1;
};

// One display and bus for all three: a second Xvfb and bus in one run made
// the next helper's start stall now and then.
Desk& shared_desk() {
  static Desk desk;
  return desk;
}

void BM_DesktopRoleIdleRss(benchmark::State& state) {
  Desk& desk = shared_desk();
  if (!desk.ready()) {
    state.SkipWithError("Xvfb or the session bus did not start");
    return;
  }
  test::SoftHsmHome tokens;
  long helper_kb = 0, with_children_kb = 0;
  double setup_ms = 0;
  for (auto _ : state) {
    const pid_t pid = desk.start_helper(tokens, &setup_ms);
    if (pid < 0) {
      state.SkipWithError("set-up did not end");
      break;
    }
    std::this_thread::sleep_for(3s);  // start-up tasks settle
    helper_kb = rss_kb(pid);
    with_children_kb = with_children_rss_kb(pid);
    test::stop_group(pid);
    state.SetIterationTime(setup_ms / 1000.0);
  }
  state.counters["helper_rss_kB"] = static_cast<double>(helper_kb);
  state.counters["with_children_rss_kB"] = static_cast<double>(with_children_kb);
  state.counters["setup_ms"] = setup_ms;
}
BENCHMARK(BM_DesktopRoleIdleRss)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DesktopRoleAtRestAgainstBareGtk(benchmark::State& state) {
  Desk& desk = shared_desk();
  if (!desk.ready()) {
    state.SkipWithError("Xvfb or the session bus did not start");
    return;
  }
  test::SoftHsmHome tokens;
  std::vector<double> helper, bare;
  double webkit = 0;
  for (auto _ : state) {
    bare.push_back(static_cast<double>(desk.bare_pss_kb(tokens)));
    const pid_t pid = desk.start_helper(tokens);
    if (pid < 0) {
      state.SkipWithError("set-up did not end");
      break;
    }
    std::this_thread::sleep_for(3s);  // start-up tasks settle
    helper.push_back(static_cast<double>(tree_pss_kb(pid)));
    webkit = std::max(webkit, static_cast<double>(test::webkit_processes_of(pid).size()));
    test::stop_group(pid);
  }
  state.counters["helper_tree_pss_kB"] = median(helper);
  state.counters["bare_pss_kB"] = median(bare);
  state.counters["ratio"] = median(bare) > 0 ? median(helper) / median(bare) : 0;
  state.counters["webkit_processes"] = webkit;
}
BENCHMARK(BM_DesktopRoleAtRestAgainstBareGtk)->Iterations(3)->Unit(benchmark::kMillisecond);

// The X window id of the visible PIN window, polled every 10 ms for at most
// `limit`; empty when none showed. Returns at the first sight, so the time
// to it is the window's.
std::string await_pin_window(const Desk& desk, std::chrono::milliseconds limit) {
  const std::vector<std::string> env = {"DISPLAY=" + desk.display()};
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto id = test::run_to_end({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^PIN Gerekli$"}, env);
    if (id && !id->out.empty()) return id->out.substr(0, id->out.find('\n'));
    if (std::chrono::steady_clock::now() >= until) return "";
    std::this_thread::sleep_for(10ms);
  }
}

// Sign requests whose PIN windows are cancelled with Escape, one after the
// other, over the first listed certificate that opens one; for each, the
// milliseconds from the request to the window on screen. Empty when none
// opened. Runs on a thread that has joined the helper's network namespace.
std::vector<double> open_and_cancel_pin_windows(const Desk& desk, pid_t helper, int windows) {
  const int ns = ::open(("/proc/" + std::to_string(helper) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) return {};
  const bool joined = ::setns(ns, CLONE_NEWNET) == 0;
  ::close(ns);
  if (!joined) return {};
  test::WsClient client;
  test::WsClientOptions o;
  o.origin = "https://app.ravlek.example";
  o.timeout = 60s;
  if (!client.connect(8765, o).upgraded) return {};
  if (!client.send_text(R"({"action":"list-certs","id":"l"})")) return {};
  auto list = client.read();
  if (!list) return {};
  const auto certs = nlohmann::json::parse(*list, nullptr, false);
  if (!certs.is_object() || !certs.contains("certs")) return {};
  const std::string digest = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // 32 bytes
  const std::vector<std::string> env = {"DISPLAY=" + desk.display()};
  std::vector<double> shown_ms;
  for (const auto& cert : certs["certs"]) {
    const std::string tp = cert.value("thumbprint", "");
    while (static_cast<int>(shown_ms.size()) < windows) {
      const auto asked = std::chrono::steady_clock::now();
      if (!client.send_text(
              nlohmann::json{{"action", "sign"}, {"id", "s"}, {"data", digest}, {"cert_thumbprint", tp}}.dump()))
        return {};
      const std::string window = await_pin_window(desk, 10s);
      if (window.empty()) {
        (void)client.read();  // this certificate was refused before the window
        break;
      }
      shown_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
      std::this_thread::sleep_for(1500ms);  // the page focuses its PIN field
      (void)test::run_to_end({"/usr/bin/xdotool", "windowfocus", "--sync", window}, env);
      (void)test::run_to_end({"/usr/bin/xdotool", "key", "Escape"}, env);
      if (!client.read()) return {};
      // The window is gone before the next request.
      for (int i = 0; i < 200 && !await_pin_window(desk, 0ms).empty(); ++i) std::this_thread::sleep_for(10ms);
    }
    if (static_cast<int>(shown_ms.size()) == windows) break;
  }
  client.close();
  return static_cast<int>(shown_ms.size()) == windows ? shown_ms : std::vector<double>{};
}

void BM_DesktopRoleAfterPinWindowGrace(benchmark::State& state) {
  Desk& desk = shared_desk();
  if (!desk.ready()) {
    state.SkipWithError("Xvfb or the session bus did not start");
    return;
  }
  test::SoftHsmHome tokens;
  std::vector<double> helper, bare, seconds_to_end;
  double webkit_left = 0, children_left = 0;
  for (auto _ : state) {
    bare.push_back(static_cast<double>(desk.bare_pss_kb(tokens)));
    const pid_t pid = desk.start_helper(tokens);
    if (pid < 0) {
      state.SkipWithError("set-up did not end");
      break;
    }
    bool cancelled = false;
    std::thread([&] { cancelled = !open_and_cancel_pin_windows(desk, pid, 1).empty(); }).join();
    if (!cancelled) {
      test::stop_group(pid);
      state.SkipWithError("the PIN window did not open and close");
      break;
    }
    const auto closed = std::chrono::steady_clock::now();
    // The window host goes with the grace, and WebKit's processes with it.
    for (int i = 0; i < 900 && !test::descendants_of(pid).empty(); ++i) std::this_thread::sleep_for(100ms);
    seconds_to_end.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count());
    std::this_thread::sleep_for(3s);  // what the context held is released
    helper.push_back(static_cast<double>(tree_pss_kb(pid)));
    webkit_left = std::max(webkit_left, static_cast<double>(test::webkit_processes_of(pid).size()));
    children_left = std::max(children_left, static_cast<double>(test::descendants_of(pid).size()));
    test::stop_group(pid);
  }
  state.counters["helper_tree_pss_kB"] = median(helper);
  state.counters["bare_pss_kB"] = median(bare);
  state.counters["ratio"] = median(bare) > 0 ? median(helper) / median(bare) : 0;
  state.counters["webkit_processes_left"] = webkit_left;
  state.counters["child_processes_left"] = children_left;
  state.counters["webkit_end_after_close_s"] = median(seconds_to_end);
}
BENCHMARK(BM_DesktopRoleAfterPinWindowGrace)->Iterations(3)->Unit(benchmark::kMillisecond);

// From a sign request to its PIN window on screen: the first window after
// set-up (nothing of the windows running yet) and a second one right after
// the first was cancelled, within the grace.
void BM_SignRequestToPinWindow(benchmark::State& state) {
  Desk& desk = shared_desk();
  if (!desk.ready()) {
    state.SkipWithError("Xvfb or the session bus did not start");
    return;
  }
  test::SoftHsmHome tokens;
  std::vector<double> first, second;
  for (auto _ : state) {
    const pid_t pid = desk.start_helper(tokens);
    if (pid < 0) {
      state.SkipWithError("set-up did not end");
      break;
    }
    std::this_thread::sleep_for(3s);  // start-up tasks settle
    std::vector<double> shown;
    std::thread([&] { shown = open_and_cancel_pin_windows(desk, pid, 2); }).join();
    test::stop_group(pid);
    if (shown.size() != 2) {
      state.SkipWithError("the PIN windows did not open and close");
      break;
    }
    first.push_back(shown[0]);
    second.push_back(shown[1]);
  }
  state.counters["first_window_ms"] = median(first);
  state.counters["second_window_ms"] = median(second);
}
BENCHMARK(BM_SignRequestToPinWindow)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
