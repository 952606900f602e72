#pragma once
// The pkcs11-worker: one long-lived thread of the desktop process that
// serves every token request one at a time, in arrival order, over an
// unbounded channel. Certificates are listed by one child per module; a
// route cache keyed by thumbprint remembers module, slot and token of each
// listed certificate, so later PIN checks and signatures go to the same
// place. Callers hold a Pkcs11WorkerHandle (cheap to copy, every copy feeds
// the same thread) and either block on a request (blocking pool, plain
// threads) or co_await it on a Boost.Asio executor.
#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ravlek/core/pkcs11/certs.hpp"
#include "ravlek/core/child/list_client.hpp"
#include "ravlek/core/middleware/candidates.hpp"
#include "ravlek/core/signing/pin.hpp"
#include "ravlek/core/worker/worker_error.hpp"
#include "ravlek/result.hpp"

namespace ravlek::core {

// What the cache keeps for one certificate.
struct Route {
  std::string module;
  std::string token_serial;
  std::string token_label;
  std::uint64_t slot_id = 0;
  std::uint8_t list_arch = 0;
  Provider provider = Provider::Unknown;

  bool operator==(const Route&) const = default;
};

using RouteCache = std::unordered_map<std::string, Route>;

struct PinFlagsReply {
  std::uint64_t flags = 0;
  Provider provider = Provider::Unknown;

  bool operator==(const PinFlagsReply&) const = default;
};

// What listing one module produced.
struct ModuleListing {
  std::string module;
  ListOutcome outcome;
  std::uint8_t list_arch = LIST_ARCH_NO_CHILD;
  Provider provider = Provider::Unknown;
};

struct RouteCacheBuild {
  std::vector<CertInfo> certs;  // de-duplicated by thumbprint, first module wins
  RouteCache routes;
  bool any_module_answered = false;
  std::optional<ModuleArchError> first_arch_error;
};

// ---------------------------------------------------------------------------
// One-shot reply: the worker sends exactly one value; a sender dropped
// without a value tells the waiter that the worker is gone.

namespace worker_detail {

// What every one-shot state shares, whatever its value type: the lock, the
// async waiter's callback, and the means to drop that callback for good.
struct OneShotBase {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // a value came, or the sender was dropped
  // Set by an async waiter; run once, on the sending thread, when done.
  std::function<void()> on_done;
  bool abandoned = false;  // on_done dropped; a later completion calls nothing
  bool calling = false;    // on_done is running on the sending thread

  // Drops the async waiter's callback, or waits until a running one has
  // returned. Afterwards nothing of this state touches the waiter's
  // executor again.
  void abandon() {
    std::function<void()> dropped;
    std::unique_lock<std::mutex> lk(mu);
    abandoned = true;
    dropped = std::move(on_done);
    cv.wait(lk, [&] { return !calling; });
    lk.unlock();
  }
};

template <class V>
struct OneShotState : OneShotBase {
  std::optional<V> value;  // empty after done: dropped

  void complete(std::optional<V> v) {
    std::function<void()> cb;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (done) return;
      done = true;
      value = std::move(v);
      if (!abandoned && on_done) {
        cb = std::move(on_done);
        calling = true;
      }
    }
    cv.notify_all();
    if (!cb) return;
    cb();
    // The callback holds the waiter's executor: gone before abandon returns.
    cb = nullptr;
    {
      std::lock_guard<std::mutex> lk(mu);
      calling = false;
    }
    cv.notify_all();
  }
};

}  // namespace worker_detail

template <class V>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<worker_detail::OneShotState<V>> s) : s_(std::move(s)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~ReplySender() { drop(); }

  // Sends the one value; a waiter that stopped waiting just never sees it.
  void send(V v) {
    if (auto s = std::move(s_)) s->complete(std::move(v));
  }

 private:
  void drop() {
    if (auto s = std::move(s_)) s->complete(std::nullopt);
  }
  std::shared_ptr<worker_detail::OneShotState<V>> s_;
};

template <class V>
class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  explicit ReplyReceiver(std::shared_ptr<worker_detail::OneShotState<V>> s) : s_(std::move(s)) {}

  // Blocks until the value comes; none when the sender was dropped.
  std::optional<V> wait() {
    std::unique_lock<std::mutex> lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->done; });
    return std::move(s_->value);
  }
  // Runs cb once the value is there (at once when it already is), on the
  // thread that completes the state.
  // Nothing runs once the state was abandoned.
  void on_done(std::function<void()> cb) {
    {
      std::lock_guard<std::mutex> lk(s_->mu);
      if (s_->abandoned) return;
      if (!s_->done) {
        s_->on_done = std::move(cb);
        return;
      }
    }
    cb();
  }
  std::shared_ptr<worker_detail::OneShotBase> state() const { return s_; }
  std::optional<V> take() {
    std::lock_guard<std::mutex> lk(s_->mu);
    return std::move(s_->value);
  }

 private:
  std::shared_ptr<worker_detail::OneShotState<V>> s_;
};

