#pragma once
// The desktop role's log output: one line per event on standard output
// ("<UTC time> <LEVEL> <target>: <message>"), filtered by SPDLOG_LEVEL
// (default "info"), coloured unless NO_COLOR is set to a non-empty value.
// Only the desktop role calls init_logging; child roles never log.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravlek/core/base/log.hpp"
#include "ravlek/result.hpp"

namespace ravlek::bridge {

// The filter variable of the logging facility (spdlog) and its colour switch.
inline constexpr const char* kLogFilterVar = "SPDLOG_LEVEL";
inline constexpr const char* kNoColorVar = "NO_COLOR";
inline constexpr const char* kDefaultLogFilter = "info";

// spdlog's directive syntax: comma-separated items, each a level ("debug")
// that applies to every target, or "<target>=<level>". A target directive
// covers that module path and every path below it ("ravlek_qes_core" covers
// "ravlek_qes_core::worker"); the longest matching one wins. Levels: trace,
// debug, info, warn/warning, err/error, critical, off (any ASCII case).
struct LogFilter {
  struct Directive {
    std::string target;
    int threshold = 2;  // least log::Level that passes; 5 lets nothing pass
  };
  int default_threshold = 2;  // "info"
  std::vector<Directive> directives;

  bool allows(log::Level level, std::string_view target) const;
};

struct LogFilterError {
  std::string directive;  // the item that did not parse
};
std::string display(const LogFilterError& e);

Result<LogFilter, LogFilterError> parse_log_filter(std::string_view text);
// The filter for a raw variable value: absent, not UTF-8 or not parsable
// gives "info"; an empty value is an empty directive list (spdlog's default
// level, info).
LogFilter log_filter_from_env(const char* value);
// Colour stays on unless the raw NO_COLOR value is non-empty valid UTF-8.
bool color_from_env(const char* no_color);

// The sink init_logging installs, writing to `out` (flushed per line).
std::unique_ptr<log::Sink> make_log_sink(std::FILE* out, bool color, LogFilter filter);

// Reads NO_COLOR and SPDLOG_LEVEL and installs the process-wide sink on
// standard output. When a sink is already installed it panics (the fatal
// hook, installed before, records it).
void init_logging();

}  // namespace ravlek::bridge
