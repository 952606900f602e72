// A "sign" request end to end with the PIN typed at once: a wss client of an
// allowed origin, the production endpoint and handler, the PIN window on
// the fake shell answered the moment it is up, the warm pkcs11-worker and
// the real sign-worker against the SoftHSM2 fixture token (RSA-2048). The
// time the window is on screen is taken out of each iteration, so what is
// left is our own road. BM_SigningChildAlone is the sign-worker call by
// itself over the same key: the ratio of the two is what the rest costs.
// BM_FlowWorkerCalls makes the worker calls of one sign flow in its order
// (list, provider, PIN flags before the window and after it, sign) without
// the endpoint or the window, and reports each call's share.
// BM_SignEndToEndAgainstBarePrograms sets the same request against bare
// programs that do only the PKCS#11 work of the flow's four children.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "flow_harness.hpp"
#include "ravlek/bridge/server/messages.hpp"
#include "ravlek/bridge/handler/production_handler.hpp"
#include "ravlek/bridge/server/tls_cert.hpp"
#include "ravlek/bridge/server/ws_server.hpp"
#include "ravlek/core/base/encoding.hpp"
#include "ravlek/core/pkcs11/loader.hpp"
#include "ravlek/core/signing/sign_client.hpp"
#include "ravlek/core/worker/subprocess.hpp"
#include "ravlek/core/worker/worker.hpp"
#include "ravlek/test/temp_dir.hpp"
#include "ravlek/test/softhsm_home.hpp"
#include "ravlek/test/token_fixture.hpp"
#include "ws_test_client.hpp"

namespace {

namespace bridge = ravlek::bridge;
namespace core = ravlek::core;
namespace test = ravlek::test;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

const std::vector<std::uint8_t> DIGEST(32, 0x42);

// Answers every PIN window with the fixture PIN as soon as its opener has
// recorded it, and keeps how long each one was up.
class InstantUser {
 public:
  explicit InstantUser(bridge::flows_test::DialogHost& dialogs)
      : dialogs_(dialogs), thread_([this] { answer_windows(); }) {}
  ~InstantUser() {
    stop_ = true;
    thread_.join();
  }
  // The time the last window was up, once it has been answered (zero when
  // no answer comes within 10 s).
  std::chrono::nanoseconds next_window_time() {
    std::unique_lock lock(mu_);
    if (!answered_.wait_for(lock, std::chrono::seconds(10), [&] { return !times_.empty(); })) return {};
    auto t = times_.front();
    times_.pop_front();
    return t;
  }

 private:
  void answer_windows() {
    std::uint64_t last = 0;
    while (!stop_) {
      auto window = dialogs_.ready_window(last);
      if (!window) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      const auto seen = Clock::now();
      last = window->instance;
      dialogs_.submit(*window, test::FIXTURE_USER_PIN, false);
      std::lock_guard lock(mu_);
      times_.push_back(Clock::now() - seen);
      answered_.notify_all();
    }
  }

  bridge::flows_test::DialogHost& dialogs_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable answered_;
  std::deque<std::chrono::nanoseconds> times_;
  std::thread thread_;
};

struct World {
  test::SoftHsmHome tokens;
  test::TempDir scratch;  // the user's config folder and the TLS pair
  bridge::TlsMaterial tls;
  std::optional<core::Pkcs11WorkerHandle> worker;
  core::CertInfo rsa;
  bridge::flows_test::DialogHost dialogs;
  bridge::flows_test::AuditFile audit;
  bridge::WsServerRuntime runtime{4};
  std::uint16_t port = 0;

