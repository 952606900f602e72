#pragma once
// The JSON form of the certificate records between the certificate-list
// child and its parent, and the records' diagnostic forms for log lines.
#include <string>
#include <string_view>
#include <vector>

#include "ravlek/core/pkcs11/certs.hpp"
#include "ravlek/result.hpp"

namespace ravlek::core {

// Error of the JSON writer or reader; message is the whole display text
// ("missing field `der`", "duplicate field `slot_id`", ...).
struct CertJsonError {
  std::string message;
};
std::string display(const CertJsonError& e);

// Compact JSON array in the fixed member order.
Result<std::string, CertJsonError> write_cert_list_json(const std::vector<CertInfo>& certs);
Result<std::vector<CertInfo>, CertJsonError> read_cert_list_json(std::string_view json);

// Diagnostic forms for log lines: no DER bytes, no token texts.
std::string debug(const TokenIdentity& t);
std::string debug(const CertInfo& c);

}  // namespace ravlek::core
