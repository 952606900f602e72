#include "ravlek/core/log.hpp"

#include <atomic>
#include <cstdio>

namespace ravlek::log {

// Placeholder sink until the logging set-up exists: drop everything.
bool enabled(Level, std::string_view) { return false; }
void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  std::fprintf(stdout, "%.*s %.*s\n", int(target.size()), target.data(), int(message.size()),
               message.data());
}

}  // namespace ravlek::log
