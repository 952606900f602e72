#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ravlek/core/base/log.hpp"

namespace ravlek::test {

// Every log event of this process, for the tests that check log lines.
class CapturedLog final : public log::Sink {
 public:
  struct Event {
    log::Level level;
    std::string target;
    std::string message;
  };
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lk(mu_);
    events_.push_back({level, std::string(target), std::string(message)});
  }
  // The events so far, leaving none behind.
  std::vector<Event> take() {
    std::lock_guard lk(mu_);
    return std::exchange(events_, {});
  }
  // The events so far, kept for later readers.
  std::vector<Event> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// The process's sink, installed at the first call (a test fails when another
// sink was there first: it would see none of the events). Call it before
// anything that installs a sink of its own, such as the desktop role's start.
CapturedLog& captured_log();

// The messages of `level` among `events` that contain `containing`.
std::vector<std::string> messages(const std::vector<CapturedLog::Event>& events, log::Level level,
                                  std::string_view containing);

}  // namespace ravlek::test
