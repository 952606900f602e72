// The certificate-list child runs ravlek-qes-helper itself, so everything the
// helper links costs every child start. This measures one list child against
// SoftHSM2 (both fixture tokens) next to bare-list-certs, a program linked
// against nothing but libc and libcrypto that does the same PKCS#11 work, and
// reports their ratio; it must stay within 1.3 (the GUI stack, loaded only by
// the desktop role, would make it several times that).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ravlek/test/processes.hpp"
#include "ravlek/test/softhsm_home.hpp"

namespace {

// Start to exit of one program, its output read to the end; negative when it failed.
double run_seconds(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  const auto start = std::chrono::steady_clock::now();
  const auto run = ravlek::test::run_to_end(args, env);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const bool ok = run && run->exit_code == 0 && run->out.find("<<RAVLEK_LIST_JSON_END>>") != std::string::npos;
  return ok ? s : -1;
}

void BM_ListChildAgainstBareProgram(benchmark::State& state) {
  // Fixture tokens in a folder of their own and a HOME that approves SoftHSM2.
  static ravlek::test::SoftHsmHome setup;
  const std::vector<std::string> env = {setup.home_env(), setup.conf_env(), "PATH=/usr/bin:/bin"};
  std::vector<std::string> child_env = env;
  child_env.push_back("RAVLEK_LIST_CERTS_MODULE=" + setup.module());
  std::vector<double> helper, bare;
  for (auto _ : state) {
    // Interleaved, so that both see the same machine load.
    const double h = run_seconds({RAVLEK_BIN_DIR "/ravlek-qes-helper"}, child_env);
    const double b = run_seconds({RAVLEK_BIN_DIR "/bare-list-certs", setup.module()}, env);
    if (h < 0 || b < 0) {
      state.SkipWithError(h < 0 ? "list child failed" : "bare program failed");
      return;
    }
    helper.push_back(h);
    bare.push_back(b);
  }
  // Medians: a busy machine (parallel builds) adds long outliers to both.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double h = median(helper), b = median(bare);
  state.counters["helper_ms"] = 1000 * h;
  state.counters["bare_ms"] = 1000 * b;
  state.counters["ratio"] = h / b;
  if (h / b > 1.3)
    state.SkipWithError((std::to_string(1000 * h) + " ms: the list child is " + std::to_string(h / b) +
                         "x the bare program (" + std::to_string(1000 * b) + " ms)")
                            .c_str());
}
BENCHMARK(BM_ListChildAgainstBareProgram)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
