#pragma once
// Whether a certificate may be used for a qualified electronic signature
// (a NES certificate), or the one reason it may not. The signing service
// offers and accepts only certificates classified as qualified.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ravlek/result.hpp"

namespace ravlek::core {

// Why a certificate is not accepted; the value is the code's index.
enum class NesRejection : std::uint8_t {
  NO_QC_STATEMENTS = 0,    // no Turkish NES policy and no qcStatements extension
  NO_NES_POLICY = 1,       // qcStatements without QcCompliance
  NO_NON_REPUDIATION = 2,  // keyUsage absent or without nonRepudiation
  PARSE_ERROR = 3,         // certificate, extension or statement does not decode
  SEAL_OR_WEB = 4,         // QcType without the e-signature type
  NO_QSCD = 5,             // neither QcSSCD nor the QCP-n-qscd policy
  NON_EU_LEGISLATION = 6,  // QcCClegislation country outside the EU/EEA
  SEAL_CERTIFICATE = 7,    // an electronic-seal policy or statement
};

// The code's name ("NO_QSCD"), which the refusal log lines carry.
std::string_view code_text(NesRejection r);
std::string display(NesRejection r);

// Success means qualified. Pure; every decoding problem is PARSE_ERROR.
Result<void, NesRejection> classify_qualified_cert(std::span<const std::uint8_t> der);

// True when some text is "2.16.792.1.61.0.1.5070.1.1" or lies below it
// (starts with it followed by ".").
bool has_btk_qc_policy(std::span<const std::string> oids);

// True when some element has the same bytes as oid.
bool contains_oid_text(std::span<const std::string> oids, std::string_view oid);

// True when some country text is not one of the 31 EU/EEA codes (exact,
// case-sensitive); false for an empty list.
bool has_non_eea_legislation(std::span<const std::string> countries);

}  // namespace ravlek::core
