/*
 * Reads a text filter such as "info,a::b=debug" into per-module thresholds and prints log records
 * to a console stream through spdlog. init_logging ties the steps together: it takes colour and
 * filter from the environment, builds a SpdlogSink and installs it for the whole process, and
 * panics if one is already there. The sink answers enabled from the filter it holds; write does
 * not look at the filter again, so enabled has to be asked first.
 */
#include "ravlek/bridge/entry/logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <array>
#include <cctype>
#include <cstdlib>

#include "ravlek/bridge/entry/fatal_log.hpp"
#include "ravlek/core/base/text.hpp"
#include "ravlek/core/base/utf8.hpp"

namespace ravlek::bridge {

namespace {

constexpr int kNothing = 5;  // threshold above every level: "critical" and "off"

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// allows compares these numbers with the integer value of log::Level, so they must keep that
// enum's order. Case and outer blanks do not matter: " Warning" gives 3.
std::optional<int> parse_threshold(std::string_view word) {
  const std::string w = lower(core::trim(word, " \t"));
  if (w == "trace") return 0;
  if (w == "debug") return 1;
  if (w == "info") return 2;
  if (w == "warn" || w == "warning") return 3;
  if (w == "err" || w == "error") return 4;
  if (w == "critical" || w == "off") return kNothing;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  // isalnum is undefined for negative values, which a byte of non-ASCII text can have as a plain
  // char; hence the cast.
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  return true;
}

spdlog::level::level_enum to_spdlog(log::Level level) {
  switch (level) {
    case log::Level::Trace: return spdlog::level::trace;
    case log::Level::Debug: return spdlog::level::debug;
    case log::Level::Info: return spdlog::level::info;
    case log::Level::Warn: return spdlog::level::warn;
    case log::Level::Error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

// The level as a field of five characters: "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
class FixedWidthLevel final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::array<std::string_view, 7> kNames = {"TRACE", "DEBUG", " INFO", " WARN",
                                                               "ERROR", "ERROR", "  OFF"};
    // spdlog's critical (5) prints as ERROR too; the modulo keeps an unexpected value inside the
    // array.
    const auto name = kNames[static_cast<std::size_t>(msg.level) % kNames.size()];
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog clones a registered flag when it compiles a pattern.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<FixedWidthLevel>();
  }
};

class SpdlogSink final : public log::Sink {
 public:
  SpdlogSink(std::FILE* out, bool color, LogFilter filter)
      : sink_(std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
            out, color ? spdlog::color_mode::always : spdlog::color_mode::never)),
        filter_(std::move(filter)) {
    // The target travels as spdlog's logger name (%n): one sink serves every
    // module path without a logger object per target.
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
    // The flag must be added before set_pattern, which looks '*' up while compiling. The literal Z
    // is right only because the formatter runs on UTC.
    formatter->add_flag<FixedWidthLevel>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    sink_->set_formatter(std::move(formatter));
    sink_->set_level(spdlog::level::trace);
  }

  bool enabled(log::Level level, std::string_view target) const override {
    return filter_.allows(level, target);
  }

  // The log_msg only borrows target and message; the sink formats and writes them before log
  // returns. The message is payload, not a format string, so braces in it print unchanged.
  void write(log::Level level, std::string_view target, std::string_view message) override {
    spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                                 to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
    sink_->log(msg);
  }

 private:
  std::shared_ptr<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>> sink_;
  LogFilter filter_;
};

}  // namespace

bool LogFilter::allows(log::Level level, std::string_view target) const {
  int threshold = default_threshold;
  std::size_t best = 0;
  bool found = false;
  for (const auto& d : directives) {
    // A directive covers its own module and those below it, not a mere name prefix: "a::b" covers
    // "a::b::c" but not "a::bc". With "a=warn,a::b=debug" the longer match sets threshold 1 for
    // "a::b::c", so Debug passes.
    const bool covers = target == d.target ||
                        (target.size() > d.target.size() + 1 && target.substr(0, d.target.size()) == d.target &&
                         target.substr(d.target.size(), 2) == "::");
    // Later directives win over earlier ones of the same length.
    if (covers && (!found || d.target.size() >= best)) {
      found = true;
      best = d.target.size();
      threshold = d.threshold;
    }
  }
  return static_cast<int>(level) >= threshold;
}

std::string display(const LogFilterError& e) { return "invalid log filter directive \"" + e.directive + "\""; }

// spdlog's own loader (cfg::load_env_levels) skips bad items silently and
// keys on logger names; the filter must fall back whole and match module paths.
Result<LogFilter, LogFilterError> parse_log_filter(std::string_view text) {
  LogFilter f;
  std::size_t pos = 0;
  // The inclusive bound gives empty text or a trailing comma one more pass with an empty item,
  // which is skipped: "info," reaches pos 5, its size, where substr is still valid.
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = core::trim(text.substr(pos, comma - pos), " \t");
    pos = comma + 1;
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto t = parse_threshold(item);
      if (!t) return fail(LogFilterError{std::string(item)});
      f.default_threshold = *t;
      continue;
    }
    const auto target = core::trim(item.substr(0, eq), " \t");
    // The split is at the first '=', so "a=b=info" leaves the word "b=info" and the whole filter
    // is refused.
    auto t = parse_threshold(item.substr(eq + 1));
    if (!t || !valid_target(target)) return fail(LogFilterError{std::string(item)});
    f.directives.push_back({std::string(target), *t});
  }
  return f;
}

LogFilter log_filter_from_env(const char* value) {
  if (value != nullptr && core::is_valid_utf8(value)) {
    if (auto f = parse_log_filter(value)) return std::move(*f);
  }
  // Dereferenced without a test, so kDefaultLogFilter must itself parse.
  return std::move(*parse_log_filter(kDefaultLogFilter));
}

// A non-empty valid value turns colour off, "0" included; an empty one counts as unset.
bool color_from_env(const char* no_color) {
  return no_color == nullptr || no_color[0] == '\0' || !core::is_valid_utf8(no_color);
}

std::unique_ptr<log::Sink> make_log_sink(std::FILE* out, bool color, LogFilter filter) {
  return std::make_unique<SpdlogSink>(out, color, std::move(filter));
}

void init_logging() {
  const bool color = color_from_env(std::getenv(kNoColorVar));
  LogFilter filter = log_filter_from_env(std::getenv(kLogFilterVar));
  if (!log::install_sink(make_log_sink(stdout, color, std::move(filter))))
    panic("failed to set up logging: a process-wide log receiver is already installed");
}

}  // namespace ravlek::bridge
