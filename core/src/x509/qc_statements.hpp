#pragma once
// Reader of the qcStatements extension (ETSI EN 319 412-5). OpenSSL has no
// type for it, so it is read with our own strict DER reader.
#include <optional>
#include <string>
#include <vector>

#include "der_reader.hpp"

namespace ravlek::core::x509::der {

struct QcStatement {
  std::string id;             // statementId, dotted text
  std::optional<Bytes> info;  // statementInfo's complete encoding, when present
};

// The extension value as a SEQUENCE OF SEQUENCE { OBJECT IDENTIFIER, ANY
// OPTIONAL }, nothing after the outer sequence or inside a statement after
// its information. Nothing when any of it does not decode.
std::optional<std::vector<QcStatement>> read_qc_statements(Bytes extension_value);

// QcType information: a SEQUENCE OF OBJECT IDENTIFIER, each identifier body
// at most 39 bytes, nothing trailing.
std::optional<std::vector<std::string>> read_qc_types(Bytes info);

// QcCClegislation information: a SEQUENCE OF PrintableString whose elements
// hold only PrintableString characters, nothing trailing.
std::optional<std::vector<std::string>> read_qc_legislation(Bytes info);

}  // namespace ravlek::core::x509::der
