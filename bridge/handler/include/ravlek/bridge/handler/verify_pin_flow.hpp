#pragma once
// The verify-pin flow: the sign flow's PIN road with a login on the token
// and nothing signed; no signer filter, allow-list, key test or other cards.
#include <string>

#include "ravlek/bridge/handler/pin_flow.hpp"

namespace ravlek::bridge {

HandlerResult<CertEntry> verify_pin_flow(PinFlowContext ctx, std::string cert_thumbprint);

}  // namespace ravlek::bridge
