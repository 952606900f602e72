#pragma once
// Strict reader of the authorityInfoAccess extension value. OpenSSL's own
// decoder accepts an x400Address location and bytes after the outer
// sequence; we must refuse both, so the value is read with our DER reader.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "der_reader.hpp"

namespace ravlek::core::x509::der {

// GeneralName forms by their context tag; x400Address (3) is never accepted.
enum class GeneralNameForm : std::uint8_t {
  OtherName = 0,
  Rfc822Name = 1,
  DnsName = 2,
  DirectoryName = 4,
  EdiPartyName = 5,
  UniformResourceIdentifier = 6,
  IpAddress = 7,
  RegisteredId = 8,
};

struct AccessDescription {
  std::string method;  // accessMethod, dotted text
  GeneralNameForm form = GeneralNameForm::UniformResourceIdentifier;
  Bytes location;      // the GeneralName's value bytes
};

// AuthorityInfoAccessSyntax: SEQUENCE OF SEQUENCE { OBJECT IDENTIFIER,
// GeneralName }, nothing after the outer sequence. Nothing when any part does
// not decode.
std::optional<std::vector<AccessDescription>> read_authority_info_access(Bytes extension_value);

// One GeneralName element checked for its form's structure: the text forms
// (rfc822Name, dNSName, URI) must be UTF-8, the directory name a Name, the
// other name an identifier with its explicit value, the registered id an
// identifier.
std::optional<GeneralNameForm> read_general_name(const Tlv& name);

}  // namespace ravlek::core::x509::der
