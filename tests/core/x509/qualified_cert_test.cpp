// Qualified-certificate classification: one table row per decision rule and
// decoding failure, plus the helpers' own tables.
#include "ravlek/core/x509/qualified_cert.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "ravlek/test/cert_builder.hpp"

namespace ravlek::core {
namespace {

using test::Der;
using test::KeyUsage;
using test::QcStatement;
namespace der = test::der;

const std::string KU = "2.5.29.15";
const std::string CP = "2.5.29.32";
const std::string QCS = "1.3.6.1.5.5.7.1.3";
const std::string COMPLIANCE = test::QC_COMPLIANCE;
const std::string SSCD = test::QC_SSCD;
const std::string ESIGN = test::QC_TYPE_ESIGN;
const std::string ESEAL = test::QC_TYPE_ESEAL;
const std::string WEB = test::QC_TYPE_WEB;
const std::string QCP_N_QSCD = test::QCP_N_QSCD;
const std::string ETUGRA_NES = "2.16.792.3.0.4.1.1.1";
// The identifier itself and those below it count as a match; the rows and the helper test append
// to it to probe where the match ends.
const std::string BTK_ARC = "2.16.792.1.61.0.1.5070.1.1";

struct Ext {
  std::string oid;
  Der value;
  bool critical = false;
};

// Has both bits, so a row that starts with it gets past the key usage rule and is decided by what
// follows. The next helper leaves nonRepudiation out to fail on that rule.
Ext nr() { return {KU, test::key_usage_value({KeyUsage::DigitalSignature, KeyUsage::NonRepudiation}), true}; }
Ext ku_sign_only() { return {KU, test::key_usage_value({KeyUsage::DigitalSignature}), true}; }
Ext pol(const std::vector<std::string>& ids) { return {CP, test::certificate_policies_value(ids)}; }
Ext qcs(const std::vector<QcStatement>& statements) { return {QCS, test::qc_statements_value(statements)}; }
// Takes the value as bytes, for contents the typed helpers would not produce.
Ext raw(const std::string& oid, Der v) { return {oid, std::move(v)}; }
// No info at all, which is not the same as an empty sequence passed to the overload below; the
// qcType rows test both.
QcStatement st(const std::string& id) { return {id, std::nullopt}; }
QcStatement st(const std::string& id, Der info) { return {id, std::move(info)}; }

// An EU qualified certificate: compliance, QSCD, esign type, then extra statements.
std::vector<Ext> eu_with(const std::vector<QcStatement>& extra) {
  // These three statements satisfy the EU rules by themselves, so the extra ones decide a row's
  // outcome. They come last, which matters where a later statement replaces an earlier one.
  std::vector<QcStatement> all = {test::qc_compliance(), test::qc_sscd(), test::qc_type({ESIGN})};
  all.insert(all.end(), extra.begin(), extra.end());
  return {nr(), qcs(all)};
}

// Describes the certificate by its extensions alone; the rest of it is the same for all rows.
struct Row {
  const char* name;
  std::vector<Ext> extensions;
  std::optional<NesRejection> expected;  // nullopt: qualified
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Row's namespace. Without
// it a failure would print the row as raw bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class Classify : public ::testing::TestWithParam<Row> {};

TEST_P(Classify, Decides) {
  const Row& row = GetParam();
  test::CertBuilder builder;
  builder.subject("CN", "Ayşe Yılmaz");
  // Added in the row's order, which the rows with two extensions of one kind depend on.
  for (const auto& e : row.extensions) builder.extension(e.oid, e.value, e.critical);
  const auto r = classify_qualified_cert(builder.build().der);
  if (!row.expected) {
    EXPECT_TRUE(r.has_value()) << display(r.error());
  } else {
    // Must stop the test here, since r.error() may be read only when there is no value.
    ASSERT_FALSE(r.has_value());
    // Compares the display texts so that a mismatch prints code names and not enum numbers.
    EXPECT_EQ(display(r.error()), display(*row.expected));
  }
}

using enum NesRejection;
// Framed correctly as an identifier, but its body starts with the padding byte 80, so the failure
// comes from decoding the arcs and not from the framing.
const Der BAD_OID_BODY = der::tlv(0x06, {0x80, 0x01});

// The rows also fix the order of the rules. Malformed key usage wins over a seal policy, and a
// seal policy wins over missing key usage. A web or seal type refuses even beside an accepted
// policy. Appending "0" to BTK_ARC turns its last arc 1 into 10, a different arc, so it stops
// matching. No statements extension gives NO_QC_STATEMENTS, an empty one NO_NES_POLICY. A second
// legislation statement replaces the first, but a second qcType is a parse error even when equal.
// Missing legislation info matters only once compliance and QSCD hold and no accepted policy has
// settled the case.
INSTANTIATE_TEST_SUITE_P(
    Rules, Classify,
    ::testing::Values(
        // Turkish NES policies and the BTK arc need no QC statement.
        Row{"turkish_nes_policy", {nr(), pol({ETUGRA_NES})}, std::nullopt},
        Row{"kamu_sm_nes_after_other_policy", {nr(), pol({"1.2.3.4", "2.16.792.1.2.1.1.5.7.1.1"})}, std::nullopt},
        Row{"btk_arc_exact", {nr(), pol({BTK_ARC})}, std::nullopt},
        Row{"btk_arc_child", {nr(), pol({BTK_ARC + ".3"})}, std::nullopt},
        Row{"btk_arc_as_statement", {nr(), qcs({st(BTK_ARC + ".7")})}, std::nullopt},
        Row{"btk_arc_digit_appended", {nr(), pol({BTK_ARC + "0"})}, NO_QC_STATEMENTS},
        // EU qualified certificates.
        Row{"eu_qualified", eu_with({}), std::nullopt},
        Row{"eu_legislation_de", eu_with({test::qc_legislation({"DE"})}), std::nullopt},
        Row{"eu_legislation_el_no", eu_with({test::qc_legislation({"EL", "NO"})}), std::nullopt},
        Row{"qcp_n_qscd_instead_of_sscd", {nr(), pol({QCP_N_QSCD}), qcs({st(COMPLIANCE)})}, std::nullopt},
        // The eight refusals.
        Row{"no_extensions", {}, NO_NON_REPUDIATION},
        Row{"nes_policy_without_non_repudiation", {ku_sign_only(), pol({ETUGRA_NES})}, NO_NON_REPUDIATION},
        Row{"nes_policy_without_key_usage", {pol({ETUGRA_NES})}, NO_NON_REPUDIATION},
        Row{"no_policy_no_statements", {nr(), pol({"1.2.3.4"})}, NO_QC_STATEMENTS},
        Row{"empty_statements", {nr(), qcs({})}, NO_NES_POLICY},
        Row{"statements_without_compliance", {nr(), qcs({st(SSCD)})}, NO_NES_POLICY},
        Row{"compliance_without_qscd", {nr(), qcs({st(COMPLIANCE)})}, NO_QSCD},
        Row{"web_type_with_nes_policy", {nr(), pol({ETUGRA_NES}), qcs({test::qc_type({WEB})})}, SEAL_OR_WEB},
        Row{"seal_type_only", {nr(), qcs({st(COMPLIANCE), st(SSCD), test::qc_type({ESEAL})})}, SEAL_OR_WEB},
        Row{"qc_type_without_info", {nr(), pol({ETUGRA_NES}), qcs({st("0.4.0.1862.1.6")})}, SEAL_OR_WEB},
        Row{"qc_type_empty_list", {nr(), pol({ETUGRA_NES}), qcs({st("0.4.0.1862.1.6", der::seq({}))})}, SEAL_OR_WEB},
        Row{"legislation_tr", eu_with({test::qc_legislation({"TR"})}), NON_EU_LEGISLATION},
        Row{"legislation_lower_case", eu_with({test::qc_legislation({"de"})}), NON_EU_LEGISLATION},
        Row{"legislation_second_outside", eu_with({test::qc_legislation({"DE", "DEU"})}), NON_EU_LEGISLATION},
        Row{"kamu_sm_seal_policy", {nr(), pol({"2.16.792.1.2.1.1.5.7.1.10", ETUGRA_NES}), qcs({st(COMPLIANCE), st(SSCD), test::qc_type({ESIGN})})}, SEAL_CERTIFICATE},
        Row{"kamu_sm_mali_muhur_without_key_usage", {pol({"2.16.792.1.2.1.1.5.7.4.1"})}, SEAL_CERTIFICATE},
        Row{"btk_seal_statement", {nr(), qcs({st("2.16.792.1.61.0.1.5070.2.1")})}, SEAL_CERTIFICATE},
        Row{"btk_seal_policy", {nr(), pol({"2.16.792.1.61.0.1.5070.2.2", BTK_ARC})}, SEAL_CERTIFICATE},
        // Decoding failures.
        Row{"malformed_key_usage", {raw(KU, {0x05, 0x00}), pol({"2.16.792.1.2.1.1.5.7.1.10"})}, PARSE_ERROR},
        Row{"key_usage_trailing_bytes", {raw(KU, der::cat({test::key_usage_value({KeyUsage::NonRepudiation}), {0x00}}))}, PARSE_ERROR},
        Row{"malformed_policies_before_seal_rule", {nr(), raw(CP, der::seq({der::tlv(0x02, {1})}))}, PARSE_ERROR},
        Row{"statements_trailing_bytes", {nr(), raw(QCS, der::cat({test::qc_statements_value({test::qc_compliance()}), {0x00}}))}, PARSE_ERROR},
        Row{"statement_with_two_infos", {nr(), raw(QCS, der::seq({der::seq({der::oid(COMPLIANCE), der::printable("A"), der::printable("B")})}))}, PARSE_ERROR},
        Row{"statement_id_not_an_oid", {nr(), raw(QCS, der::seq({der::seq({der::printable("x")})}))}, PARSE_ERROR},
        Row{"statement_id_bad_encoding", {nr(), raw(QCS, der::seq({der::seq({BAD_OID_BODY})}))}, PARSE_ERROR},
        Row{"statements_indefinite_length", {nr(), raw(QCS, {0x30, 0x80, 0x00, 0x00})}, PARSE_ERROR},
        Row{"two_qc_type_statements", {nr(), pol({ETUGRA_NES}), qcs({test::qc_type({ESIGN}), test::qc_type({ESIGN})})}, PARSE_ERROR},
        Row{"qc_type_in_two_extensions", {nr(), pol({ETUGRA_NES}), qcs({test::qc_type({ESIGN})}), qcs({test::qc_type({ESIGN})})}, PARSE_ERROR},
        Row{"qc_type_not_oids", {nr(), pol({ETUGRA_NES}), qcs({st("0.4.0.1862.1.6", der::seq({der::printable("x")}))})}, PARSE_ERROR},
        Row{"qc_type_oid_body_over_39_bytes", {nr(), pol({ETUGRA_NES}), qcs({st("0.4.0.1862.1.6", der::seq({der::tlv(0x06, Der(40, 0x01))}))})}, PARSE_ERROR},
        // A legislation statement without information yields to rules 1 to 9.
        Row{"legislation_without_info", {nr(), qcs({st(COMPLIANCE), st(SSCD), st("0.4.0.1862.1.7")})}, PARSE_ERROR},
        Row{"legislation_not_printable", eu_with({st(test::QC_CC_LEGISLATION, der::seq({der::utf8("DE")}))}), PARSE_ERROR},
        Row{"legislation_bad_char", eu_with({st("0.4.0.1862.1.7", der::seq({der::printable("D*")}))}), PARSE_ERROR},
        Row{"legislation_without_info_no_compliance", {nr(), qcs({st(SSCD), st("0.4.0.1862.1.7")})}, NO_NES_POLICY},
        Row{"legislation_without_info_nes_policy", {nr(), pol({ETUGRA_NES}), qcs({st(COMPLIANCE), st(SSCD), st("0.4.0.1862.1.7")})}, std::nullopt},
        // Later occurrences replace earlier ones.
        Row{"second_key_usage_replaces", {ku_sign_only(), nr(), pol({ETUGRA_NES})}, std::nullopt},
        Row{"second_policies_replace", {nr(), pol({ETUGRA_NES}), pol({"1.2.3.4"})}, NO_QC_STATEMENTS},
        Row{"second_legislation_replaces", eu_with({test::qc_legislation({"TR"}), test::qc_legislation({"DE"})}), std::nullopt},
        Row{"unknown_statement_info_ignored", eu_with({st("1.2.3.4", der::tlv(0xa0, {0xff}))}), std::nullopt},
        Row{"unknown_extension_ignored", {nr(), pol({ETUGRA_NES}), raw("1.2.3.4.5", {0xff, 0xff})}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Classify, BytesThatAreNoCertificate) {
  // Empty input, a valid sequence that is no certificate, and plain text: all three come back as
  // an ordinary PARSE_ERROR result.
  for (const auto& bytes : {Der{}, Der{0x30, 0x03, 0x02, 0x01, 0x01}, der::bytes("not a certificate")}) {
    const auto r = classify_qualified_cert(bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), PARSE_ERROR);
  }
}

TEST(Classify, CodeTextsInIndexOrder) {
  // The position in this array is the enum's numeric value. Inserting or reordering enumerators
  // shifts the texts and fails here, so new codes belong at the end, with the loop bound raised to
  // match.
  const char* names[] = {"NO_QC_STATEMENTS", "NO_NES_POLICY", "NO_NON_REPUDIATION", "PARSE_ERROR",
                         "SEAL_OR_WEB",      "NO_QSCD",       "NON_EU_LEGISLATION", "SEAL_CERTIFICATE"};
  for (std::uint8_t i = 0; i < 8; ++i) EXPECT_EQ(display(static_cast<NesRejection>(i)), names[i]);
}

TEST(OidHelpers, BtkPolicyMatchesArcAndBelowOnly) {
  // A match needs the whole arc followed by the end of the text or a dot. "5" appended makes the
  // last arc 15 and fails, while a bare trailing dot passes because nothing after the dot is
  // examined. The parent arc and a leading space fail too.
  const std::vector<std::pair<std::string, bool>> cases = {
      {BTK_ARC, true},           {BTK_ARC + ".1", true},          {BTK_ARC + ".1.2", true},
      {BTK_ARC + "0", false},    {BTK_ARC + "5", false},          {"2.16.792.1.61.0.1.5070.1", false},
      {BTK_ARC + ".", true},     {" " + BTK_ARC, false},          {"", false}};
  for (const auto& [text, expected] : cases) {
    // The unrelated first entry makes sure the search goes on past the first element.
    EXPECT_EQ(has_btk_qc_policy(std::vector<std::string>{"1.2.3", text}), expected) << text;
  }
  EXPECT_FALSE(has_btk_qc_policy(std::vector<std::string>{}));
}

TEST(OidHelpers, ContainsComparesWholeTexts) {
  const std::vector<std::string> list = {"0.4.0.1862.1.1", "0.4.0.1862.1.4"};
  EXPECT_TRUE(contains_oid_text(list, "0.4.0.1862.1.4"));
  // A parent of a listed identifier is not contained in the list. In the next check the listed
  // "0.4.0.1862.1.1" is a prefix of the text sought, which must not count either.
  EXPECT_FALSE(contains_oid_text(list, "0.4.0.1862.1"));
  EXPECT_FALSE(contains_oid_text(list, "0.4.0.1862.1.11"));
  EXPECT_FALSE(contains_oid_text({}, "0.4.0.1862.1.1"));
}

TEST(OidHelpers, LegislationOutsideEea) {
  // The long row has 31 codes that are all inside, with Greece under both GR and EL. An empty list
  // names nobody outside, so it is false. One outside entry is enough: DE with CH is true. Codes
  // are compared exactly, so "de", "DEU" and the empty string count as outside.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{}, false},
      {{"AT", "BE", "BG", "HR", "CY", "CZ", "DK", "EE", "FI", "FR", "DE", "GR", "EL", "HU", "IE", "IT",
        "LV", "LT", "LU", "MT", "NL", "PL", "PT", "RO", "SK", "SI", "ES", "SE", "IS", "LI", "NO"},
       false},
      {{"TR"}, true}, {{"de"}, true}, {{"DE", "CH"}, true}, {{"DEU"}, true}, {{""}, true}, {{"GB"}, true}};
  for (const auto& [countries, expected] : cases) {
    // back() must not be called on the empty list, so that case gets a fixed label.
    EXPECT_EQ(has_non_eea_legislation(countries), expected) << (countries.empty() ? "(none)" : countries.back());
  }
}

}  // namespace
}  // namespace ravlek::core
