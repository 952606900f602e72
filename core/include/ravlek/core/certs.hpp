#pragma once
// The record that carries a certificate through the whole system, the
// identity of its token, and their JSON form between the certificate-list
// child and its parent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "ravlek/result.hpp"

namespace ravlek::core {

// Five texts cleaned by clean_token_text; empty when unknown, never absent.
struct TokenIdentity {
  std::string label;
  std::string serial;
  std::string manufacturer;
  std::string model;
  std::string reader;

  bool operator==(const TokenIdentity&) const = default;
};

struct CertInfo {
  std::string thumbprint;  // SHA-256 of der, 64 lowercase hex digits
  std::string subject;     // RFC 4514 text
  std::string issuer;
  std::string valid_from;  // YYYY-MM-DDTHH:MM:SSZ
  std::string valid_to;
  std::vector<std::uint8_t> der;    // CKA_VALUE exactly
  std::vector<std::uint8_t> ckaid;  // CKA_ID, empty when missing
  std::uint64_t slot_id = 0;
  std::uint64_t object_handle = 0;
  TokenIdentity token;

  bool operator==(const CertInfo&) const = default;
};

// Success value of list_certificates (declared with the loader).
struct CertListing {
  std::vector<CertInfo> certs;
  std::size_t slots_with_token = 0;
  std::size_t slots_failed = 0;
  std::size_t token_info_unreadable = 0;
};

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

// Builds a CertInfo from a certificate's DER (subject, issuer, validity,
// thumbprint); fails with the decoder's text when der is not X.509.
Result<CertInfo, std::string> cert_info_from_der(std::vector<std::uint8_t> der,
                                                 std::vector<std::uint8_t> ckaid,
                                                 std::uint64_t slot_id, std::uint64_t object_handle,
                                                 TokenIdentity token);

// The RFC 4514 text form of a DER Name (the SEQUENCE of RDNs), as written in
// subject and issuer; fails when the bytes are not a Name.
Result<std::string, std::string> name_text_from_der(std::span<const std::uint8_t> name_der);

}  // namespace ravlek::core
