// The origin rules as tables: the handshake's allow list, the action policy
// with its normalisation, and the shortened certificate entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ravlek/bridge/server/origin_policy.hpp"

namespace {

using namespace ravlek::bridge;

// Stands for the three answers of allowed_actions_for_origin: the apex site's list, no list at
// all, and a list of one action.
enum class Policy { Apex, Unrestricted, PingOnly };

// Tells the lists apart by size, so it needs APEX_SITE_ACTIONS to hold more than one action. Their
// contents are checked in ActionLists.
Policy policy_of(std::string_view origin) {
  auto p = allowed_actions_for_origin(origin);
  // An absent list means that there is no restriction, not that nothing is allowed.
  if (!p) return Policy::Unrestricted;
  if (p->size() == APEX_SITE_ACTIONS.size()) return Policy::Apex;
  // EXPECT, since ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(p->size(), 1u);
  return Policy::PingOnly;
}

TEST(OriginPolicy, KnownOriginsAreTheBuildSettings) {
  EXPECT_EQ(KNOWN_ORIGINS[0], "https://ravlek.example");
  EXPECT_EQ(KNOWN_ORIGINS[1], "https://app.ravlek.example");
  EXPECT_EQ(KNOWN_ORIGINS[2], "https://imza.ravlek.example");
  EXPECT_EQ(KNOWN_ORIGINS[3], "https://api.ravlek.example");
}

TEST(OriginPolicy, HandshakeAndPolicyTable) {
  struct Case {
    std::string origin;
    bool admitted;
    Policy policy;
  };
  const std::vector<Case> cases = {
      {"https://ravlek.example", true, Policy::Apex},
      {"HTTPS://Ravlek.EXAMPLE", true, Policy::Apex},
      {"https://app.ravlek.example", true, Policy::Unrestricted},
      {"https://IMZA.ravlek.example", true, Policy::Unrestricted},
      {"https://api.ravlek.example", true, Policy::Unrestricted},
      {"", false, Policy::PingOnly},
      {"https://ravlek.example/", false, Policy::Apex},
      {"https://ravlek.example///", false, Policy::Apex},
      {"https://ravlek.example:443", false, Policy::Apex},
      {"https://ravlek.example:443/", false, Policy::Apex},
      {" https://ravlek.example", false, Policy::Apex},
      {"https://ravlek.example\t", false, Policy::Apex},
      {"\xC2\xA0https://ravlek.example\xE3\x80\x80", false, Policy::Apex},  // no-break and ideographic space
      {"https://www.ravlek.example", false, Policy::Apex},
      {"https://www.RAVLEK.example:443/", false, Policy::Apex},
      {"https://app.ravlek.example/", false, Policy::PingOnly},
      {"https://app.ravlek.example:443", false, Policy::PingOnly},
      {"https://www.app.ravlek.example", false, Policy::PingOnly},
      {"http://ravlek.example", false, Policy::PingOnly},
      {"https://ravlek.example:8443", false, Policy::PingOnly},
      {"https://evil.example", false, Policy::PingOnly},
      {"https://ravlek.example.evil.example", false, Policy::PingOnly},
      {"null", false, Policy::PingOnly},
      {"https://ravlek.exampl\xC4\xB1", false, Policy::PingOnly},  // dotless i is not folded
  };
  for (const auto& c : cases) {
    EXPECT_EQ(origin_in_allow_list(c.origin), c.admitted) << c.origin;
    EXPECT_EQ(policy_of(c.origin), c.policy) << c.origin;
  }
}

TEST(OriginPolicy, ActionLists) {
  auto apex = allowed_actions_for_origin("https://ravlek.example");
  for (auto a : {"ping", "list-certs", "verify-pin"}) EXPECT_TRUE(action_allowed(apex, a)) << a;
  // Action names are compared with case, unlike origins, so PING is refused where ping is allowed.
  for (auto a : {"sign", "pick-cert", "PING"}) EXPECT_FALSE(action_allowed(apex, a)) << a;
  auto other = allowed_actions_for_origin("https://evil.example");
  EXPECT_TRUE(action_allowed(other, "ping"));
  EXPECT_FALSE(action_allowed(other, "list-certs"));
  EXPECT_TRUE(action_allowed(allowed_actions_for_origin("https://app.ravlek.example"), "sign"));
}

// A missing header and one holding a NUL, a DEL or a non-ASCII byte all read as the empty origin,
// while a tab is let through.
TEST(OriginPolicy, HeaderValueAndQuotedForm) {
  EXPECT_EQ(origin_from_header(std::nullopt), "");
  EXPECT_EQ(origin_from_header("https://a\tb"), "https://a\tb");
  EXPECT_EQ(origin_from_header("https://\xC3\xA7.example"), "");  // not visible ASCII
  // The length is given because a plain literal would end at the NUL and leave just the letter a.
  EXPECT_EQ(origin_from_header(std::string_view("a\0b", 3)), "");
  EXPECT_EQ(origin_from_header("a\x7f"), "");
  EXPECT_EQ(quote_origin(""), "\"\"");
  EXPECT_EQ(quote_origin("a\"b\\c\td"), "\"a\\\"b\\\\c\\td\"");
  EXPECT_FALSE(ws_handshake_with_origin_check(std::nullopt).accepted);
  auto d = ws_handshake_with_origin_check("https://APP.ravlek.example");
  EXPECT_TRUE(d.accepted);
  EXPECT_EQ(d.origin, "https://APP.ravlek.example");  // kept as received
}

TEST(OriginPolicy, ShortenedSubjects) {
  // Commas split the subject unless a backslash precedes them, so O=A\,CN=fake is one segment and
  // Real is the name found. A segment without = ends the search, which is why stray,CN=after gives
  // nothing. An empty name still gives CN=, unlike a subject with no CN. Nine digits stay, eleven
  // become as many stars, and the five digits after PNOTR- are hidden too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CN=Ali Veli,O=Org,C=TR", "CN=Ali Veli"},
      {"C=TR,O=Org,CN=Ali Veli", "CN=Ali Veli"},
      {"CN=Doe\\, Jane,O=Org", "CN=Doe\\, Jane"},
      {"O=A\\,CN=fake,CN=Real", "CN=Real"},
      {"CN=Ali 12345678901", "CN=Ali ***********"},
      {"CN=Ali 123456789", "CN=Ali 123456789"},
      {"CN=PNOTR-12345", "CN=PNOTR-*****"},
      {"cn=lower", "CN=lower"},
      {"Cn=mixed", "CN=mixed"},
      {"CNX=no,CN=yes", "CN=yes"},
      {" CN = spaced ,O=x", "CN=spaced"},
      {"stray,CN=after", ""},
      {"O=Org", ""},
      {"", ""},
      {"SN=Veli+CN=Ali", "CN=Ali"},
      {"CN=a=b", "CN=a=b"},
      {"O=x\\", ""},            // a final backslash escapes the end: last segment not examined
      {"CN=x\\", ""},
      {"CN=", "CN="},
      {"O=x,CN=Çağrı Ümit", "CN=Çağrı Ümit"},
  };
  for (const auto& [subject, expected] : cases) {
    // The issuer's eleven digits must come back unmasked: masking applies to the subject.
    CertEntry e{"th", subject, "CN=Issuer 12345678901", "from", "to", "AQID"};
    CertEntry r = redact_cert_entry(e);
    EXPECT_EQ(r.subject, expected) << subject;
    EXPECT_EQ(r.der, "");
    EXPECT_EQ(r.issuer, "CN=Issuer 12345678901");
    EXPECT_EQ(r.thumbprint, "th");
    EXPECT_EQ(r.valid_from, "from");
    EXPECT_EQ(r.valid_to, "to");
  }
}

