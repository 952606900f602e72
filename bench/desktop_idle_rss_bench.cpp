// The desktop role at rest: the real ravlek-qes-helper under an Xvfb of its
// own, with a profile approving SoftHSM2 and the fixture tokens, measured
// once its set-up has ended and before any window is open. Reports the
// resident set of the helper alone and with its child processes (kB), and the
// time from start to the end of set-up. The helper runs in the namespace
// harness (loopback only, no name server), so its certificate download
// fails at once on the name lookup and nothing leaves the machine.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "ravlek/platform/spawn.hpp"
#include "ravlek/test/netns.hpp"
#include "ravlek/test/processes.hpp"
#include "ravlek/test/temp_dir.hpp"
#include "ravlek/test/softhsm_home.hpp"

namespace {

namespace test = ravlek::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// VmRSS of /proc/<pid>/status in kB, 0 when the process is gone.
long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The helper and the processes it started (WebKit's among them).
long with_children_rss_kb(pid_t helper) {
  long total = rss_kb(helper);
  for (pid_t child : ravlek::platform::child_pids_of(helper)) total += rss_kb(child);
  return total;
}

void BM_DesktopRoleIdleRss(benchmark::State& state) {
  test::Xvfb xvfb;
  if (xvfb.display().empty()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  test::SoftHsmHome tokens;
  test::TempDir scratch;  // the user's config, state, cache and runtime folders
  const std::string dir = scratch.path().string();
  const fs::path log = scratch / "helper.log";
  long helper_kb = 0, with_children_kb = 0;
  double setup_ms = 0;
  for (auto _ : state) {
    fs::remove(log);
    const auto start = std::chrono::steady_clock::now();
    // The harness execs the helper in place: the PID is the helper's.
    test::NetnsOptions ns;
    ns.dir = scratch / "ns";
    const pid_t pid = test::spawn_group(
        test::netns_command(ns, {std::string(RAVLEK_BIN_DIR) + "/ravlek-qes-helper"}),
        std::vector<std::string>{tokens.home_env(), tokens.conf_env(), "XDG_CONFIG_HOME=" + dir + "/config",
                                 "XDG_STATE_HOME=" + dir + "/state", "XDG_RUNTIME_DIR=" + dir,
                                 "XDG_CACHE_HOME=" + dir + "/cache", "XDG_DATA_HOME=" + dir + "/data",
                                 "DISPLAY=" + xvfb.display(), "NO_COLOR=1", "NO_AT_BRIDGE=1", "PATH=/usr/bin:/bin"},
        log);
    bool ready = false;
    for (int i = 0; i < 3000 && !ready; ++i) {
      std::this_thread::sleep_for(10ms);
      ready = test::read_file(log).find("SETUP: exit OK") != std::string::npos;
    }
    setup_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!ready) {
      test::stop_group(pid);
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

}  // namespace
