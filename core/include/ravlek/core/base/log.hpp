#pragma once
// Levelled log events with a target equal to the module path
// ("ravlek_qes_core::worker"). Nothing is written until the desktop role
// installs a sink (ravlek::bridge::init_logging): before that every event is
// dropped, and child roles never install one.
#include <memory>
#include <string>
#include <string_view>

namespace ravlek::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// True when an event of this level and target would be written.
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

inline void trace(std::string_view t, std::string_view m) { write(Level::Trace, t, m); }
inline void debug(std::string_view t, std::string_view m) { write(Level::Debug, t, m); }
inline void info(std::string_view t, std::string_view m) { write(Level::Info, t, m); }
inline void warn(std::string_view t, std::string_view m) { write(Level::Warn, t, m); }
inline void error(std::string_view t, std::string_view m) { write(Level::Error, t, m); }

// The receiver of every event. It must be safe to call from any thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Makes `sink` the process-wide receiver for the rest of the process's life.
// Returns false (and drops `sink`) when one is already installed.
bool install_sink(std::unique_ptr<Sink> sink);
bool sink_installed();

}  // namespace ravlek::log
