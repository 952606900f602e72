// The desktop role at rest: the real ravlek-qes-helper under an Xvfb of its
// own, with a profile approving SoftHSM2 and the fixture tokens, measured
// once its set-up has ended and before any window is open. Reports the
// resident set of the helper and of its whole process group (kB), and the
// time from start to the end of set-up. Needs 127.0.0.1:8765 free.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "ravlek/core/app_dirs.hpp"
#include "ravlek/core/middleware.hpp"
#include "ravlek/test/processes.hpp"
#include "ravlek/test/temp_dir.hpp"
#include "ravlek/test/token_fixture.hpp"

namespace {

namespace core = ravlek::core;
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

// The process group of a /proc/<pid>/stat line (field 5, after the name).
pid_t group_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  pid_t ppid = 0, pgrp = -1;
  rest >> state >> ppid >> pgrp;
  return pgrp;
}

long group_rss_kb(pid_t leader) {
  long total = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end && *end == '\0' && pid > 0 && group_of(static_cast<pid_t>(pid)) == leader)
      total += rss_kb(static_cast<pid_t>(pid));
  }
  closedir(d);
  return total;
}

void BM_DesktopRoleIdleRss(benchmark::State& state) {
  test::Xvfb xvfb;
  if (xvfb.display().empty()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  test::TokenCopy tokens;
  test::TempDir home;
  const fs::path config = home / "config";
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  core::Config cfg;
  cfg.pkcs11_module_path = fs::canonical(test::SOFTHSM_MODULE).string();
  cfg.pkcs11_module_sha256 = core::sha256_file_hex(*cfg.pkcs11_module_path).value();
  (void)core::save_config(*core::config_path(), cfg);

  const std::string h = home.path().string();
  const fs::path log = home / "helper.log";
  long helper_kb = 0, group_kb = 0;
  double setup_ms = 0;
  for (auto _ : state) {
    fs::remove(log);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = test::spawn_group(
        {std::string(RAVLEK_BIN_DIR) + "/ravlek-qes-helper"},
        std::vector<std::string>{"HOME=" + h, "XDG_CONFIG_HOME=" + config.string(), "XDG_STATE_HOME=" + h + "/state",
                                 "XDG_RUNTIME_DIR=" + h, "XDG_CACHE_HOME=" + h + "/cache",
                                 "XDG_DATA_HOME=" + h + "/data", "DISPLAY=" + xvfb.display(), tokens.conf_env(),
                                 "NO_COLOR=1", "NO_AT_BRIDGE=1", "PATH=/usr/bin:/bin"},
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
    group_kb = group_rss_kb(pid);
    test::stop_group(pid);
    state.SetIterationTime(setup_ms / 1000.0);
  }
  state.counters["helper_rss_kB"] = static_cast<double>(helper_kb);
  state.counters["group_rss_kB"] = static_cast<double>(group_kb);
  state.counters["setup_ms"] = setup_ms;
}
BENCHMARK(BM_DesktopRoleIdleRss)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
