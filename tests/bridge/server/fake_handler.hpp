/*
 * Gives tests a scripted handler: the Result fields hold the answers, the vectors hold what was
 * asked. The four coroutine overrides note their name first and then co_return a copy of their
 * field, so a test fills the fields before a request and reads the records once it has ended. The
 * mutex covers the writes to the vectors, not a test's later reads. run_awaitable drives a
 * coroutine to its end on the calling thread, so a plain test needs no event loop of its own.
 */
#pragma once
// A RequestHandler for tests: answers from fields set by the test and
// records every call, so that a test sees whether the session reached the
// handler at all.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "ravlek/bridge/server/request_handler.hpp"

namespace ravlek::test {

using bridge::CertEntry;
using bridge::HandlerError;

class FakeHandler : public bridge::RequestHandler {
 public:
  Result<std::vector<CertEntry>, HandlerError> certs = std::vector<CertEntry>{};
  Result<CertEntry, HandlerError> verified = CertEntry{};
  Result<CertEntry, HandlerError> picked = CertEntry{};
  Result<std::vector<std::uint8_t>, HandlerError> signature = std::vector<std::uint8_t>{1, 2, 3};

  struct SignCall {
    bridge::Digest digest;
    std::string thumbprint;
    std::optional<bridge::SignerFilter> filter;
    std::vector<std::string> allowed;
  };

  std::vector<std::string> calls;  // operation names, in call order
  std::vector<SignCall> sign_calls;
  std::vector<std::pair<std::string, std::string>> denied;  // (origin, action)
  std::optional<bridge::SignerFilter> last_pick_filter;

  // Zero skips the timer altogether, so the coroutine finishes without suspending.
  std::chrono::milliseconds list_delay{0};  // list_certs waits this long first

  bridge::HandlerResult<std::vector<CertEntry>> list_certs() override {
    note("list_certs");
    if (list_delay.count() > 0) {
      // Waiting on the awaiting coroutine's own executor suspends it without blocking the thread,
      // so other work there goes on during the delay.
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, list_delay);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return certs;
  }
  bridge::HandlerResult<CertEntry> verify_pin(std::string) override {
    note("verify_pin");
    co_return verified;
  }
  bridge::HandlerResult<CertEntry> pick_cert(std::vector<std::string>, std::optional<bridge::SignerFilter> f) override {
    note("pick_cert");
    last_pick_filter = f;
    co_return picked;
  }
  bridge::HandlerResult<std::vector<std::uint8_t>> sign(bridge::Digest d, std::string t,
                                                        std::optional<bridge::SignerFilter> f,
                                                        std::vector<std::string> a) override {
    note("sign");
    {
      // note() has released mu_ by now; calling it inside this scope would lock a std::mutex the
      // thread already holds.
      std::lock_guard<std::mutex> lk(mu_);
      sign_calls.push_back({d, std::move(t), std::move(f), std::move(a)});
    }
    co_return signature;
  }
  void deny_origin_action(std::string_view origin, std::string_view action) override {
    note("deny_origin_action");
    std::lock_guard<std::mutex> lk(mu_);
    denied.emplace_back(std::string(origin), std::string(action));
  }
  std::string_view version() const override { return "0.3.13"; }

 private:
  void note(const char* name) {
    std::lock_guard<std::mutex> lk(mu_);
    calls.emplace_back(name);
  }
  std::mutex mu_;
};

// Runs one awaitable to its end on a private io_context.
template <class T>
T run_awaitable(boost::asio::awaitable<T> a) {
  boost::asio::io_context ioc;
  std::optional<T> out;
  // The lambda captures nothing: its parameters live in the coroutine frame, whereas captures
  // would live in the lambda object. The optional lets T lack a default constructor.
  auto wrapper = [](boost::asio::awaitable<T> inner, std::optional<T>& slot) -> boost::asio::awaitable<void> {
    slot.emplace(co_await std::move(inner));
  };
  auto f = boost::asio::co_spawn(ioc, wrapper(std::move(a), out), boost::asio::use_future);
  ioc.run();
  // Rethrows an exception from the coroutine before the empty slot would be dereferenced.
  f.get();
  return std::move(*out);
}

}  // namespace ravlek::test
