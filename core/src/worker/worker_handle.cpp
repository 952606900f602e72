// The sending side of the pkcs11-worker: the channel, the handle's blocking
// and awaitable requests, and the start of the thread.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <stdexcept>
#include <system_error>
#include <thread>

#include "ravlek/core/base/log.hpp"
#include "ravlek/core/worker/worker.hpp"
#include "ravlek/platform/spawn.hpp"

namespace ravlek::core {

namespace {

constexpr std::string_view kTarget = "ravlek_qes_core::worker";

template <class V>
using Pair = std::pair<ReplySender<V>, ReplyReceiver<V>>;

// Completes on the awaiting coroutine's executor once the worker answered
// (or dropped the request). The executor counts the wait as outstanding work,
// so its run() does not return while a reply is pending.
template <class V>
boost::asio::awaitable<std::optional<V>> await_reply(const std::shared_ptr<worker_detail::SenderToken>& token,
                                                     ReplyReceiver<V> rx) {
  // Known to the channel, so the executor's owner can abandon the wait.
  if (token) {
    const auto& ch = token->channel();
    std::lock_guard<std::mutex> lk(ch->mu);
    std::erase_if(ch->async_waits, [](const auto& w) { return w.expired(); });
    ch->async_waits.push_back(rx.state());
  }
  auto initiate = [rx](auto handler) mutable {
    using Handler = decltype(handler);
    auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked);
    auto h = std::make_shared<Handler>(std::move(handler));
    rx.on_done([rx, h, ex]() mutable {
      boost::asio::post(ex, [rx, h]() mutable { std::move (*h)(rx.take()); });
    });
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(std::optional<V>)>(std::move(initiate),
                                                                         boost::asio::use_awaitable);
}

template <class R>
R or_dead(std::optional<R> v) {
  if (!v) return fail(WorkerError::unit(WorkerErrorKind::WorkerDead));
  return std::move(*v);
}

Result<DiagnoseReply, WorkerError> diag_or_dead(std::optional<DiagnoseReply> v) {
  if (!v) return fail(WorkerError::unit(WorkerErrorKind::WorkerDead));
  return std::move(*v);
}

}  // namespace

namespace worker_detail {

SenderToken::SenderToken(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {
  std::lock_guard<std::mutex> lk(ch_->mu);
  ++ch_->senders;
}

SenderToken::~SenderToken() {
  {
    std::lock_guard<std::mutex> lk(ch_->mu);
    --ch_->senders;
  }
  ch_->cv.notify_all();
}

}  // namespace worker_detail

WorkerReceiver::~WorkerReceiver() {
  if (!ch_) return;
  std::deque<WorkerRequest> dropped;
  {
    std::lock_guard<std::mutex> lk(ch_->mu);
    ch_->receiver_alive = false;
    dropped.swap(ch_->queue);
  }
  // Dropping the queued requests drops their reply senders: each waiter
  // gets WorkerDead.
}

std::optional<WorkerRequest> WorkerReceiver::recv() {
  std::unique_lock<std::mutex> lk(ch_->mu);
  ch_->cv.wait(lk, [&] { return !ch_->queue.empty() || ch_->senders == 0; });
  if (ch_->queue.empty()) return std::nullopt;
  WorkerRequest r = std::move(ch_->queue.front());
  ch_->queue.pop_front();
  return r;
}

WorkerChannel WorkerChannel::make() {
  auto ch = std::make_shared<worker_detail::Channel>();
  return WorkerChannel{Pkcs11WorkerHandle(std::make_shared<worker_detail::SenderToken>(ch)),
                       WorkerReceiver(ch)};
}

bool Pkcs11WorkerHandle::send(WorkerRequest request) const {
  if (!token_) return false;
  const auto& ch = token_->channel();
  {
    std::lock_guard<std::mutex> lk(ch->mu);
    if (!ch->receiver_alive) return false;
    ch->queue.push_back(std::move(request));
  }
  ch->cv.notify_one();
  return true;
}

Pkcs11WorkerHandle Pkcs11WorkerHandle::spawn() { return spawn(WorkerOptions{production_modules}); }

Pkcs11WorkerHandle Pkcs11WorkerHandle::spawn(WorkerOptions options) {
  // A write to a child that already died must not end the process.
  platform::ignore_sigpipe();
  if (!options.modules) options.modules = production_modules;
  auto ends = WorkerChannel::make();
  try {
    std::thread t([rx = std::move(ends.receiver), opts = std::move(options)]() mutable {
      platform::set_current_thread_name("pkcs11-worker");
      pkcs11_worker_thread(std::move(rx), std::move(opts));
    });
    t.detach();
  } catch (const std::system_error& e) {
    // The caller takes the fatal path with this text and the system's.
    throw std::system_error(e.code(), "spawn pkcs11-worker thread");
  }
  return std::move(ends.handle);
}

void Pkcs11WorkerHandle::abandon_async_waits() const {
  if (!token_) return;
  std::vector<std::weak_ptr<worker_detail::OneShotBase>> waits;
  {
    const auto& ch = token_->channel();
    std::lock_guard<std::mutex> lk(ch->mu);
    waits.swap(ch->async_waits);
  }
  for (const auto& w : waits)
    if (auto s = w.lock()) s->abandon();
}

// --- awaitable forms -------------------------------------------------------

boost::asio::awaitable<CertListReply> Pkcs11WorkerHandle::list_certs() const {
  auto [tx, rx] = one_shot<CertListReply>();
  if (!send(WorkerRequest{WorkerRequest::ListCerts{std::move(tx)}}))
    co_return fail(WorkerError::unit(WorkerErrorKind::WorkerDead));
  co_return or_dead(co_await await_reply(token_, std::move(rx)));
}

boost::asio::awaitable<SignatureReply> Pkcs11WorkerHandle::sign(CertInfo cert, SecretPin pin,
                                                                std::vector<std::uint8_t> digest) const {
  auto [tx, rx] = one_shot<SignatureReply>();
  if (!send(WorkerRequest{WorkerRequest::Sign{std::move(cert), std::move(pin), std::move(digest), std::move(tx)}}))
    co_return fail(WorkerError::unit(WorkerErrorKind::WorkerDead));
  co_return or_dead(co_await await_reply(token_, std::move(rx)));
}

boost::asio::awaitable<ProviderReply> Pkcs11WorkerHandle::token_provider() const {
  auto [tx, rx] = one_shot<ProviderReply>();
  if (!send(WorkerRequest{WorkerRequest::TokenProvider{std::move(tx)}}))
    co_return fail(WorkerError::unit(WorkerErrorKind::WorkerDead));
  co_return or_dead(co_await await_reply(token_, std::move(rx)));
}

boost::asio::awaitable<VerifyPinReply> Pkcs11WorkerHandle::verify_pin(CertInfo cert, SecretPin pin) const {
  auto [tx, rx] = one_shot<VerifyPinReply>();
  if (!send(WorkerRequest{WorkerRequest::VerifyPin{std::move(cert), std::move(pin), std::move(tx)}}))
    co_return fail(WorkerError::unit(WorkerErrorKind::WorkerDead));
  co_return or_dead(co_await await_reply(token_, std::move(rx)));
}

boost::asio::awaitable<PinFlagsResult> Pkcs11WorkerHandle::pin_flags(std::string thumbprint) const {
  auto [tx, rx] = one_shot<PinFlagsResult>();
  if (!send(WorkerRequest{WorkerRequest::PinFlags{std::move(thumbprint), std::move(tx)}}))
    co_return fail(WorkerError::unit(WorkerErrorKind::WorkerDead));
  co_return or_dead(co_await await_reply(token_, std::move(rx)));
}

boost::asio::awaitable<Result<DiagnoseReply, WorkerError>> Pkcs11WorkerHandle::diagnose() const {
  auto [tx, rx] = one_shot<DiagnoseReply>();
  if (!send(WorkerRequest{WorkerRequest::Diagnose{std::move(tx)}}))
    co_return fail(WorkerError::unit(WorkerErrorKind::WorkerDead));
  co_return diag_or_dead(co_await await_reply(token_, std::move(rx)));
}

// --- blocking forms --------------------------------------------------------

CertListReply Pkcs11WorkerHandle::list_certs_blocking() const {
  auto [tx, rx] = one_shot<CertListReply>();
  if (!send(WorkerRequest{WorkerRequest::ListCerts{std::move(tx)}}))
    return fail(WorkerError::unit(WorkerErrorKind::WorkerDead));
  return or_dead(rx.wait());
}

SignatureReply Pkcs11WorkerHandle::sign_blocking(CertInfo cert, SecretPin pin,
                                                 std::vector<std::uint8_t> digest) const {
  auto [tx, rx] = one_shot<SignatureReply>();
  if (!send(WorkerRequest{WorkerRequest::Sign{std::move(cert), std::move(pin), std::move(digest), std::move(tx)}}))
    return fail(WorkerError::unit(WorkerErrorKind::WorkerDead));
  return or_dead(rx.wait());
}

ProviderReply Pkcs11WorkerHandle::token_provider_blocking() const {
  auto [tx, rx] = one_shot<ProviderReply>();
  if (!send(WorkerRequest{WorkerRequest::TokenProvider{std::move(tx)}}))
    return fail(WorkerError::unit(WorkerErrorKind::WorkerDead));
  return or_dead(rx.wait());
}

VerifyPinReply Pkcs11WorkerHandle::verify_pin_blocking(CertInfo cert, SecretPin pin) const {
  auto [tx, rx] = one_shot<VerifyPinReply>();
  if (!send(WorkerRequest{WorkerRequest::VerifyPin{std::move(cert), std::move(pin), std::move(tx)}}))
    return fail(WorkerError::unit(WorkerErrorKind::WorkerDead));
  return or_dead(rx.wait());
}

PinFlagsResult Pkcs11WorkerHandle::pin_flags_blocking(std::string thumbprint) const {
  auto [tx, rx] = one_shot<PinFlagsResult>();
  if (!send(WorkerRequest{WorkerRequest::PinFlags{std::move(thumbprint), std::move(tx)}}))
    return fail(WorkerError::unit(WorkerErrorKind::WorkerDead));
  return or_dead(rx.wait());
}

Result<DiagnoseReply, WorkerError> Pkcs11WorkerHandle::diagnose_blocking() const {
  auto [tx, rx] = one_shot<DiagnoseReply>();
  if (!send(WorkerRequest{WorkerRequest::Diagnose{std::move(tx)}}))
    return fail(WorkerError::unit(WorkerErrorKind::WorkerDead));
  return diag_or_dead(rx.wait());
}

}  // namespace ravlek::core