template <class V>
std::pair<ReplySender<V>, ReplyReceiver<V>> one_shot() {
  auto s = std::make_shared<worker_detail::OneShotState<V>>();
  return {ReplySender<V>(s), ReplyReceiver<V>(s)};
}

// ---------------------------------------------------------------------------
// The requests, in their fixed order.

using CertListReply = Result<std::vector<CertInfo>, WorkerError>;
using SignatureReply = Result<std::vector<std::uint8_t>, WorkerError>;
using ProviderReply = Result<Provider, WorkerError>;
using PinFlagsResult = Result<PinFlagsReply, WorkerError>;
using VerifyPinReply = Result<void, WorkerError>;
using DiagnoseReply = std::vector<ModuleListing>;  // never an error

struct WorkerRequest {
  struct ListCerts {
    ReplySender<CertListReply> reply;
  };
  struct Sign {
    CertInfo cert;
    SecretPin pin;  // wiped when the request is dropped
    std::vector<std::uint8_t> digest;
    ReplySender<SignatureReply> reply;
  };
  struct TokenProvider {
    ReplySender<ProviderReply> reply;
  };
  struct PinFlags {
    std::string thumbprint;
    ReplySender<PinFlagsResult> reply;
  };
  struct VerifyPin {
    CertInfo cert;
    SecretPin pin;
    ReplySender<VerifyPinReply> reply;
  };
  struct Diagnose {
    ReplySender<DiagnoseReply> reply;
  };

  std::variant<ListCerts, Sign, TokenProvider, PinFlags, VerifyPin, Diagnose> body;
};

// ---------------------------------------------------------------------------
// The channel: unbounded, many senders, one receiver.

namespace worker_detail {

struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<WorkerRequest> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  // The replies that co_await-ing callers still wait for.
  std::vector<std::weak_ptr<OneShotBase>> async_waits;
};

// Held (shared) by every copy of a handle; the last copy gone closes the
// sending side, which ends the thread.
class SenderToken {
 public:
  explicit SenderToken(std::shared_ptr<Channel> ch);
  ~SenderToken();
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
  const std::shared_ptr<Channel>& channel() const { return ch_; }

 private:
  std::shared_ptr<Channel> ch_;
};

}  // namespace worker_detail

// The receiving end. Dropping it makes every later send fail and drops the
// queued requests (their waiters get WorkerDead).
class WorkerReceiver {
 public:
  explicit WorkerReceiver(std::shared_ptr<worker_detail::Channel> ch) : ch_(std::move(ch)) {}
  WorkerReceiver(WorkerReceiver&&) noexcept = default;
  WorkerReceiver& operator=(WorkerReceiver&&) noexcept = default;
  ~WorkerReceiver();

  // Blocks for the next request; none once every sender is gone and the
  // queue is empty.
  std::optional<WorkerRequest> recv();

 private:
  std::shared_ptr<worker_detail::Channel> ch_;
};

// Time-out of the token-flags child.
inline constexpr std::uint64_t TOKEN_FLAGS_CHILD_TIMEOUT_SECS = 12;

// Where the worker takes its module list from (production:
// auto_select_module), and how long a token-flags child may take (tests
// shorten it).
struct WorkerOptions {
  std::function<std::vector<CandidateModule>()> modules;
  std::uint64_t token_flags_timeout_secs = TOKEN_FLAGS_CHILD_TIMEOUT_SECS;
};

class Pkcs11WorkerHandle {
 public:
  // A handle to no worker: every request answers WorkerDead.
  Pkcs11WorkerHandle() = default;

  // Starts the "pkcs11-worker" thread (detached) over the production module
  // list. A refused thread throws std::system_error with the text
  // "spawn pkcs11-worker thread: <system error>", for the desktop role's
  // fatal path.
  static Pkcs11WorkerHandle spawn();
  static Pkcs11WorkerHandle spawn(WorkerOptions options);

