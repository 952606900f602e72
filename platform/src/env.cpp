/*
 * Copies the value out of getenv, keeping an empty value distinct from absence.
 */
#include "ravlek/platform/env.hpp"

#include <cstdlib>

namespace ravlek::platform {

std::optional<std::string> env_bytes(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace ravlek::platform
