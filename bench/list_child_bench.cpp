// One certificate-list child of ravlek-qes-helper, end to end: spawn with the
// child-mode variable, admission against config.json, SoftHSM2 loaded and
// initialised, both fixture tokens listed, output read, child reaped.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ravlek/test/processes.hpp"
#include "ravlek/test/softhsm_home.hpp"

namespace {

// Spawns the child and reads its standard output to the end; returns the
// number of bytes read, or -1 when the child failed.
long run_list_child(const std::vector<std::string>& env) {
  const auto run = ravlek::test::run_to_end({std::string(RAVLEK_BIN_DIR) + "/ravlek-qes-helper"}, env);
  return run && run->exit_code == 0 ? static_cast<long>(run->out.size()) : -1;
}

void BM_ListChildSoftHsmTwoTokens(benchmark::State& state) {
  // The fixture tokens in a folder of their own, and a HOME that approves
  // SoftHSM2's canonical path.
  static ravlek::test::SoftHsmHome setup;
  const std::vector<std::string> env = {setup.home_env(), setup.conf_env(),
                                        "RAVLEK_LIST_CERTS_MODULE=" + setup.module(), "PATH=/usr/bin:/bin"};
  for (auto _ : state) {
    const long bytes = run_list_child(env);
    if (bytes <= 0) {
      state.SkipWithError("list child failed");
      break;
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ListChildSoftHsmTwoTokens)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
