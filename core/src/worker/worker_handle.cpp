// The sending side of the pkcs11-worker: the handle's channel, its sends and
// the registry of awaited replies, and the start of the thread.
#include <stdexcept>
#include <system_error>
#include <thread>

#include "ravlek/core/worker/worker.hpp"
#include "ravlek/platform/spawn.hpp"

namespace ravlek::core {

WorkerChannel WorkerChannel::make() {
  auto ch = std::make_shared<channel_detail::Channel<WorkerRequest>>();
  return WorkerChannel{Pkcs11WorkerHandle(std::make_shared<Pkcs11WorkerHandle::SenderToken>(ch)),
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

void Pkcs11WorkerHandle::note_async_wait(std::shared_ptr<channel_detail::OneShotBase> state) const {
  if (!token_) return;
  const auto& ch = token_->channel();
  std::lock_guard<std::mutex> lk(ch->mu);
  std::erase_if(ch->async_waits, [](const auto& w) { return w.expired(); });
  ch->async_waits.push_back(std::move(state));
}

void Pkcs11WorkerHandle::abandon_async_waits() const {
  if (!token_) return;
  std::vector<std::weak_ptr<channel_detail::OneShotBase>> waits;
  {
    const auto& ch = token_->channel();
    std::lock_guard<std::mutex> lk(ch->mu);
    waits.swap(ch->async_waits);
  }
  for (const auto& w : waits)
    if (auto s = w.lock()) s->abandon();
}

}  // namespace ravlek::core
