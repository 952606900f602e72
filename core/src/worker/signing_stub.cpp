// Stand-ins for the worker's PIN-flags, PIN-check and sign requests while
// the signing module (ravlek/core/worker_signing.hpp) is not in the tree:
// each answers a clear error instead of leaving the caller waiting. The
// signing module's own definitions replace them once its header exists.
#include "ravlek/core/worker.hpp"

#if !__has_include("ravlek/core/worker_signing.hpp")

namespace ravlek::core {

Result<PinFlagsReply, WorkerError> handle_pin_flags(WorkerState&, const std::string&) {
  return fail(WorkerError::der_parse("PIN flags request is not available in this build"));
}

Result<void, WorkerError> handle_verify_pin(WorkerState&, const CertInfo&, SecretPin&) {
  return fail(WorkerError::der_parse("PIN check request is not available in this build"));
}

Result<std::vector<std::uint8_t>, WorkerError> handle_sign(WorkerState&, const CertInfo&, SecretPin&,
                                                           std::vector<std::uint8_t>) {
  return fail(WorkerError::der_parse("sign request is not available in this build"));
}

}  // namespace ravlek::core

#endif