  // Awaitable forms, for Boost.Asio coroutines: the reply completes on the
  // awaiting coroutine's executor; no executor thread blocks meanwhile.
  boost::asio::awaitable<CertListReply> list_certs() const;
  boost::asio::awaitable<SignatureReply> sign(CertInfo cert, SecretPin pin,
                                              std::vector<std::uint8_t> digest) const;
  boost::asio::awaitable<ProviderReply> token_provider() const;
  boost::asio::awaitable<VerifyPinReply> verify_pin(CertInfo cert, SecretPin pin) const;
  boost::asio::awaitable<PinFlagsResult> pin_flags(std::string thumbprint) const;
  boost::asio::awaitable<Result<DiagnoseReply, WorkerError>> diagnose() const;

  // Blocking forms, for plain and blocking-pool threads only (never inside
  // an async task).
  CertListReply list_certs_blocking() const;
  SignatureReply sign_blocking(CertInfo cert, SecretPin pin, std::vector<std::uint8_t> digest) const;
  ProviderReply token_provider_blocking() const;
  VerifyPinReply verify_pin_blocking(CertInfo cert, SecretPin pin) const;
  PinFlagsResult pin_flags_blocking(std::string thumbprint) const;
  Result<DiagnoseReply, WorkerError> diagnose_blocking() const;

  // Drops every co_await still waiting for a reply of this worker: its
  // handler is destroyed here, and a reply the worker sends later is posted
  // nowhere. For the owner of the executors the awaiting coroutines run on:
  // after it stopped and joined their threads, before it destroys them (the
  // detached worker may answer a request long after).
  void abandon_async_waits() const;

  // Puts one request on the channel; false when the receiving end is gone
  // (the request, and with it its reply sender, is dropped).
  bool send(WorkerRequest request) const;

 private:
  friend struct WorkerChannel;
  explicit Pkcs11WorkerHandle(std::shared_ptr<worker_detail::SenderToken> t) : token_(std::move(t)) {}
  std::shared_ptr<worker_detail::SenderToken> token_;
};

// A channel without a thread: the handle and the receiving end, for a
// stand-in worker in tests of the worker's callers.
struct WorkerChannel {
  Pkcs11WorkerHandle handle;
  WorkerReceiver receiver;
  static WorkerChannel make();
};

// ---------------------------------------------------------------------------
// The thread's side. Exposed so that the token requests (PIN flags, verify
// PIN, sign) can be written in their own module and so that the listing
// rules can be tested as functions.

// The state the thread owns: its route cache and where modules come from.
class WorkerState {
 public:
  explicit WorkerState(WorkerOptions options);

  const RouteCache& routes() const { return routes_; }
  const WorkerOptions& options() const { return options_; }
  void replace_routes(RouteCache routes) { routes_ = std::move(routes); }
  // An independent copy of the cached route, taken before the cache may be
  // replaced.
  std::optional<Route> clone_route(const std::string& thumbprint) const;
  // Route lookup with refresh: a hit gives a copy; a miss (also with an
  // empty cache) logs miss_debug_text at DEBUG, lists every module again,
  // replaces the cache and looks up once more.
  std::optional<Route> lookup_with_refresh(const std::string& thumbprint, std::string_view miss_debug_text);

  std::vector<ModuleListing> list_all_modules() const;
  // build_route_cache over list_all_modules, then the cache is replaced.
  void refresh_routes();

 private:
  WorkerOptions options_;
  RouteCache routes_;
};

// The module list of production: auto_select_module.
std::vector<CandidateModule> production_modules();

RouteCacheBuild build_route_cache(const std::vector<ModuleListing>& listings);
// The ListCerts answer for a build: its certs when there are any, else the
// first error that applies (TokenInfoUnreadable, NoTokenPresent,
// NoTokenPresentArch, NoUsableMiddleware, ModuleArch).
CertListReply list_certs_reply(const std::vector<ModuleListing>& listings, const RouteCacheBuild& build);

// The thread loop; returns when every sender is gone.
void pkcs11_worker_thread(WorkerReceiver receiver, WorkerOptions options);

// The token requests of the signing side, run on the worker thread; defined
// by the signing module (ravlek/core/signing/worker_signing.hpp). The thread wipes
// the request's PIN after each call, whatever the handler did with it.
Result<PinFlagsReply, WorkerError> handle_pin_flags(WorkerState& worker, const std::string& thumbprint);
Result<void, WorkerError> handle_verify_pin(WorkerState& worker, const CertInfo& cert, SecretPin& pin);
Result<std::vector<std::uint8_t>, WorkerError> handle_sign(WorkerState& worker, const CertInfo& cert,
                                                           SecretPin& pin, std::vector<std::uint8_t> digest);

}  // namespace ravlek::core
