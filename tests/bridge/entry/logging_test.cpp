/*
 * Checks logging in three steps: how a filter text is parsed and applied, how a sink lays out a
 * line, and how init_logging combines both from environment variables. The filter and colour
 * functions take their value as an argument and a sink takes its stream, so they are tested
 * directly in this process. An installed sink holds for the whole process, so init_logging runs
 * only in children, each with captured output. The parent must stay without a sink, because one
 * test relies on that state.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "ravlek/core/base/audit.hpp"

#include "ravlek/bridge/entry/logging.hpp"
#include "ravlek/test/processes.hpp"
#include "ravlek/test/temp_dir.hpp"

using ravlek::bridge::LogFilter;
using ravlek::log::Level;
using ravlek::test::read_file;
using ravlek::test::TempDir;

namespace {

// Removes ANSI colour sequences (ESC [ ... m).
std::string strip_colour(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      // Leaves i on the 'm', and the loop's ++i steps past it. In "\x1b[32mINFO" i goes from 0 to
      // 4 and copying resumes at the 'I'.
      i = s.find('m', i);
      // A sequence that is never closed drops the rest of the text.
      if (i == std::string::npos) break;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// "<UTC time with microseconds>Z <rest>": checks the time and returns the rest.
std::string after_time(const std::string& line) {
  const auto sp = line.find(' ');
  const std::string ts = line.substr(0, sp);
  // Six fraction digits make 27 characters, as in "2024-01-02T03:04:05.123456Z".
  EXPECT_EQ(ts.size(), 27u) << line;
  EXPECT_TRUE(ravlek::core::parse_rfc3339(ts)) << line;
  // RFC 3339 also permits numeric offsets, so a successful parse alone would not prove UTC.
  EXPECT_EQ(ts.back(), 'Z');
  // Only the one separating space is removed. The padding of a short level stays in the result, as
  // in " INFO".
  return sp == std::string::npos ? "" : line.substr(sp + 1);
}

constexpr const char* kWorker = "ravlek_qes_core::worker";
constexpr const char* kBridge = "ravlek_qes_bridge";
constexpr const char* kWs = "ravlek_qes_bridge::server::ws";

TEST(LogFilterTest, DirectivesSelectLevelsPerModulePath) {
  struct Probe {
    Level level;
    const char* target;
    bool passes;
  };
  struct Case {
    const char* filter;
    std::vector<Probe> probes;
  };
  // A directive covers its module path and the paths below it, split at "::": worker=trace reaches
  // worker::route but not workerx. Where two directives fit, the more specific one decides, so
  // server=error blocks a warning from server::ws although ravlek_qes_bridge=debug would pass it.
  // Level names ignore case, "err" and "warning" are accepted spellings, and spaces around the
  // parts are ignored.
  const Case cases[] = {
      {"info", {{Level::Debug, kBridge, false}, {Level::Info, kBridge, true}, {Level::Error, kWorker, true}}},
      {"", {{Level::Debug, kBridge, false}, {Level::Info, kWorker, true}}},
      {"DEBUG", {{Level::Trace, kBridge, false}, {Level::Debug, kWorker, true}}},
      {"warn,ravlek_qes_core::worker=trace",
       {{Level::Trace, kWorker, true},
        {Level::Trace, "ravlek_qes_core::worker::route", true},
        {Level::Trace, "ravlek_qes_core::workerx", false},
        {Level::Info, kBridge, false},
        {Level::Warn, kBridge, true}}},
      {"ravlek_qes_bridge=debug,ravlek_qes_bridge::server=error",
       {{Level::Debug, kBridge, true}, {Level::Warn, kWs, false}, {Level::Error, kWs, true},
        {Level::Debug, kWorker, false}}},
      {"off", {{Level::Error, kBridge, false}}},
      {"critical", {{Level::Error, kBridge, false}}},
      {" err , ravlek_qes_core = warning ", {{Level::Warn, kBridge, false}, {Level::Warn, kWorker, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto f = ravlek::bridge::parse_log_filter(c.filter);
    ASSERT_TRUE(f) << display(f.error());
    for (const auto& p : c.probes) EXPECT_EQ(f->allows(p.level, p.target), p.passes) << p.target;
  }
}

TEST(LogFilterTest, BadValuesFallBackToInfoWhole) {
  // One bad part spoils the whole text: "debug,nonsense" does not keep its valid debug half, which
  // is why Debug must be refused below.
  for (const char* bad : {"verbose", "debug,nonsense", "=debug", "ravlek_qes_bridge=", "a b=debug",
                          "ravlek_qes_bridge=loud", "\xff"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ravlek::bridge::parse_log_filter(bad));
    const LogFilter f = ravlek::bridge::log_filter_from_env(bad);
    EXPECT_TRUE(f.allows(Level::Info, kBridge));
    EXPECT_FALSE(f.allows(Level::Debug, kBridge));
  }
  // A null pointer is what getenv gives for an unset variable.
  const LogFilter absent = ravlek::bridge::log_filter_from_env(nullptr);
  EXPECT_TRUE(absent.allows(Level::Info, kWorker));
  EXPECT_FALSE(absent.allows(Level::Debug, kWorker));
}

TEST(LogFilterTest, NoColorOnlyWhenSetNonEmpty) {
  EXPECT_TRUE(ravlek::bridge::color_from_env(nullptr));
  EXPECT_TRUE(ravlek::bridge::color_from_env(""));
  // Bytes that are not valid UTF-8 count as not set, so colour stays on.
  EXPECT_TRUE(ravlek::bridge::color_from_env("\xff\xfe"));
  EXPECT_FALSE(ravlek::bridge::color_from_env("1"));
  // The value is not read as a yes or no: "0" turns colour off just as "1" does.
  EXPECT_FALSE(ravlek::bridge::color_from_env("0"));
}

TEST(LogLine, TimeLevelTargetMessage) {
  TempDir dir;
  const auto path = dir / "out.txt";
  for (bool color : {false, true}) {
    SCOPED_TRACE(color);
    // Mode "w" empties the file, so the second round sees only its own lines.
    std::FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    {
      // The test owns the stream. The inner block lets go of the sink before fclose, so the sink
      // is not used on a closed stream.
      auto sink = ravlek::bridge::make_log_sink(out, color, *ravlek::bridge::parse_log_filter("trace"));
      sink->write(Level::Trace, kWorker, "one");
      sink->write(Level::Debug, kWorker, "two");
      sink->write(Level::Info, kBridge, "SETUP: ş");
      sink->write(Level::Warn, kWs, "four");
      sink->write(Level::Error, kWs, "five");
    }
    std::fclose(out);
    std::string text = read_file(path);
    EXPECT_EQ(text.find('\x1b') != std::string::npos, color);
    std::istringstream in(strip_colour(text));
    std::vector<std::string> rest;
    for (std::string line; std::getline(in, line);) rest.push_back(after_time(line));
    // Levels are right-aligned to five characters. One list serves both rounds, so colour may add
    // escape sequences but must not change the text.
    const std::vector<std::string> expected = {
        "TRACE ravlek_qes_core::worker: one", "DEBUG ravlek_qes_core::worker: two",
        " INFO ravlek_qes_bridge: SETUP: ş", " WARN ravlek_qes_bridge::server::ws: four",
        "ERROR ravlek_qes_bridge::server::ws: five"};
    EXPECT_EQ(rest, expected);
    EXPECT_EQ(text.back(), '\n');
  }
}

TEST(InitLogging, FacadeDropsEverythingBeforeInit) {
  // This test process never installs a sink.
  EXPECT_FALSE(ravlek::log::sink_installed());
  // Without a sink even an error counts as disabled, and the call below must simply return.
  EXPECT_FALSE(ravlek::log::enabled(Level::Error, kBridge));
  ravlek::log::error(kBridge, "dropped");
}

TEST(InitLogging, InstallsOnStdoutFromTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> filter, no_color;
    bool debug_shown, colored;
  };
  // "loud" is no level, so that case has to behave like the default one and hide the debug line.
  const Case cases[] = {
      {"defaults", std::nullopt, std::nullopt, false, true},
      {"debug filter, NO_COLOR=1", "debug", "1", true, false},
      {"bad filter, empty NO_COLOR", "loud", "", false, true},
      {"target filter", "ravlek_qes_bridge=debug", "1", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto r = ravlek::test::run_in_child(
        [] {
          ravlek::bridge::init_logging();
          // The three lines probe the filter from both sides: the info line passes in every case,
          // the debug line only where c.debug_shown is set, and the trace line in none.
          ravlek::log::debug(kBridge, "a debug line");
          ravlek::log::info(kBridge, "ravlek-qes-helper starting");
          ravlek::log::trace(kWorker, "a trace line");
        },
        dir / "out", dir / "err", {{"SPDLOG_LEVEL", c.filter}, {"NO_COLOR", c.no_color}});
    EXPECT_EQ(r.exit_code, 0);
    const std::string out = read_file(dir / "out");
    EXPECT_NE(out.find("ravlek_qes_bridge: ravlek-qes-helper starting"), std::string::npos) << out;
    EXPECT_EQ(out.find("a debug line") != std::string::npos, c.debug_shown) << out;
    EXPECT_EQ(out.find("a trace line"), std::string::npos);
    // Standard output is a file here, yet the default case expects colour: the choice follows
    // NO_COLOR and not whether the output is a terminal.
    EXPECT_EQ(out.find('\x1b') != std::string::npos, c.colored);
    EXPECT_EQ(read_file(dir / "err"), "");
  }
}

TEST(InitLogging, SecondInitPanics) {
  TempDir dir;
  auto r = ravlek::test::run_in_child(
      [] {
        ravlek::bridge::init_logging();
        // The first call must succeed and this one must end the process. An exit code of 0 would
        // mean that a second sink was accepted silently.
        ravlek::bridge::init_logging();
      },
      dir / "out", dir / "err");
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(read_file(dir / "err").find("already installed"), std::string::npos);
}

}  // namespace