  World() {
    tokens.apply_env();
    ::setenv("XDG_CONFIG_HOME", (scratch.path() / "config").c_str(), 1);
    tls = *bridge::generate_self_signed_cert(scratch / "cert.pem", scratch / "key.pem");
    worker.emplace(core::Pkcs11WorkerHandle::spawn());
    auto certs = worker->request_blocking<core::WorkerRequest::ListCerts>();  // warm: routes built, module pages cached
    if (!certs) throw std::runtime_error("listing failed: " + core::display(certs.error()));
    // The RSA-2048 key of token A.
    for (const auto& c : *certs)
      if (c.ckaid == std::vector<std::uint8_t>{0xa1}) rsa = c;
    if (rsa.der.empty()) throw std::runtime_error("RSA fixture certificate not listed");
    auto handler = std::make_shared<bridge::ProductionHandler>(*worker, audit.shared(), dialogs.host());
    port = *runtime.start(*bridge::WsServer::create(0, tls, handler));
  }
};

World& world() {
  static World w;
  return w;
}

// One wss connection that sends the same sign request again and again.
class SignSession {
 public:
  explicit SignSession(const World& w)
      : request_(json{{"action", "sign"},
                      {"id", "s"},
                      {"data", ravlek::core::base64_encode(DIGEST)},
                      {"cert_thumbprint", w.rsa.thumbprint}}
                     .dump()) {
    test::WsClientOptions o;
    o.timeout = std::chrono::seconds(60);
    connected_ = client_.connect(w.port, o).upgraded;
  }
  ~SignSession() { client_.close(); }
  bool connected() const { return connected_; }

  // One signature, request to reply, less the time its PIN window was on
  // screen; none (and the benchmark skipped) when no signature came.
  std::optional<Clock::duration> sign_less_window(benchmark::State& state, InstantUser& user) {
    const auto start = Clock::now();
    client_.send_text(request_);
    auto reply = client_.read();
    const auto total = Clock::now() - start;
    if (!reply || reply->find("\"signature\"") == std::string::npos) {
      state.SkipWithError(("sign failed: " + reply.value_or(reply.error())).c_str());
      return std::nullopt;
    }
    window_ = user.next_window_time();
    return total - window_;
  }
  // The window's time of the last signature.
  Clock::duration last_window() const { return window_; }

