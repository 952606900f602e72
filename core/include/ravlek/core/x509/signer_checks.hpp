#pragma once
// Checks of a signer certificate: which key it carries (and whether we sign
// with it at all), and whether it belongs to the signer a web page asked for.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ravlek/core/signing/key_types.hpp"
#include "ravlek/core/worker/worker_error.hpp"
#include "ravlek/result.hpp"

namespace ravlek::core {

// The key type, or UnsupportedKeyType ("public key algorithm {oid}", "EC key
// without a named curve", "EC curve {oid}", "RSA key of {bits} bits is under
// the 2048-bit minimum"), or DerParse ("signer certificate: {decoder text}").
Result<SignerKeyType, WorkerError> check_signer_key(std::span<const std::uint8_t> der);

// Exactly 11 bytes: three ASCII digits, six "*", two ASCII digits.
bool is_masked_signer_id(std::string_view text);

// True when every serialNumber of the subject is the same 11 ASCII digits
// and the signer text (11 digits, or a masked id whose "*" match any digit)
// agrees with it position by position. False for anything else, an
// undecodable certificate included.
bool cert_matches_signer(std::span<const std::uint8_t> der, std::string_view signer);

}  // namespace ravlek::core
