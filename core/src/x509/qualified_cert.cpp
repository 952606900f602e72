/*
 * Decides whether a certificate is accepted as a qualified signature certificate, and gives one
 * reason when it is not. The work has two phases: the relevant extensions are first copied into a
 * CertFacts, then decide judges those facts without touching the certificate again. An extension
 * that does not decode ends the first phase with PARSE_ERROR, except for faulty legislation
 * information, which is only noted. The rules in decide run in a fixed order, so the first one
 * that applies determines the answer.
 */
#include "ravlek/core/x509/qualified_cert.hpp"

#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "qc_statements.hpp"
#include "ravlek/core/x509/x509_decode.hpp"

namespace ravlek::core {

namespace {

constexpr std::string_view KEY_USAGE = "2.5.29.15";
constexpr std::string_view CERTIFICATE_POLICIES = "2.5.29.32";
constexpr std::string_view QC_STATEMENTS = "1.3.6.1.5.5.7.1.3";
constexpr std::string_view QC_COMPLIANCE = "0.4.0.1862.1.1";
constexpr std::string_view QC_SSCD = "0.4.0.1862.1.4";
constexpr std::string_view QC_TYPE = "0.4.0.1862.1.6";
constexpr std::string_view QC_CC_LEGISLATION = "0.4.0.1862.1.7";
constexpr std::string_view QC_TYPE_ESIGN = "0.4.0.1862.1.6.1";
constexpr std::string_view QCP_N_QSCD = "0.4.0.194112.1.2";
constexpr std::string_view BTK_QUALIFIED_ARC = "2.16.792.1.61.0.1.5070.1.1";

// Turkish NES policies of the known certificate service providers.
constexpr std::array<std::string_view, 9> TURKISH_NES_POLICIES = {
    "2.16.792.1.2.1.1.5.7.1.1",  // Kamu SM NES
    "2.16.792.1.2.1.1.5.7.1.8",  // Kamu SM Mobil NES
    "2.16.792.3.0.1.1.1.2",      // E-Güven GKNES
    "2.16.792.3.0.1.1.1.3",      // E-Güven MKNES
    "2.16.792.3.0.3.1.1.1",      // TÜRKTRUST NES
    "2.16.792.3.0.4.1.1.1",      // E-Tuğra NES
    "2.16.792.3.0.10.10.1.1",    // EİMZATR NES
    "2.16.792.3.0.60.1.1.1",     // Ayyıldız NES
    "2.16.792.3.0.61.1.1.1",     // ArkSigner NES
};

constexpr std::array<std::string_view, 2> KAMU_SM_SEAL_POLICIES = {
    "2.16.792.1.2.1.1.5.7.1.10",  // Kamu SM e-Mühür
    "2.16.792.1.2.1.1.5.7.4.1",   // Kamu SM mali mühür
};

// Looked up among both the statement identifiers and the policies, since decide rejects these
// identifiers in either place.
constexpr std::array<std::string_view, 2> BTK_SEAL_IDS = {
    "2.16.792.1.61.0.1.5070.2.1",  // BTK nitelikli e-mühür
    "2.16.792.1.61.0.1.5070.2.2",  // BTK e-mühür, GEİ değil
};

// The 27 EU states (Greece as GR and EL), Iceland, Liechtenstein, Norway.
constexpr std::array<std::string_view, 31> EU_EEA_COUNTRIES = {
    "AT", "BE", "BG", "HR", "CY", "CZ", "DK", "EE", "FI", "FR", "DE", "GR", "EL", "HU", "IE", "IT",
    "LV", "LT", "LU", "MT", "NL", "PL", "PT", "RO", "SK", "SI", "ES", "SE", "IS", "LI", "NO"};

// True when at least one identifier equals a table entry exactly; identifiers below a listed one
// do not match.
template <std::size_t N>
bool any_in_table(std::span<const std::string> oids, const std::array<std::string_view, N>& table) {
  return std::any_of(oids.begin(), oids.end(), [&](const std::string& o) {
    return std::find(table.begin(), table.end(), o) != table.end();
  });
}

// Matches the arc itself or anything below it. The dot test keeps out longer numbers that merely
// share the prefix: "2.16.792.1.61.0.1.5070.1.1.3" matches, "2.16.792.1.61.0.1.5070.1.12" does
// not.
bool is_btk_qc_policy(std::string_view oid) {
  if (oid == BTK_QUALIFIED_ARC) return true;
  return oid.size() > BTK_QUALIFIED_ARC.size() && oid.substr(0, BTK_QUALIFIED_ARC.size()) == BTK_QUALIFIED_ARC &&
         oid[BTK_QUALIFIED_ARC.size()] == '.';
}

// Owned copies of what the extensions say, so decide needs no OpenSSL object. The defaults stand
// for a certificate that lacks the extension concerned.
struct CertFacts {
  std::vector<std::string> policies;
  std::vector<std::string> statement_ids;
  bool has_qc_statements = false;
  // Unset means no QcType statement was seen, which decide tolerates; a set but empty list means
  // one was seen that names no type, which it rejects.
  std::optional<std::vector<std::string>> qc_types;
  std::vector<std::string> legislation;
  bool non_repudiation = false;
  // Set when a legislation statement has no information or its information does not decode. It
  // counts only if decide gets as far as the legislation rule.
  bool bad_statement = false;
};

// The view borrows the extension's own bytes and is valid only while the certificate lives.
std::span<const std::uint8_t> extension_value(X509_EXTENSION* ext) {
  const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
  return {ASN1_STRING_get0_data(v), static_cast<std::size_t>(ASN1_STRING_length(v))};
}

// The typed OpenSSL decoders stop after one value; a value with bytes after
// it is as undecodable as a broken one.
bool read_policies(std::span<const std::uint8_t> value, std::vector<std::string>& out) {
  const unsigned char* p = value.data();
  CERTIFICATEPOLICIES* cp = d2i_CERTIFICATEPOLICIES(nullptr, &p, static_cast<long>(value.size()));
  if (cp == nullptr) return false;
  // d2i moves p past what it consumed, so p stops short of the end when bytes follow the value.
  const bool whole = p == value.data() + value.size();
  std::vector<std::string> ids;
  for (int i = 0; whole && i < sk_POLICYINFO_num(cp); ++i) {
    ids.push_back(oid_text(sk_POLICYINFO_value(cp, i)->policyid));
  }
  CERTIFICATEPOLICIES_free(cp);
  // oid_text gives an empty string for an identifier it cannot render, so one such policy fails
  // the extension. The output is assigned only after this check and stays untouched on failure.
  if (!whole || std::find(ids.begin(), ids.end(), std::string()) != ids.end()) return false;
  out = std::move(ids);
  return true;
}

bool read_non_repudiation(std::span<const std::uint8_t> value, bool& out) {
  const unsigned char* p = value.data();
  ASN1_BIT_STRING* bits = d2i_ASN1_BIT_STRING(nullptr, &p, static_cast<long>(value.size()));
  if (bits == nullptr) return false;
  const bool whole = p == value.data() + value.size();
  // KeyUsage numbers its bits from the most significant one, and bit 1 is nonRepudiation: a first
  // byte of 0xC0 or 0x40 sets it, 0x80 does not.
  if (whole) out = ASN1_BIT_STRING_get_bit(bits, 1) != 0;
  ASN1_BIT_STRING_free(bits);
  return whole;
}

// Records all statement identifiers, then interprets the QcType and legislation statements. The
// two are treated differently: a broken QcType fails the extension, a broken legislation statement
// only leaves a mark in the facts.
bool read_qc_statements(std::span<const std::uint8_t> value, CertFacts& facts) {
  auto statements = x509::der::read_qc_statements(value);
  if (!statements) return false;
  facts.has_qc_statements = true;
  facts.statement_ids.clear();
  for (const auto& s : *statements) facts.statement_ids.push_back(s.id);
  for (const auto& s : *statements) {
    if (s.id == QC_TYPE) {
      // The test is against the shared facts, so it also catches a QcType that an earlier
      // qcStatements extension already supplied.
      if (facts.qc_types) return false;  // a second QcType statement
      if (!s.info) {
        // Creates an empty list rather than leaving the field unset, so decide answers SEAL_OR_WEB
        // instead of treating QcType as absent.
        facts.qc_types.emplace();
        continue;
      }
      auto types = x509::der::read_qc_types(*s.info);
      if (!types) return false;
      facts.qc_types = std::move(*types);
    } else if (s.id == QC_CC_LEGISLATION) {
      auto countries = s.info ? x509::der::read_qc_legislation(*s.info) : std::nullopt;
      if (!countries) {
        // Not a failure yet, because a certificate that decide accepts through a national policy
        // never has its legislation looked at.
        facts.bad_statement = true;
        continue;
      }
      // A later legislation statement replaces an earlier list, but does not clear bad_statement.
      facts.legislation = std::move(*countries);
    }
  }
  return true;
}

// Collects the facts; false means PARSE_ERROR.
bool collect(const X509* cert, CertFacts& facts) {
  const int count = X509_get_ext_count(cert);
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    const std::string id = oid_text(X509_EXTENSION_get_object(ext));
    const auto value = extension_value(ext);
    if (id == CERTIFICATE_POLICIES) {
      if (!read_policies(value, facts.policies)) return false;
    } else if (id == KEY_USAGE) {
      if (!read_non_repudiation(value, facts.non_repudiation)) return false;
    } else if (id == QC_STATEMENTS) {
      if (!read_qc_statements(value, facts)) return false;
    }
  }
  return true;
}

// Applies the rules from exclusion to acceptance. Seal identifiers, missing non-repudiation and a
// QcType without the signature type reject first, whatever else the certificate claims. A
// recognised national policy then accepts at once; other certificates must pass the compliance,
// device and legislation rules.
Result<void, NesRejection> decide(const CertFacts& f) {
  using enum NesRejection;
  // The seal rules must stay ahead of the accepting ones, or a certificate carrying both a seal
  // identifier and an accepted policy would pass.
  if (any_in_table(f.policies, KAMU_SM_SEAL_POLICIES)) return fail(SEAL_CERTIFICATE);
  if (any_in_table(f.statement_ids, BTK_SEAL_IDS)) return fail(SEAL_CERTIFICATE);
  if (any_in_table(f.policies, BTK_SEAL_IDS)) return fail(SEAL_CERTIFICATE);
  if (!f.non_repudiation) return fail(NO_NON_REPUDIATION);
  // Listing other types besides the signature type is fine; only its absence from a QcType that is
  // present rejects.
  if (f.qc_types && !contains_oid_text(*f.qc_types, QC_TYPE_ESIGN)) return fail(SEAL_OR_WEB);
  for (const auto& p : f.policies) {
    if (is_btk_qc_policy(p) ||
        std::find(TURKISH_NES_POLICIES.begin(), TURKISH_NES_POLICIES.end(), p) != TURKISH_NES_POLICIES.end()) {
      return ok;
    }
  }
  // The accepted arc may also appear as a statement identifier, with the same effect as a policy
  // below it.
  if (has_btk_qc_policy(f.statement_ids)) return ok;
  if (!contains_oid_text(f.statement_ids, QC_COMPLIANCE)) {
    // Tells a certificate with a qcStatements extension that lacks the compliance statement from
    // one without the extension.
    return fail(f.has_qc_statements ? NO_NES_POLICY : NO_QC_STATEMENTS);
  }
  // Either sign of a qualified device is enough: the statement or the policy.
  if (!contains_oid_text(f.statement_ids, QC_SSCD) && !contains_oid_text(f.policies, QCP_N_QSCD)) {
    return fail(NO_QSCD);
  }
  // Must come before the legislation rule, which would otherwise see an empty or incomplete list
  // and let it pass.
  if (f.bad_statement) return fail(PARSE_ERROR);
  if (has_non_eea_legislation(f.legislation)) return fail(NON_EU_LEGISLATION);
  return ok;
}

}  // namespace

