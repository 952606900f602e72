#pragma once
// The record that carries a certificate through the whole system and the
// identity of its token.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace ravlek::core