// What happens depends on the kind of body: certificate entries are cut down, PIN feedback and the
// thumbprint are removed, and version, signature, detail and an absent body pass unchanged.
TEST(OriginPolicy, ShortenReplyByBody) {
  CertEntry e{"th", "CN=A,O=B", "CN=I", "f", "t", "AQID"};
  CertEntry short_e{"th", "CN=A", "CN=I", "f", "t", ""};
  // Also checks for each body that id and error survive, so a reply whose body is dropped still
  // names its error.
  auto shortened = [](std::optional<ResponseBody> b) {
    Response r{"id", false, std::move(b), std::string("X")};
    shorten_reply(r);
    EXPECT_EQ(r.id, "id");
    EXPECT_EQ(r.error, std::optional<std::string>("X"));
    return r.body;
  };
  EXPECT_EQ(shortened(body::Version{"v"}), std::optional<ResponseBody>(body::Version{"v"}));
  // Two entries, so that shortening just the first would fail.
  EXPECT_EQ(shortened(body::Certs{{e, e}}), std::optional<ResponseBody>(body::Certs{{short_e, short_e}}));
  EXPECT_EQ(shortened(body::Signature{"s"}), std::optional<ResponseBody>(body::Signature{"s"}));
  EXPECT_EQ(shortened(body::PickedCert{e}), std::optional<ResponseBody>(body::PickedCert{short_e}));
  EXPECT_EQ(shortened(body::VerifiedCert{e}), std::optional<ResponseBody>(body::VerifiedCert{short_e}));
  EXPECT_EQ(shortened(PinFeedback{1, false, false, false}), std::nullopt);
  EXPECT_EQ(shortened(body::Detail{"TOKEN_CHANGED"}), std::optional<ResponseBody>(body::Detail{"TOKEN_CHANGED"}));
  EXPECT_EQ(shortened(body::Thumbprint{"x"}), std::nullopt);
  EXPECT_EQ(shortened(std::nullopt), std::nullopt);
}

}  // namespace
