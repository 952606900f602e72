#pragma once
// The PIN road without a display: the fake shell with the real dispatcher
// and PIN commands, the shared PinDialogState, an io_context thread for the
// flows, a stand-in pkcs11-worker that answers from a script, and the audit
// log read back as (action, error) pairs.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ravlek/bridge/handler/production_handler.hpp"
#include "ravlek/bridge/handler/sign_flow.hpp"
#include "ravlek/bridge/handler/verify_pin_flow.hpp"
#include "ravlek/bridge/ui/app_state.hpp"
#include "ravlek/bridge/ui/commands.hpp"
#include "ravlek/test/fake_shell.hpp"
#include "ravlek/bridge/ui/pin_dialog.hpp"
#include "ravlek/core/base/audit.hpp"
#include "ravlek/core/worker/worker.hpp"
#include "ravlek/test/temp_dir.hpp"

namespace ravlek::bridge::flows_test {

using nlohmann::json;
using namespace std::chrono_literals;

// The shell side: fake shell, dispatcher over the production bodies, the
// host-side cancel of a window closed by the user.
class DialogHost {
 public:
  DialogHost() {
    state_.pin_dialog = pin_state;
    dispatcher_ = std::make_unique<ui::CommandDispatcher>(
        ui::default_command_bodies(), shell, state_,
        [this](std::function<void()> f) { boost::asio::post(pool_, std::move(f)); });
    shell.set_command_handler([this](ui::Invocation& inv) { return dispatcher_->dispatch_command(inv); });
    shell.listen_window(std::string(ui::kPinDialogLabel), [this](const ui::WindowEvent& e) {
      auto st = pin_state;
      boost::asio::post(pool_, [st, e] { ui::on_pin_dialog_window_event(*st, e); });
    });
  }
  ~DialogHost() {
    shell.drain();
    pool_.join();
  }

  PinDialogHost host() { return PinDialogHost{&shell, pin_state}; }

  // The "pin-dialog" window open now, when its instance is above `after`.
  std::optional<ui::CallingWindow> window_above(std::uint64_t after) {
    auto inst = shell.window_instance(ui::kPinDialogLabel);
    if (!inst || *inst <= after) return std::nullopt;
    return ui::CallingWindow{std::string(ui::kPinDialogLabel), *inst};
  }
  // That window once a person could answer it: the opener records its
  // instance just after building it.
  std::optional<ui::CallingWindow> ready_window(std::uint64_t after) {
    auto found = window_above(after);
    if (!found) return std::nullopt;
    std::lock_guard lock(pin_state->mutex);
    if (pin_state->pending && pin_state->pending->window_instance == found->instance) return found;
    return std::nullopt;
  }
  // The next ready "pin-dialog" window whose instance is above `after`; at
  // the time limit the one above `after` that is open, ready or not.
  std::optional<ui::CallingWindow> wait_window(std::uint64_t after, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto w = ready_window(after)) return w;
      std::this_thread::sleep_for(5ms);
    }
    return window_above(after);
  }
  std::string page_of_open_window() {
    auto w = shell.windows();
    auto it = w.find(std::string(ui::kPinDialogLabel));
    return it == w.end() ? std::string() : it->second.page;
  }
  bool pending() {
    std::lock_guard lock(pin_state->mutex);
    return pin_state->pending.has_value();
  }
  // Waits until no PIN window is open (destroys are posted to the loop).
  bool wait_no_window(std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!shell.window_exists(ui::kPinDialogLabel)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  ui::FakeShell::CallResult submit(const ui::CallingWindow& w, std::string pin, bool confirmed) {
    return shell.call(w, "submit_pin", {{"pin", std::move(pin)}, {"confirmed", confirmed}});
  }
  ui::FakeShell::CallResult cancel(const ui::CallingWindow& w) { return shell.call(w, "cancel_pin"); }
  ui::FakeShell::CallResult switch_to(const ui::CallingWindow& w, std::string thumb) {
    return shell.call(w, "switch_cert", {{"thumbprint", std::move(thumb)}});
  }

  std::shared_ptr<ui::PinDialogState> pin_state = std::make_shared<ui::PinDialogState>();
  ui::FakeShell shell;

 private:
  ui::AppState state_;
  boost::asio::thread_pool pool_{2};
  std::unique_ptr<ui::CommandDispatcher> dispatcher_;
};

// A pkcs11-worker stand-in: answers each request from the script, in
// channel order, on its own thread, and notes what it was asked.
struct WorkerScript {
  core::CertListReply certs = std::vector<core::CertInfo>{};
  core::ProviderReply provider = core::Provider::Akis;
  // One answer per flags query; the last one repeats.
  std::deque<core::PinFlagsResult> flags{core::PinFlagsResult(core::PinFlagsReply{})};
  core::SignatureReply signature = std::vector<std::uint8_t>{1, 2, 3};
  core::VerifyPinReply verify = ok;
  bool drop_sign = false;  // the sign reply is dropped unanswered
};

