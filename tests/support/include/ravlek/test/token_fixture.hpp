#pragma once
// The SoftHSM2 test tokens. tests/fixtures/make-test-token.sh builds one master
// set-up under RAVLEK_TOKEN_DIR (the CTest fixture "softhsm_tokens"); a test
// never touches the master but takes a TokenCopy, since logins change the
// tokens' PIN counters and flags.
//
//   token "Ravlek Test A" (TOKEN_A_LABEL)
//     CKA_ID a1  RSA-2048   "a-rsa"  qualified  subject serialNumber 12345678901
//     CKA_ID a2  EC P-256   "a-ec"   plain (keyUsage digitalSignature,
//                                    keyEncipherment; no policy, no qcStatements)
//   token "Ravlek Test B" (TOKEN_B_LABEL)
//     CKA_ID b1  EC P-256   "b-ec"   qualified  subject serialNumber PNOTR-10987654321
//
// The qualified ones carry keyUsage nonRepudiation (critical), the policies
// Kamu SM NES 2.16.792.1.2.1.1.5.7.1.1 and QCP-n-qscd 0.4.0.194112.1.2 and the
// qcStatements QcCompliance, QcSSCD and QcType esign; all three are issued by
// the test CA "Ravlek Test Qualified CA" (EC P-256) and carry an
// authorityInfoAccess with OCSP http://ocsp.ravlek.example/. Each key pair
// and its certificate share the CKA_ID and the CKA_LABEL (the name above).
//
// SoftHSM2 reads SOFTHSM2_CONF once, at its first C_Initialize, and a module
// this project initialises is never finalised: a process that loads SoftHSM2
// itself sees only the first copy it was pointed at. Child processes read the
// variable afresh, so give each child the copy's conf_env().
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ravlek/test/temp_dir.hpp"

namespace ravlek::test {

inline constexpr const char* SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so";
inline constexpr const char* FIXTURE_USER_PIN = "123456";
inline constexpr const char* FIXTURE_SO_PIN = "12345678";
inline constexpr const char* TOKEN_A_LABEL = "Ravlek Test A";
inline constexpr const char* TOKEN_B_LABEL = "Ravlek Test B";

enum class FixtureKeyType { Rsa2048, EcP256 };

// One key pair with its certificate on a fixture token.
struct FixtureCert {
  std::string_view name;         // file stem and CKA_LABEL: "a-rsa"
  std::string_view token_label;  // TOKEN_A_LABEL or TOKEN_B_LABEL
  std::string_view ckaid_hex;    // "a1"
  FixtureKeyType key;
  bool qualified;
  std::string_view subject_serial;  // the subject's serialNumber, empty when none

  std::vector<std::uint8_t> ckaid() const;  // the CKA_ID bytes
};

inline constexpr FixtureCert CERT_A_RSA{"a-rsa", "Ravlek Test A", "a1", FixtureKeyType::Rsa2048, true,
                                        "12345678901"};
inline constexpr FixtureCert CERT_A_EC{"a-ec", "Ravlek Test A", "a2", FixtureKeyType::EcP256, false, ""};
inline constexpr FixtureCert CERT_B_EC{"b-ec", "Ravlek Test B", "b1", FixtureKeyType::EcP256, true,
                                       "PNOTR-10987654321"};
inline constexpr FixtureCert FIXTURE_CERTS[] = {CERT_A_RSA, CERT_A_EC, CERT_B_EC};

// The master folder (RAVLEK_TOKEN_DIR). When it has not been built (a test
// binary run by hand, outside ctest), builds it with the script first.
std::filesystem::path master_token_dir();

// A private copy of the master tokens in a temporary folder, with its own
// softhsm2.conf; removed with the object.
class TokenCopy {
 public:
  TokenCopy();

  const std::filesystem::path& dir() const { return temp_.path(); }
  // The value for SOFTHSM2_CONF, and "SOFTHSM2_CONF=<that>" for a child's
  // environment.
  std::filesystem::path conf_path() const { return dir() / "softhsm2.conf"; }
  std::string conf_env() const { return "SOFTHSM2_CONF=" + conf_path().string(); }
  // Sets SOFTHSM2_CONF in this process (see the note on the first copy above).
  void apply_env() const;

  std::filesystem::path module_path() const { return SOFTHSM_MODULE; }

  // Token serials as SoftHSM2 reports them (16 hexadecimal characters) and
  // their slot ids; SoftHSM2 derives the slot id from the serial, so the copy
  // and the master agree.
  const std::string& serial(std::string_view token_label) const;
  std::uint64_t slot_id(std::string_view token_label) const;

  std::filesystem::path cert_der_path(const FixtureCert& c) const;
  std::filesystem::path cert_pem_path(const FixtureCert& c) const;
  std::filesystem::path public_key_pem_path(const FixtureCert& c) const;
  std::vector<std::uint8_t> cert_der(const FixtureCert& c) const;
  std::string cert_pem(const FixtureCert& c) const;

  std::filesystem::path ca_pem_path() const { return dir() / "ca" / "ca.pem"; }
  std::filesystem::path ca_der_path() const { return dir() / "ca" / "ca.der"; }
  std::filesystem::path ca_key_pem_path() const { return dir() / "ca" / "ca.key.pem"; }

 private:
  TempDir temp_;
  std::string serial_a_, serial_b_;
  std::uint64_t slot_a_ = 0, slot_b_ = 0;
};

}  // namespace ravlek::test
