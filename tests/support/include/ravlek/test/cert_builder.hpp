#pragma once
// X.509 certificates built in a test, with chosen names, keys, validity and
// extensions (OpenSSL 3). Extensions are given as their raw extnValue DER
// (write them with ravlek::test::der, malformed ones included) or through
// the helpers for the usual ones.
//
//   auto ca = CertBuilder().subject("CN", "Test CA").basic_constraints(true).build();
//   auto leaf = CertBuilder()
//       .subject("C", "TR", V_ASN1_PRINTABLESTRING).subject("CN", "Ali Test")
//       .subject_same_rdn("serialNumber", "12345678901", V_ASN1_PRINTABLESTRING)
//       .key(TestKey::rsa(2048))
//       .key_usage({KeyUsage::NonRepudiation})
//       .certificate_policies({"2.16.792.3.0.4.1.1.1"})
//       .qc_statements({qc_compliance(), qc_sscd(), qc_type({QC_TYPE_ESIGN})})
//       .issued_by(ca)
//       .build();
//   leaf.der  // the DER bytes
#include <openssl/asn1.h>
#include <openssl/evp.h>

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ravlek/core/base/openssl.hpp"

namespace ravlek::test {

using Der = std::vector<std::uint8_t>;

// A minimal DER writer for hand-made values. Lengths are written in their
// shortest form; nothing is checked, so broken structures are easy to make.
namespace der {
Der tlv(std::uint8_t tag, const Der& content);
Der seq(const std::vector<Der>& items);
Der set(const std::vector<Der>& items);
Der cat(const std::vector<Der>& parts);  // plain concatenation (trailing bytes and the like)
Der oid(std::string_view dotted);        // "1.2.3" -> 06 len body
Der oid_body(std::string_view dotted);   // the body only
Der integer(long long v);
Der boolean(bool v);
Der null();
Der octet_string(const Der& content);
Der bit_string(const Der& bytes, int unused_bits = 0);
Der utf8(std::string_view s);
Der printable(std::string_view s);
Der ia5(std::string_view s);
Der bmp(std::string_view utf8);  // converted to UTF-16BE
Der context(int number, const Der& content, bool constructed = true);  // [n]
Der bytes(std::string_view raw);
}  // namespace der

// One owned key pair.
class TestKey {
 public:
  static TestKey rsa(int bits = 2048);
  static TestKey rsa_pss(int bits = 2048);
  // "P-256", "P-384", "P-521", "secp256k1" or any OpenSSL curve name.
  static TestKey ec(std::string_view curve = "P-256");
  // The curve written out as explicit parameters in the public key.
  static TestKey ec_explicit(std::string_view curve = "P-256");
  static TestKey ed25519();
  static TestKey from_pem(std::string_view private_pem);

  EVP_PKEY* get() const { return key_.get(); }
  std::string private_pem() const;  // PKCS#8, unencrypted
  std::string public_pem() const;
  Der public_der() const;  // SubjectPublicKeyInfo

