/*
 * Installs one log sink for the whole process on first use and picks messages out of captured
 * events by exact level and substring.
 */
#include "ravlek/test/captured_log.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace ravlek::test {

CapturedLog& captured_log() {
  static CapturedLog* log = [] {
    auto sink = std::make_unique<CapturedLog>();
    // The address is taken before the move, which leaves sink empty.
    CapturedLog* raw = sink.get();
    EXPECT_TRUE(log::install_sink(std::move(sink)));
    return raw;
  }();
  return *log;
}

std::vector<std::string> messages(const std::vector<CapturedLog::Event>& events, log::Level level,
                                  std::string_view containing) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.level == level && e.message.find(containing) != std::string::npos) out.push_back(e.message);
  return out;
}

}  // namespace ravlek::test
