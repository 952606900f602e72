#pragma once
// The channel primitives between threads: a one-shot reply (one value, or
// word that its sender was dropped), the one wait for it from a Boost.Asio
// coroutine (with an optional time-out), and an unbounded channel with many
// senders and one receiver.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ravlek::core {

// ---------------------------------------------------------------------------
// One-shot reply: the sender sends exactly one value; a sender dropped
// without a value tells the waiter that nothing will come.

namespace channel_detail {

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

}  // namespace channel_detail

template <class V>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<channel_detail::OneShotState<V>> s) : s_(std::move(s)) {}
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
  std::shared_ptr<channel_detail::OneShotState<V>> s_;
};

template <class V>
class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  explicit ReplyReceiver(std::shared_ptr<channel_detail::OneShotState<V>> s) : s_(std::move(s)) {}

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
  std::shared_ptr<channel_detail::OneShotBase> state() const { return s_; }
  std::optional<V> take() {
    std::lock_guard<std::mutex> lk(s_->mu);
    return std::move(s_->value);
  }

 private:
  std::shared_ptr<channel_detail::OneShotState<V>> s_;
};

template <class V>
std::pair<ReplySender<V>, ReplyReceiver<V>> one_shot() {
  auto s = std::make_shared<channel_detail::OneShotState<V>>();
  return {ReplySender<V>(s), ReplyReceiver<V>(s)};
}

enum class WaitEnd { Done, TimedOut };

// Waits on the awaiting coroutine's executor until the one-shot is completed
// (a value, or its sender dropped: take() tells which) or the time-out
// passes, whichever comes first; no thread blocks meanwhile. The sender may
// complete on any thread; the coroutine resumes on its own executor, which
// counts the pending wait as outstanding work, so its run() does not return
// while a reply is awaited.
template <class V>
boost::asio::awaitable<WaitEnd> wait_reply(ReplyReceiver<V>& rx,
                                           std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  namespace asio = boost::asio;
  auto initiation = [&rx, timeout](auto handler) {
    using Handler = decltype(handler);
    auto ex = asio::get_associated_executor(handler);
    auto tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    using Work = decltype(tracked);
    struct Op {
      std::mutex mu;
      std::optional<Handler> handler;
      std::optional<Work> work;  // held exactly while the wait is pending
      std::shared_ptr<asio::steady_timer> timer;
    };
    auto op = std::make_shared<Op>();
    op->handler.emplace(std::move(handler));
    op->work.emplace(std::move(tracked));
    auto finish = [op](WaitEnd end) {
      std::optional<Handler> h;
      std::optional<Work> w;
      std::shared_ptr<asio::steady_timer> timer;
      {
        std::lock_guard lock(op->mu);
        if (!op->handler) return;  // the other side came first
        h.emplace(std::move(*op->handler));
        op->handler.reset();
        w.swap(op->work);
        timer = std::move(op->timer);
      }
      asio::post(*w, [h = std::move(*h), timer, end]() mutable {
        if (timer) timer->cancel();
        std::move(h)(end);
      });
    };
    if (timeout) {
      auto timer = std::make_shared<asio::steady_timer>(ex, *timeout);
      {
        std::lock_guard lock(op->mu);
        op->timer = timer;
      }
      timer->async_wait([finish](const boost::system::error_code& ec) {
        if (!ec) finish(WaitEnd::TimedOut);
      });
    }
    rx.on_done([finish] { finish(WaitEnd::Done); });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(WaitEnd)>(initiation, asio::use_awaitable);
}

// ---------------------------------------------------------------------------
// The channel: unbounded, many senders, one receiver.

namespace channel_detail {

template <class T>
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  // The replies that co_await-ing callers still wait for, so that the owner
  // of their executors can abandon them.
  std::vector<std::weak_ptr<OneShotBase>> async_waits;
};

// Held (shared) by every copy of a sending handle; the last copy gone closes
// the sending side, which ends the receiver's loop.
template <class T>
class SenderToken {
 public:
  explicit SenderToken(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {
    std::lock_guard<std::mutex> lk(ch_->mu);
    ++ch_->senders;
  }
  ~SenderToken() {
    {
      std::lock_guard<std::mutex> lk(ch_->mu);
      --ch_->senders;
    }
    ch_->cv.notify_all();
  }
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
  const std::shared_ptr<Channel<T>>& channel() const { return ch_; }

 private:
  std::shared_ptr<Channel<T>> ch_;
};

}  // namespace channel_detail

// The receiving end. Dropping it makes every later send fail and drops the
// queued messages (with them any reply senders they carry).
template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<channel_detail::Channel<T>> ch) : ch_(std::move(ch)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) noexcept = default;
  ~ChannelReceiver() {
    if (!ch_) return;
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> lk(ch_->mu);
      ch_->receiver_alive = false;
      dropped.swap(ch_->queue);
    }
    // The queued messages go here, outside the lock; with them their reply
    // senders, whose waiters learn that no answer comes.
  }

  // Blocks for the next message; none once every sender is gone and the
  // queue is empty.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> lk(ch_->mu);
    ch_->cv.wait(lk, [&] { return !ch_->queue.empty() || ch_->senders == 0; });
    if (ch_->queue.empty()) return std::nullopt;
    T r = std::move(ch_->queue.front());
    ch_->queue.pop_front();
    return r;
  }

 private:
  std::shared_ptr<channel_detail::Channel<T>> ch_;
};

}  // namespace ravlek::core