 private:
  explicit TestKey(EVP_PKEY* k) : key_(k, core::OpenSslFree{}) {}
  std::shared_ptr<EVP_PKEY> key_;
};

enum class KeyUsage {
  DigitalSignature = 0,
  NonRepudiation = 1,
  KeyEncipherment = 2,
  DataEncipherment = 3,
  KeyAgreement = 4,
  KeyCertSign = 5,
  CrlSign = 6,
  EncipherOnly = 7,
  DecipherOnly = 8,
};

// One QCStatement: statementId and optional statementInfo (whole DER).
struct QcStatement {
  std::string id;
  std::optional<Der> info;
};

inline constexpr const char* QC_COMPLIANCE = "0.4.0.1862.1.1";
inline constexpr const char* QC_SSCD = "0.4.0.1862.1.4";
inline constexpr const char* QC_TYPE = "0.4.0.1862.1.6";
inline constexpr const char* QC_TYPE_ESIGN = "0.4.0.1862.1.6.1";
inline constexpr const char* QC_TYPE_ESEAL = "0.4.0.1862.1.6.2";
inline constexpr const char* QC_TYPE_WEB = "0.4.0.1862.1.6.3";
inline constexpr const char* QC_CC_LEGISLATION = "0.4.0.1862.1.7";
inline constexpr const char* QCP_N_QSCD = "0.4.0.194112.1.2";
inline constexpr const char* OID_OCSP = "1.3.6.1.5.5.7.48.1";
inline constexpr const char* OID_CA_ISSUERS = "1.3.6.1.5.5.7.48.2";

QcStatement qc_compliance();
QcStatement qc_sscd();
QcStatement qc_type(const std::vector<std::string>& types);   // info: SEQUENCE OF OID
QcStatement qc_type_without_info();
QcStatement qc_legislation(const std::vector<std::string>& countries);  // SEQUENCE OF PrintableString

// The DER of extension values, for extension() or for mangling.
Der key_usage_value(std::initializer_list<KeyUsage> bits);
Der certificate_policies_value(const std::vector<std::string>& policy_oids);
Der qc_statements_value(const std::vector<QcStatement>& statements);
// (accessMethod OID, accessLocation GeneralName DER); uri_name() makes the usual form.
Der authority_info_access_value(const std::vector<std::pair<std::string, Der>>& descriptions);
Der uri_name(std::string_view uri);  // [6] IA5String
Der extended_key_usage_value(const std::vector<std::string>& oids);
Der basic_constraints_value(bool ca, std::optional<int> path_len = std::nullopt);

struct BuiltCert {
  Der der;
  TestKey key;  // the subject's key
  std::string pem() const;
  Der subject_der() const;  // the encoded subject Name
};

class CertBuilder {
 public:
  CertBuilder();  // a fresh P-256 key, self-signed, valid from a day ago for a year, version 3

  // A new RDN with one attribute. `type` is a short name or dotted OID
  // ("CN", "serialNumber", "2.5.4.97"); `tag` an ASN.1 string tag
  // (V_ASN1_UTF8STRING, V_ASN1_PRINTABLESTRING, V_ASN1_BMPSTRING (value given
  // as UTF-8, stored as UTF-16BE), V_ASN1_T61STRING, V_ASN1_IA5STRING, ...);
  // the value bytes are stored as given otherwise.
  CertBuilder& subject(std::string_view type, std::string_view value, int tag = V_ASN1_UTF8STRING);
  // One more attribute in the last RDN (a multi-valued RDN).
  CertBuilder& subject_same_rdn(std::string_view type, std::string_view value, int tag = V_ASN1_UTF8STRING);
  // The whole subject Name as DER (anything d2i_X509_NAME accepts).
  CertBuilder& subject_name_der(const Der& name);

  CertBuilder& key(TestKey k);
  // Issuer name and signing key from the CA; otherwise self-signed.
  CertBuilder& issued_by(const BuiltCert& ca);
  CertBuilder& serial(long long n);
  CertBuilder& validity(std::time_t not_before, std::time_t not_after);
  // "YYMMDDHHMMSSZ" (UTCTime) or "YYYYMMDDHHMMSSZ" (GeneralizedTime).
  CertBuilder& validity_text(std::string_view not_before, std::string_view not_after);
  CertBuilder& version(int v);  // 1, 2 or 3

  // An extension with its raw extnValue content; repeated calls add repeats.
  CertBuilder& extension(std::string_view oid, const Der& value, bool critical = false);
  CertBuilder& key_usage(std::initializer_list<KeyUsage> bits, bool critical = true);
  CertBuilder& certificate_policies(const std::vector<std::string>& policy_oids);
  CertBuilder& qc_statements(const std::vector<QcStatement>& statements);
  CertBuilder& authority_info_access(const std::vector<std::pair<std::string, std::string>>& method_and_uri);
  CertBuilder& extended_key_usage(const std::vector<std::string>& oids);
  CertBuilder& basic_constraints(bool ca, std::optional<int> path_len = std::nullopt);

  // Throws std::runtime_error when OpenSSL refuses.
  BuiltCert build() const;

 private:
  struct NameEntry {
    std::string type;
    std::string value;
    int tag;
    bool same_rdn;
  };
  struct Extension {
    std::string oid;
    Der value;
    bool critical;
  };
  std::vector<NameEntry> subject_;
  std::optional<Der> subject_der_;
  TestKey key_;
  std::optional<BuiltCert> issuer_;
  long long serial_;
  std::string not_before_, not_after_;
  int version_ = 3;
  std::vector<Extension> extensions_;
};

}  // namespace ravlek::test
