#include "ravlek/core/base/log.hpp"

#include <atomic>

namespace ravlek::log {

namespace {
// Installed once and never removed: events may arrive from any thread until
// the process ends, so the sink is deliberately never destroyed.
std::atomic<Sink*> g_sink{nullptr};
}  // namespace

bool enabled(Level level, std::string_view target) {
  Sink* s = g_sink.load(std::memory_order_acquire);
  return s != nullptr && s->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  Sink* s = g_sink.load(std::memory_order_acquire);
  if (s == nullptr || !s->enabled(level, target)) return;
  s->write(level, target, message);
}

bool install_sink(std::unique_ptr<Sink> sink) {
  Sink* expected = nullptr;
  if (!g_sink.compare_exchange_strong(expected, sink.get(), std::memory_order_acq_rel)) return false;
  sink.release();  // owned by g_sink from now on
  return true;
}

bool sink_installed() { return g_sink.load(std::memory_order_acquire) != nullptr; }

}  // namespace ravlek::log
