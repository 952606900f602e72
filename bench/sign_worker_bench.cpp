// One PIN check and one RSA-2048 signature through the pkcs11-worker and the
// real sign-worker against SoftHSM2, with the route cache warm (so each
// request starts exactly one child). The *_Split cases call the sign-worker
// client directly and report where the time goes: spawn (posix_spawn),
// handshake (the child's start-up until its protocol line) and token (PIN
// write to collected exit: module load, login, signature).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ravlek/core/middleware/admission.hpp"
#include "ravlek/core/pkcs11/loader.hpp"
#include "ravlek/core/signing/sign_client.hpp"
#include "ravlek/core/worker/worker.hpp"
#include "ravlek/test/softhsm_home.hpp"

namespace {

using namespace ravlek::core;

// The fixture tokens in a folder of their own and a HOME approving
// SoftHSM2; both reach the children through this process's environment.
struct Setup {
  ravlek::test::SoftHsmHome tokens;
  std::string module = tokens.module();
  Pkcs11WorkerHandle worker = Pkcs11WorkerHandle::spawn(WorkerOptions{[] { return auto_select_module(); }});
  CertInfo rsa;

  Setup() {
    tokens.apply_env();
    auto certs = worker.request_blocking<WorkerRequest::ListCerts>();  // warms the route cache
    if (!certs) throw std::runtime_error("listing failed: " + display(certs.error()));
    auto it = std::find_if(certs->begin(), certs->end(),
                           [](const CertInfo& c) { return c.ckaid == std::vector<std::uint8_t>{0xa1}; });
    if (it == certs->end()) throw std::runtime_error("RSA fixture certificate not listed");
    rsa = *it;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

const std::vector<std::uint8_t> DIGEST(32, 0x42);

void BM_VerifyPinThroughWorker(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    auto r = s.worker.request_blocking<WorkerRequest::VerifyPin>(s.rsa, SecretPin{std::string_view("123456")});
    if (!r) state.SkipWithError(display(r.error()).c_str());
  }
}
BENCHMARK(BM_VerifyPinThroughWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SignRsa2048ThroughWorker(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    auto r = s.worker.request_blocking<WorkerRequest::Sign>(s.rsa, SecretPin{std::string_view("123456")}, DIGEST);
    if (!r) state.SkipWithError(display(r.error()).c_str());
  }
}
BENCHMARK(BM_SignRsa2048ThroughWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

void split(benchmark::State& state, bool sign) {
  Setup& s = setup();
  const std::string program = *sign_worker_path();
  const std::string expect = expected_token_value(s.rsa.token.serial, s.rsa.token.label);
  SignWorkerCommand cmd = sign ? sign_command(program, s.module, DIGEST, s.rsa.ckaid, "rsa", s.rsa.slot_id, expect)
                               : verify_command(program, s.module, s.rsa.slot_id, expect);
  double spawn = 0, handshake = 0, token = 0;
  for (auto _ : state) {
    SignCallTimings t;
    SecretPin pin{std::string_view("123456")};
    auto out = run_sign_worker_handshake(cmd, pin, sign ? "sign-worker" : "verify-worker", &t);
    if (!out || out->exit_code != 0) state.SkipWithError("sign-worker call failed");
    spawn += std::chrono::duration<double, std::milli>(t.spawn).count();
    handshake += std::chrono::duration<double, std::milli>(t.handshake).count();
    token += std::chrono::duration<double, std::milli>(t.token_work).count();
  }
  state.counters["spawn_ms"] = benchmark::Counter(spawn, benchmark::Counter::kAvgIterations);
  state.counters["handshake_ms"] = benchmark::Counter(handshake, benchmark::Counter::kAvgIterations);
  state.counters["token_ms"] = benchmark::Counter(token, benchmark::Counter::kAvgIterations);
}

void BM_VerifyPinSplit(benchmark::State& state) { split(state, false); }
BENCHMARK(BM_VerifyPinSplit)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_SignRsa2048Split(benchmark::State& state) { split(state, true); }
BENCHMARK(BM_SignRsa2048Split)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
