#pragma once
// The sign flow of the request handler: the shared preparation with the
// page's restrictions and the key test, the signing permit, the PIN prompt
// loop (up to three windows), then the worker signs the digest.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ravlek/bridge/handler/pin_flow.hpp"

namespace ravlek::bridge {

HandlerResult<std::vector<std::uint8_t>> sign_flow(PinFlowContext ctx, Digest digest, std::string cert_thumbprint,
                                                   std::optional<SignerFilter> filter,
                                                   std::vector<std::string> allowed);

}  // namespace ravlek::bridge
