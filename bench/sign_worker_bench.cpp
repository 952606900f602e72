// One PIN check and one RSA-2048 signature through the pkcs11-worker and the
// real sign-worker against SoftHSM2, with the route cache warm (so each
// request starts exactly one child). The *_Split cases call the sign-worker
// client directly and report where the time goes: spawn (posix_spawn),
// handshake (the child's start-up until its protocol line) and token (PIN
// write to collected exit: module load, login, signature), timing the same
// steps the client takes, one by one.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ravlek/core/base/text.hpp"
#include "ravlek/core/middleware/admission.hpp"
#include "ravlek/core/pkcs11/loader.hpp"
#include "ravlek/core/signing/sign_client.hpp"
#include "ravlek/core/worker/subprocess.hpp"
#include "ravlek/core/worker/worker.hpp"
#include "ravlek/platform/spawn.hpp"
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

// Where the time of one call went: starting the child, waiting for its
// protocol line, and from the PIN write to the collected exit.
struct CallTimings {
  std::chrono::nanoseconds spawn{};
  std::chrono::nanoseconds handshake{};
  std::chrono::nanoseconds token_work{};
};

// One call through the client's own steps (start_child, read_first_line,
// the PIN write, wait_child_capture) with a clock read between them; the
// exit code, or -1 when a step failed.
int timed_call(const SignWorkerCommand& command, const SecretPin& pin, CallTimings& t) {
  using Clock = std::chrono::steady_clock;
  ravlek::platform::ignore_sigpipe();
  const ChildCommand cmd = sign_worker_child(command);
  const auto t0 = Clock::now();
  auto child = start_child(cmd);
  const auto t1 = Clock::now();
  if (!child) return -1;
  PipeReader reader{std::move(child->stdout_pipe()), {}};
  auto line = read_first_line(reader, SIGN_HANDSHAKE_LINE_CAP,
                              std::chrono::duration_cast<std::chrono::milliseconds>(SIGN_HANDSHAKE_TIMEOUT));
  const auto t2 = Clock::now();
  t.spawn = t1 - t0;
  t.handshake = t2 - t1;
  const bool confirmed = line && trim(lossy_utf8(*line)) == SIGN_PROTO_LINE;
  if (confirmed) (void)ravlek::platform::write_all(child->stdin_pipe().get(), pin.bytes());
  else child->kill_group();
  SubprocessOutcome outcome = wait_child_capture(*child, std::move(reader), SIGN_RUN_TIMEOUT_SECS, "bench");
  t.token_work = Clock::now() - t2;
  return confirmed && outcome.is(SubprocessOutcomeKind::Exited) ? static_cast<int>(outcome.exit_code) : -1;
}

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
    CallTimings t;
    SecretPin pin{std::string_view("123456")};
    if (timed_call(cmd, pin, t) != 0) state.SkipWithError("sign-worker call failed");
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