 private:
  test::WsClient client_;
  std::string request_;
  bool connected_ = false;
  Clock::duration window_{};
};

void BM_SignEndToEndLessWindowTime(benchmark::State& state) {
  World& w = world();
  InstantUser user(w.dialogs);
  SignSession session(w);
  if (!session.connected()) {
    state.SkipWithError("connect failed");
    return;
  }
  double window_ms = 0;
  for (auto _ : state) {
    const auto flow = session.sign_less_window(state, user);
    if (!flow) break;
    window_ms += std::chrono::duration<double, std::milli>(session.last_window()).count();
    state.SetIterationTime(std::chrono::duration<double>(*flow).count());
  }
  state.counters["window_ms"] = benchmark::Counter(window_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SignEndToEndLessWindowTime)->Unit(benchmark::kMillisecond)->UseManualTime();

// One run of a bare child program through the worker's own runner; false
// when it did not end with code 0 and its end marker.
bool run_bare(core::ChildCommand cmd, std::string_view end_marker) {
  auto started = core::start_child(cmd);
  if (!started) return false;
  auto out = core::run_child_with_timeout(*started, 12, "bare");
  return out.kind == core::SubprocessOutcomeKind::Exited && out.exit_code == 0 &&
         out.stdout_bytes.find(end_marker) != std::string::npos;
}

// The sign request end to end (less the window's time on screen) against
// the bare programs for the children its flow runs: one list, two flag
// reads and one signature, each started by the same runner the worker
// uses. Interleaved, so that both see the same machine load; medians.
void BM_SignEndToEndAgainstBarePrograms(benchmark::State& state) {
  World& w = world();
  InstantUser user(w.dialogs);
  SignSession session(w);
  if (!session.connected()) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::string expect = core::expected_token_value(w.rsa.token.serial, w.rsa.token.label);
  core::ChildCommand list;
  list.program = RAVLEK_BIN_DIR "/bare-list-certs";
  list.arg(w.tokens.module());
  core::ChildCommand flags;
  flags.program = RAVLEK_BIN_DIR "/bare-token-flags";
  flags.arg(w.tokens.module()).arg(std::to_string(w.rsa.slot_id));
  flags.set_env("RAVLEK_EXPECT_TOKEN", expect);
  const auto sign =
      core::sign_command(RAVLEK_BIN_DIR "/bare-sign", w.tokens.module(), DIGEST, w.rsa.ckaid, "rsa", w.rsa.slot_id,
                         expect);
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::vector<double> flow, bare, bare_list, bare_flags, bare_sign;
  for (auto _ : state) {
    const auto signed_flow = session.sign_less_window(state, user);
    if (!signed_flow) return;
    flow.push_back(seconds(*signed_flow));

    const auto start = Clock::now();
    const bool listed = run_bare(list, "<<RAVLEK_LIST_JSON_END>>");
    const auto t_list = Clock::now();
    const bool flagged = run_bare(flags, "<<RAVLEK_FLAGS_END>>") && run_bare(flags, "<<RAVLEK_FLAGS_END>>");
    const auto t_flags = Clock::now();
    core::SecretPin pin{std::string_view(test::FIXTURE_USER_PIN)};
    auto signed_out = core::run_sign_worker_handshake(sign, pin, "bare-sign");
    const auto t_sign = Clock::now();
    if (!listed || !flagged || !signed_out || signed_out->exit_code != 0) {
      state.SkipWithError("a bare program failed");
      return;
    }
    bare_list.push_back(seconds(t_list - start));
    bare_flags.push_back(seconds(t_flags - t_list));
    bare_sign.push_back(seconds(t_sign - t_flags));
    bare.push_back(seconds(t_sign - start));
  }
  auto median_ms = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : 1000 * v[v.size() / 2];
  };
  state.counters["flow_ms"] = median_ms(flow);
  state.counters["bare_sum_ms"] = median_ms(bare);
  state.counters["bare_list_ms"] = median_ms(bare_list);
  state.counters["bare_two_flags_ms"] = median_ms(bare_flags);
  state.counters["bare_sign_ms"] = median_ms(bare_sign);
  state.counters["ratio"] = median_ms(flow) / median_ms(bare);
}
BENCHMARK(BM_SignEndToEndAgainstBarePrograms)->Unit(benchmark::kMillisecond)->MinTime(5.0);

void BM_FlowWorkerCalls(benchmark::State& state) {
  World& w = world();
  const core::Pkcs11WorkerHandle& worker = *w.worker;
  double list_ms = 0, provider_ms = 0, flags_ms = 0, sign_ms = 0;
  auto timed = [](double& into, auto&& call) {
    const auto start = Clock::now();
    const bool good = call().has_value();
    into += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return good;
  };
  for (auto _ : state) {
    bool good =
        timed(list_ms, [&] { return worker.request_blocking<core::WorkerRequest::ListCerts>(); }) &&
        timed(provider_ms, [&] { return worker.request_blocking<core::WorkerRequest::TokenProvider>(); }) &&
        timed(flags_ms, [&] { return worker.request_blocking<core::WorkerRequest::PinFlags>(w.rsa.thumbprint); }) &&
        timed(flags_ms, [&] { return worker.request_blocking<core::WorkerRequest::PinFlags>(w.rsa.thumbprint); }) &&
        timed(sign_ms, [&] {
          return worker.request_blocking<core::WorkerRequest::Sign>(
              w.rsa, core::SecretPin{std::string_view(test::FIXTURE_USER_PIN)}, DIGEST);
        });
    if (!good) {
      state.SkipWithError("a worker call failed");
      break;
    }
  }
  using C = benchmark::Counter;
  state.counters["list_ms"] = C(list_ms, C::kAvgIterations);
  state.counters["provider_ms"] = C(provider_ms, C::kAvgIterations);
  state.counters["two_flags_ms"] = C(flags_ms, C::kAvgIterations);
  state.counters["sign_ms"] = C(sign_ms, C::kAvgIterations);
}
BENCHMARK(BM_FlowWorkerCalls)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SigningChildAlone(benchmark::State& state) {
  World& w = world();
  auto program = core::sign_worker_path();
  if (!program) {
    state.SkipWithError("no sign-worker");
    return;
  }
  const std::string expect = core::expected_token_value(w.rsa.token.serial, w.rsa.token.label);
  const auto cmd = core::sign_command(*program, w.tokens.module(), DIGEST, w.rsa.ckaid, "rsa", w.rsa.slot_id, expect);
  for (auto _ : state) {
    core::SecretPin pin{std::string_view(test::FIXTURE_USER_PIN)};
    auto out = core::run_sign_worker_handshake(cmd, pin, "sign-worker");
    if (!out || out->exit_code != 0) {
      state.SkipWithError("sign-worker call failed");
      break;
    }
  }
}
BENCHMARK(BM_SigningChildAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
