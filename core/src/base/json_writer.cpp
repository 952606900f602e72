/*
 * Serializes JSON on one line with members in insertion order; invalid UTF-8 becomes U+FFFD
 * instead of throwing.
 */
#include "ravlek/core/base/json_writer.hpp"

namespace ravlek::core {

std::string write_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string write_json_string(std::string_view text) { return write_json(nlohmann::ordered_json(text)); }

}  // namespace ravlek::core
