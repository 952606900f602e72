#pragma once
// The pkcs11-worker's three requests on the one token that holds a given
// certificate: its PIN flags (read by the token-flags child for every
// module, so that a middleware that hangs or crashes there ends only that
// request, within the child's time-out), a PIN check
// and a signature (both in the sign-worker program). They run on the
// worker thread; the PIN is wiped when a request ends, on every path.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ravlek/core/pkcs11/certs.hpp"
#include "ravlek/core/signing/pin.hpp"
#include "ravlek/core/x509/signer_checks.hpp"
#include "ravlek/core/worker/worker.hpp"
#include "ravlek/core/worker/worker_error.hpp"
#include "ravlek/result.hpp"

namespace ravlek::core {

Result<PinFlagsReply, WorkerError> handle_pin_flags(WorkerState& worker, const std::string& thumbprint);
Result<void, WorkerError> handle_verify_pin(WorkerState& worker, const CertInfo& cert, SecretPin& pin);
Result<std::vector<std::uint8_t>, WorkerError> handle_sign(WorkerState& worker, const CertInfo& cert,
                                                           SecretPin& pin, std::vector<std::uint8_t> digest);

// The flags word of a token-flags child's output: the JSON object between
// the first "<<RAVLEK_FLAGS_BEGIN>>" and the first "<<RAVLEK_FLAGS_END>>"
// after it, with an unsigned integer member "flags".
std::optional<std::uint64_t> parse_flags_block(std::string_view stdout_text);

// Checks a signature from sign-worker with the certificate's public key:
// RSA as PKCS#1 v1.5 over DigestInfo(SHA-256) || digest, EC as raw r || s
// over the digest. A signature that does not verify is a DerParse error,
// never a success.
Result<void, WorkerError> verify_signature_with_cert(std::span<const std::uint8_t> cert_der,
                                                     SignerKeyType key_type,
                                                     std::span<const std::uint8_t> digest,
                                                     std::span<const std::uint8_t> signature);

}  // namespace ravlek::core
