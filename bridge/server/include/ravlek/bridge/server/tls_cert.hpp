#pragma once
// The local endpoint's certificate and key: cert.pem and key.pem in the
// config folder, read at start-up, or replaced by a fresh self-signed pair
// when they are missing, unreadable or do not belong together.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "ravlek/core/base/secret_bytes.hpp"
#include "ravlek/result.hpp"

namespace ravlek::bridge {

inline constexpr int CERT_VALIDITY_DAYS = 3650;

enum class KeyEncoding : std::uint8_t { Pkcs8 = 0, Pkcs1 = 1, Sec1 = 2 };

struct TlsMaterial {
  std::vector<std::vector<std::uint8_t>> chain;  // DER, file order; the first is ours
  core::SecretBytes key;                         // DER of the first key of key.pem, wiped when dropped
  KeyEncoding key_encoding = KeyEncoding::Pkcs8;
};

enum class TlsCertErrorKind : std::uint8_t {
  Generate = 0,
  Io = 1,
  InvalidPem = 2,
  // The key of key.pem is not the key of the first certificate. Counts as an
  // unreadable pair: it is regenerated, never served.
  KeyMismatch = 3,
};

struct TlsCertError {
  TlsCertErrorKind kind = TlsCertErrorKind::Io;
  std::string path;     // Io, InvalidPem, KeyMismatch: the file's full path
  std::string message;  // Generate, Io: the generator's, system's or reader's text
};

// "certificate generation failed: {}", "certificate file IO failed at {}: {}",
// "invalid PEM in {}", "private key in {} does not belong to the certificate".
std::string display(const TlsCertError& e);

// Makes sure a usable pair is on disk and returns it. A broken pair is logged,
// deleted (with cert.etag) and regenerated; a missing file regenerates
// silently (cert.etag deleted as well, since the downloaded pair it names is
// gone).
Result<TlsMaterial, TlsCertError> ensure_cert(const std::filesystem::path& config_dir);

// A fresh ECDSA P-256 key and a self-signed certificate for "localhost",
// 127.0.0.1 and ::1; writes cert.pem, then key.pem (owner-only).
Result<TlsMaterial, TlsCertError> generate_self_signed_cert(const std::filesystem::path& cert_path,
                                                            const std::filesystem::path& key_path);

// PEM text of one DER block: 64-character base64 lines, every line ending in
// CR LF.
std::string pem_encode(std::string_view label, std::span<const std::uint8_t> der);

}  // namespace ravlek::bridge
