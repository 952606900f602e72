// The pkcs11-worker and its child runner:
//   - ListCerts through the worker for the two SoftHSM2 fixture tokens: on a
//     fresh worker (cold: thread start, empty route cache) and on a worker
//     whose route cache is already filled (warm; ListCerts lists again, one
//     child per module, whatever the cache holds);
//   - a request answered from the warm route cache alone (TokenProvider);
//   - the runner (command, scrubbed environment, pipes, reader threads,
//     polling, reap) against a bare posix_spawn + waitpid, both of /bin/true.
// This binary is itself the list child, so main runs the child-mode switch
// first.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "ravlek/core/middleware/candidates.hpp"
#include "ravlek/core/worker/subprocess.hpp"
#include "ravlek/core/worker/worker.hpp"
#include "ravlek/test/softhsm_home.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace ravlek::core;

// Fixture tokens in a folder of their own and a HOME that approves
// SoftHSM2's canonical path; both set in this process for its children.
struct Setup {
  ravlek::test::SoftHsmHome tokens;
  Setup() { tokens.apply_env(); }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_WorkerListCertsCold(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    Pkcs11WorkerHandle worker = Pkcs11WorkerHandle::spawn();
    auto certs = worker.request_blocking<WorkerRequest::ListCerts>();
    if (!certs || certs->size() != 3) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(certs);
  }
}
BENCHMARK(BM_WorkerListCertsCold)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_WorkerListCertsWarm(benchmark::State& state) {
  setup();
  Pkcs11WorkerHandle worker = Pkcs11WorkerHandle::spawn();
  if (!worker.request_blocking<WorkerRequest::ListCerts>()) state.SkipWithError("listing failed");
  for (auto _ : state) {
    auto certs = worker.request_blocking<WorkerRequest::ListCerts>();
    if (!certs || certs->size() != 3) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(certs);
  }
}
BENCHMARK(BM_WorkerListCertsWarm)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One list child through the list client alone, for the worker's share.
void BM_ListClientOneModule(benchmark::State& state) {
  setup();
  const std::string module = fs::canonical("/usr/lib/softhsm/libsofthsm2.so").string();
  for (auto _ : state) {
    ListRun run = spawn_list_subprocess(module, std::nullopt);
    if (!run.outcome.is(ListOutcomeKind::Certs)) state.SkipWithError("listing failed");
  }
}
BENCHMARK(BM_ListClientOneModule)->Unit(benchmark::kMillisecond);

void BM_WorkerRouteCacheHit(benchmark::State& state) {
  setup();
  Pkcs11WorkerHandle worker = Pkcs11WorkerHandle::spawn();
  if (!worker.request_blocking<WorkerRequest::ListCerts>()) state.SkipWithError("listing failed");
  for (auto _ : state) {
    auto p = worker.request_blocking<WorkerRequest::TokenProvider>();
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_WorkerRouteCacheHit)->Unit(benchmark::kMicrosecond);

void BM_BarePosixSpawnTrue(benchmark::State& state) {
  char prog[] = "/bin/true";
  char* argv[] = {prog, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
    int st = 0;
    waitpid(pid, &st, 0);
  }
}
BENCHMARK(BM_BarePosixSpawnTrue)->Unit(benchmark::kMillisecond);

void BM_RunnerTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto cmd = check_child_program("/bin/true");
    scrub_child_env(*cmd);
    auto child = start_child(*cmd);
    if (!child) {
      state.SkipWithError("spawn failed");
      break;
    }
    auto outcome = run_child_with_timeout(*child, 12, "true");
    if (!outcome.is(SubprocessOutcomeKind::Exited)) state.SkipWithError("runner failed");
  }
}
BENCHMARK(BM_RunnerTrue)->Unit(benchmark::kMillisecond);

}  // namespace
