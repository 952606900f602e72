// The desktop role's HTTP client against plain libcurl: HTTPS GETs of a
// 2 KiB answer from the scripted test server in the namespace harness, with
// the name pinned to the server's address, each request on a fresh handle.
// ravlek-http-get (the client) and bare-https-get (libcurl alone) each make
// kRequests requests in one process; the time is per request, the program's
// start shared out over them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ravlek/test/netns.hpp"
#include "ravlek/test/temp_dir.hpp"

namespace {

constexpr int kRequests = 50;
const std::string kUrl = "https://api.ravlek.example/indir/helper-cert";

// One namespace and server for every benchmark of the program.
struct Stage {
  ravlek::test::TempDir dir;
  ravlek::test::TestCa ca{dir / "ca"};
  ravlek::test::Netns ns{ravlek::test::service_netns(dir / "ns", ca)};
  ravlek::test::ScriptedServer server{ns, ca, dir / "srv"};
  Stage() { server.set_script({{"default", {{"status", 200}, {"body", std::string(2048, 'c')}}}}); }
  bool ok() const { return ca.ok() && ns.ok() && server.ok(); }
};

Stage& stage() {
  static Stage s;
  return s;
}

void run_per_request(benchmark::State& state, const std::vector<std::string>& args) {
  Stage& s = stage();
  if (!s.ok()) {
    state.SkipWithError("harness or test server did not start");
    return;
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto done = s.ns.run(args);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!done || done->exit_code != 0) {
      state.SkipWithError("a request failed");
      break;
    }
    state.SetIterationTime(took.count() / kRequests);
  }
}

void BM_HttpClientGet(benchmark::State& state) {
  run_per_request(state, {std::string(RAVLEK_BIN_DIR) + "/ravlek-http-get", kUrl, "--pin",
                          std::string("api.ravlek.example:443=") + ravlek::test::SERVICE_V4, "--repeat",
                          std::to_string(kRequests)});
}
void BM_BareLibcurlGet(benchmark::State& state) {
  run_per_request(state, {std::string(RAVLEK_BIN_DIR) + "/bare-https-get", kUrl,
                          std::string("api.ravlek.example:443:") + ravlek::test::SERVICE_V4,
                          std::to_string(kRequests)});
}
BENCHMARK(BM_BareLibcurlGet)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);
BENCHMARK(BM_HttpClientGet)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);

}  // namespace
