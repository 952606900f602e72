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

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ravlek/core/child/list_client.hpp"
#include "ravlek/core/middleware/candidates.hpp"
#include "ravlek/core/pkcs11/certs.hpp"
#include "ravlek/core/signing/pin.hpp"
#include "ravlek/core/worker/channel.hpp"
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
// The requests, in their fixed order.

using CertListReply = Result<std::vector<CertInfo>, WorkerError>;
using SignatureReply = Result<std::vector<std::uint8_t>, WorkerError>;
using ProviderReply = Result<Provider, WorkerError>;
using PinFlagsResult = Result<PinFlagsReply, WorkerError>;
using VerifyPinReply = Result<void, WorkerError>;
using DiagnoseReply = std::vector<ModuleListing>;  // never an error

// Each request names its Reply, the value its sender carries back.
struct WorkerRequest {
  struct ListCerts {
    using Reply = CertListReply;
    ReplySender<Reply> reply;
  };
  struct Sign {
    using Reply = SignatureReply;
    CertInfo cert;
    SecretPin pin;  // wiped when the request is dropped
    std::vector<std::uint8_t> digest;
    ReplySender<Reply> reply;
  };
  struct TokenProvider {
    using Reply = ProviderReply;
    ReplySender<Reply> reply;
  };
  struct PinFlags {
    using Reply = PinFlagsResult;
    std::string thumbprint;
    ReplySender<Reply> reply;
  };
  struct VerifyPin {
    using Reply = VerifyPinReply;
    CertInfo cert;
    SecretPin pin;
    ReplySender<Reply> reply;
  };
  struct Diagnose {
    using Reply = DiagnoseReply;
    ReplySender<Reply> reply;
  };

  std::variant<ListCerts, Sign, TokenProvider, PinFlags, VerifyPin, Diagnose> body;
};

namespace worker_detail {
template <class Reply>
struct Answer {
  using type = Result<Reply, WorkerError>;
};
template <class T>
struct Answer<Result<T, WorkerError>> {
  using type = Result<T, WorkerError>;
};
}  // namespace worker_detail

// What a caller gets for a request: its reply, or WorkerDead when the
// request could not be sent or its reply sender was dropped unanswered.
template <class Body>
using WorkerAnswer = typename worker_detail::Answer<typename Body::Reply>::type;

using WorkerReceiver = ChannelReceiver<WorkerRequest>;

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

  // Sends one request, built from its fields and a fresh reply sender, and
  // awaits the answer: it completes on the awaiting coroutine's executor,
  // and no executor thread blocks meanwhile. The fields are taken by value:
  // the request is sent only once the coroutine runs.
  template <class Body, class... Fields>
  boost::asio::awaitable<WorkerAnswer<Body>> request(Fields... fields) const {
    auto [tx, rx] = one_shot<typename Body::Reply>();
    if (!send(WorkerRequest{Body{std::move(fields)..., std::move(tx)}}))
      co_return fail(WorkerError::unit(WorkerErrorKind::WorkerDead));
    note_async_wait(rx.state());
    co_await wait_reply(rx);
    co_return answer_or_dead<Body>(rx.take());
  }
  // The same, blocking: for plain and blocking-pool threads only (never
  // inside an async task).
  template <class Body, class... Fields>
  WorkerAnswer<Body> request_blocking(Fields&&... fields) const {
    auto [tx, rx] = one_shot<typename Body::Reply>();
    if (!send(WorkerRequest{Body{std::forward<Fields>(fields)..., std::move(tx)}}))
      return fail(WorkerError::unit(WorkerErrorKind::WorkerDead));
    return answer_or_dead<Body>(rx.wait());
  }

  // The requests as the flows await them.
  boost::asio::awaitable<CertListReply> list_certs() const { return request<WorkerRequest::ListCerts>(); }
  boost::asio::awaitable<SignatureReply> sign(CertInfo cert, SecretPin pin, std::vector<std::uint8_t> digest) const {
    return request<WorkerRequest::Sign>(std::move(cert), std::move(pin), std::move(digest));
  }
  boost::asio::awaitable<ProviderReply> token_provider() const { return request<WorkerRequest::TokenProvider>(); }
  boost::asio::awaitable<VerifyPinReply> verify_pin(CertInfo cert, SecretPin pin) const {
    return request<WorkerRequest::VerifyPin>(std::move(cert), std::move(pin));
  }
  boost::asio::awaitable<PinFlagsResult> pin_flags(std::string thumbprint) const {
    return request<WorkerRequest::PinFlags>(std::move(thumbprint));
  }
  boost::asio::awaitable<WorkerAnswer<WorkerRequest::Diagnose>> diagnose() const {
    return request<WorkerRequest::Diagnose>();
  }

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
  using SenderToken = channel_detail::SenderToken<WorkerRequest>;
  explicit Pkcs11WorkerHandle(std::shared_ptr<SenderToken> t) : token_(std::move(t)) {}

  // Known to the channel, so that abandon_async_waits can drop the wait.
  void note_async_wait(std::shared_ptr<channel_detail::OneShotBase> state) const;
  template <class Body>
  static WorkerAnswer<Body> answer_or_dead(std::optional<typename Body::Reply> reply) {
    if (!reply) return fail(WorkerError::unit(WorkerErrorKind::WorkerDead));
    return std::move(*reply);
  }

  std::shared_ptr<SenderToken> token_;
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
