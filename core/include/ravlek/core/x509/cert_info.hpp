#pragma once
// The certificate record of a certificate's DER.
#include <cstdint>
#include <string>
#include <vector>

#include "ravlek/core/pkcs11/certs.hpp"
#include "ravlek/result.hpp"

namespace ravlek::core {

// Builds a CertInfo from a certificate's DER (subject, issuer, validity,
// thumbprint); fails with the decoder's text when der is not X.509.
Result<CertInfo, std::string> cert_info_from_der(std::vector<std::uint8_t> der,
                                                 std::vector<std::uint8_t> ckaid,
                                                 std::uint64_t slot_id, std::uint64_t object_handle,
                                                 TokenIdentity token);

}  // namespace ravlek::core