std::string_view code_text(NesRejection r) {
  switch (r) {
    case NesRejection::NO_QC_STATEMENTS: return "NO_QC_STATEMENTS";
    case NesRejection::NO_NES_POLICY: return "NO_NES_POLICY";
    case NesRejection::NO_NON_REPUDIATION: return "NO_NON_REPUDIATION";
    case NesRejection::PARSE_ERROR: return "PARSE_ERROR";
    case NesRejection::SEAL_OR_WEB: return "SEAL_OR_WEB";
    case NesRejection::NO_QSCD: return "NO_QSCD";
    case NesRejection::NON_EU_LEGISLATION: return "NON_EU_LEGISLATION";
    case NesRejection::SEAL_CERTIFICATE: return "SEAL_CERTIFICATE";
  }
  // Reached only by a value outside the enumerators; leaving out a default label lets the compiler
  // warn when a new one is not handled.
  return "PARSE_ERROR";
}

std::string display(NesRejection r) { return std::string(code_text(r)); }

// Undecodable input and undecodable extensions give the same PARSE_ERROR; decide runs only on
// completely collected facts.
Result<void, NesRejection> classify_qualified_cert(std::span<const std::uint8_t> der) {
  auto cert = decode_certificate(der);
  if (!cert) return fail(NesRejection::PARSE_ERROR);
  CertFacts facts;
  if (!collect(cert->get(), facts)) return fail(NesRejection::PARSE_ERROR);
  return decide(facts);
}

bool has_btk_qc_policy(std::span<const std::string> oids) {
  return std::any_of(oids.begin(), oids.end(), [](const std::string& o) { return is_btk_qc_policy(o); });
}

// Compares the full text, so "0.4.0.1862.1.6.1" does not satisfy a search for "0.4.0.1862.1.6".
bool contains_oid_text(std::span<const std::string> oids, std::string_view oid) {
  return std::any_of(oids.begin(), oids.end(), [&](const std::string& o) { return o == oid; });
}

// One country outside the table is enough: {"DE", "TR"} gives true. An empty list gives false, and
// the comparison is case-sensitive, so "de" counts as outside.
bool has_non_eea_legislation(std::span<const std::string> countries) {
  return std::any_of(countries.begin(), countries.end(), [](const std::string& c) {
    return std::find(EU_EEA_COUNTRIES.begin(), EU_EEA_COUNTRIES.end(), c) == EU_EEA_COUNTRIES.end();
  });
}

}  // namespace ravlek::core
