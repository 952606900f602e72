// Feeds arbitrary text to the reader of the endpoint's requests, which also
// runs the field checks a session relies on. Besides staying inside its
// input, the reader must keep three promises: it accepts nothing the JSON
// grammar refuses (a NUL byte or a leading byte-order mark, which the JSON
// library lets through, included), the checked fields are those of the
// request's own action, and the id it hands back comes out of the reply
// writer as the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ravlek/bridge/server/messages.hpp"

namespace bridge = ravlek::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = bridge::deserialize_request(text);
  if (!request) return 0;

  if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) std::abort();

  if (request->fields && request->fields->index() != static_cast<std::size_t>(request->action)) std::abort();

  bridge::Response reply;
  reply.id = request->id;
  reply.ok = true;
  reply.body = bridge::body::Version{"0.3.13"};
  const std::string written = bridge::serialize_response(reply);
  const auto back = nlohmann::json::parse(written, nullptr, false);
  if (back.is_discarded() || !back.is_object() || !back.contains("id") || back["id"] != request->id) std::abort();
  return 0;
}