class StandInWorker {
 public:
  explicit StandInWorker(WorkerScript script) : script_(std::move(script)) {
    auto ch = core::WorkerChannel::make();
    handle = ch.handle;
    thread_ = std::thread([this, rx = std::move(ch.receiver)]() mutable { serve(rx); });
  }
  ~StandInWorker() {
    handle = core::Pkcs11WorkerHandle();
    stop();
  }
  // Ends the thread once every handle copy is gone.
  void stop() {
    if (thread_.joinable()) thread_.join();
  }

  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::vector<std::string> pins() {
    std::lock_guard lock(mu_);
    return pins_;
  }

  core::Pkcs11WorkerHandle handle;

 private:
  void note(std::string what) {
    std::lock_guard lock(mu_);
    asked_.push_back(std::move(what));
  }
  void serve(core::WorkerReceiver& rx) {
    while (auto req = rx.recv()) {
      std::visit(
          [&](auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, core::WorkerRequest::ListCerts>) {
              note("list");
              r.reply.send(script_.certs);
            } else if constexpr (std::is_same_v<R, core::WorkerRequest::TokenProvider>) {
              note("provider");
              r.reply.send(script_.provider);
            } else if constexpr (std::is_same_v<R, core::WorkerRequest::PinFlags>) {
              note("flags");
              core::PinFlagsResult f = script_.flags.front();
              if (script_.flags.size() > 1) script_.flags.pop_front();
              r.reply.send(std::move(f));
            } else if constexpr (std::is_same_v<R, core::WorkerRequest::Sign>) {
              note("sign");
              {
                std::lock_guard lock(mu_);
                pins_.emplace_back(r.pin.view());
              }
              if (!script_.drop_sign) r.reply.send(script_.signature);
            } else if constexpr (std::is_same_v<R, core::WorkerRequest::VerifyPin>) {
              note("verify");
              {
                std::lock_guard lock(mu_);
                pins_.emplace_back(r.pin.view());
              }
              r.reply.send(script_.verify);
            } else {
              note("diagnose");
            }
          },
          req->body);
    }
  }

  WorkerScript script_;
  std::mutex mu_;
  std::vector<std::string> asked_;
  std::vector<std::string> pins_;
  std::thread thread_;
};

inline core::PinFlagsResult flags_word(std::uint64_t f) { return core::PinFlagsReply{f, core::Provider::Akis}; }
inline core::PinFlagsResult flags_error(core::WorkerErrorKind k) { return fail(core::WorkerError::unit(k)); }

// A window of the PIN label, as a stale or foreign one in a test.
inline ui::WindowOptions pin_window_options() {
  ui::WindowOptions o;
  o.label = std::string(ui::kPinDialogLabel);
  o.page = "index.html";
  o.title = "PIN Gerekli";
  return o;
}

template <class T>
boost::asio::awaitable<void> deliver_to(boost::asio::awaitable<Result<T, HandlerError>> flow,
                                        std::shared_ptr<std::promise<Result<T, HandlerError>>> promise) {
  promise->set_value(co_await std::move(flow));
}

// An io_context on its own thread; flows are spawned on it and their
// results collected through futures.
class FlowRunner {
 public:
  FlowRunner() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~FlowRunner() {
    guard_.reset();
    thread_.join();
  }
  template <class T>
  std::future<Result<T, HandlerError>> spawn(boost::asio::awaitable<Result<T, HandlerError>> flow) {
    auto promise = std::make_shared<std::promise<Result<T, HandlerError>>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(io_, deliver_to<T>(std::move(flow), promise), [promise](std::exception_ptr e) {
      if (e) promise->set_exception(e);
    });
    return future;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// The audit log in a temporary folder, read back as "action" or
// "action:ERROR" texts.
class AuditFile {
 public:
  AuditFile() : log_(std::make_shared<core::AuditLog>(*core::AuditLog::open(dir_.path()))) {}
  const core::AuditLog* get() const { return log_.get(); }
  std::shared_ptr<const core::AuditLog> shared() const { return log_; }
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      json j = json::parse(line);
      std::string s = j.at("action").get<std::string>();
      if (j.contains("error") && j["error"].is_string()) s += ":" + j["error"].get<std::string>();
      if (j.value("success", false)) s += " ok";
      out.push_back(s);
    }
    return out;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string text = test::read_file(log_->path());
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      if (nl > start) out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }

 private:
  test::TempDir dir_;
  std::shared_ptr<core::AuditLog> log_;
};

}  // namespace ravlek::bridge::flows_test
