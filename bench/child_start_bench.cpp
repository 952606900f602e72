// The child roles run ravlek-qes-helper itself, so everything the helper
// links costs every child start. Each benchmark here runs one kind of child
// interleaved with a bare program linked against nothing but libc and
// libcrypto that does the same work, and reports the medians and their
// ratio:
//   list child (both fixture tokens)    vs bare-list-certs   within 1.15
//   token-flags child (token A's slot)   vs bare-token-flags  within 1.15
//   a child refused at admission, which  vs empty-crypto      within 1.3
//   exits before it loads anything
// A ratio over its limit ends the benchmark with an error naming the times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ravlek/test/processes.hpp"
#include "ravlek/test/softhsm_home.hpp"

namespace {

struct Program {
  std::vector<std::string> args;
  std::vector<std::string> env;
  int exit_code;           // what a good run ends with
  const char* out_marker;  // in its standard output, or null
};

// Start to exit of one program, its output read to the end; negative when it
// did not end as expected.
double run_seconds(const Program& p) {
  const auto start = std::chrono::steady_clock::now();
  const auto run = ravlek::test::run_to_end(p.args, p.env);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const bool ok = run && run->exit_code == p.exit_code &&
                  (!p.out_marker || run->out.find(p.out_marker) != std::string::npos);
  return ok ? s : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void compare(benchmark::State& state, const Program& helper, const Program& bare, double limit) {
  std::vector<double> h_times, b_times;
  for (auto _ : state) {
    // Interleaved, so that both see the same machine load.
    const double h = run_seconds(helper);
    const double b = run_seconds(bare);
    if (h < 0 || b < 0) {
      state.SkipWithError(h < 0 ? "the helper's child failed" : "the bare program failed");
      return;
    }
    h_times.push_back(h);
    b_times.push_back(b);
  }
  // Medians: a busy machine (parallel builds) adds long outliers to both.
  const double h = median(h_times), b = median(b_times);
  state.counters["helper_ms"] = 1000 * h;
  state.counters["bare_ms"] = 1000 * b;
  state.counters["ratio"] = h / b;
  if (h / b > limit)
    state.SkipWithError((std::to_string(1000 * h) + " ms: the child is " + std::to_string(h / b) +
                         "x the bare program (" + std::to_string(1000 * b) + " ms)")
                            .c_str());
}

// Fixture tokens in a folder of their own and a HOME that approves SoftHSM2.
const ravlek::test::SoftHsmHome& setup() {
  static ravlek::test::SoftHsmHome s;
  return s;
}

std::vector<std::string> base_env() { return {setup().home_env(), setup().conf_env(), "PATH=/usr/bin:/bin"}; }

std::vector<std::string> with(std::vector<std::string> env, std::vector<std::string> more) {
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

// The slot of the first certificate the list child reports.
std::string first_slot_id() {
  const auto run = ravlek::test::run_to_end({RAVLEK_BIN_DIR "/ravlek-qes-helper"},
                                            with(base_env(), {"RAVLEK_LIST_CERTS_MODULE=" + setup().module()}));
  if (!run) return "";
  const std::string key = "\"slot_id\":";
  const auto at = run->out.find(key);
  if (at == std::string::npos) return "";
  const auto begin = at + key.size();
  return run->out.substr(begin, run->out.find_first_not_of("0123456789", begin) - begin);
}

void BM_ListChildAgainstBareProgram(benchmark::State& state) {
  const Program helper{{RAVLEK_BIN_DIR "/ravlek-qes-helper"},
                       with(base_env(), {"RAVLEK_LIST_CERTS_MODULE=" + setup().module()}),
                       0,
                       "<<RAVLEK_LIST_JSON_END>>"};
  const Program bare{{RAVLEK_BIN_DIR "/bare-list-certs", setup().module()}, base_env(), 0, "<<RAVLEK_LIST_JSON_END>>"};
  compare(state, helper, bare, 1.15);
}
BENCHMARK(BM_ListChildAgainstBareProgram)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_TokenFlagsChildAgainstBareProgram(benchmark::State& state) {
  static const std::string slot = first_slot_id();
  if (slot.empty()) {
    state.SkipWithError("no slot id from the list child");
    return;
  }
  const Program helper{
      {RAVLEK_BIN_DIR "/ravlek-qes-helper"},
      with(base_env(), {"RAVLEK_TOKEN_FLAGS_MODULE=" + setup().module(), "RAVLEK_TOKEN_FLAGS_SLOT=" + slot}),
      0,
      "<<RAVLEK_FLAGS_END>>"};
  const Program bare{{RAVLEK_BIN_DIR "/bare-token-flags", setup().module(), slot}, base_env(), 0,
                     "<<RAVLEK_FLAGS_END>>"};
  compare(state, helper, bare, 1.15);
}
BENCHMARK(BM_TokenFlagsChildAgainstBareProgram)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_RefusedChildAgainstEmptyProgram(benchmark::State& state) {
  // A module path outside every allowed root: refused at admission (exit 6),
  // before anything is loaded.
  const Program helper{{RAVLEK_BIN_DIR "/ravlek-qes-helper"},
                       with(base_env(), {"RAVLEK_LIST_CERTS_MODULE=/nonexistent/libmodule.so"}),
                       6,
                       nullptr};
  const Program bare{{RAVLEK_BIN_DIR "/empty-crypto"}, base_env(), 0, nullptr};
  compare(state, helper, bare, 1.3);
}
BENCHMARK(BM_RefusedChildAgainstEmptyProgram)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
