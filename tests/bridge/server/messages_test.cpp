// Exact reply bytes for each request form, through the same function the
// session uses (parse, policy, field checks, handler, shortening), with a
// recording handler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_handler.hpp"
#include "ravlek/bridge/server/messages.hpp"
#include "ravlek/bridge/server/request_dispatch.hpp"

namespace {

using namespace ravlek::bridge;
using ravlek::test::FakeHandler;
using ravlek::test::run_awaitable;

const std::string APP = "https://app.ravlek.example";   // unrestricted
const std::string APEX = "https://ravlek.example";      // restricted
// Sent when parsing fails. Even a message whose id could be read, such as one with an id and no
// action, gets the empty id back.
const std::string EMPTY_ID = R"({"id":"","ok":false,"error":"BAD_REQUEST"})";
// 32 bytes 0x00..0x1f in padded base64.
const std::string DIGEST_B64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Runs the whole path from request text to reply bytes. run_awaitable finishes the coroutine
// before it returns, so text, origin and h outlive it even when the caller passes temporaries. The
// default origin is the unrestricted one, which keeps the action policy out of tests that name no
// origin.
std::string reply_to(const std::string& text, FakeHandler& h, const std::string& origin = APP) {
  return serialize_response(run_awaitable(handle_text_message(text, origin, h)));
}

// thumbs(3) gives ["t0","t1","t2"]: the comma goes before each item but the first, and zero gives
// []. The tests use 64 and 65 to stand on both sides of the limit.
std::string thumbs(std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  return s + "]";
}

// The object around the member counts as a level too: nested(126) makes a message 127 deep, which
// is accepted, and nested(127) one 128 deep, which is refused.
std::string nested(std::size_t levels) {  // levels of arrays inside a member
  return std::string(levels, '[') + std::string(levels, ']');
}

struct Case {
  const char* name;
  std::string request;
  // Compared byte for byte, so member order and spacing are part of what is tested.
  std::string reply;
};

// Covers JSON syntax and encoding, but also shape: a missing or repeated action or id, a member of
// the wrong type, a field the action requires and does not get. A signer_id sent as a number fails
// here, while a string of the wrong length is answered with the request's own id in
// SignFieldChecks.
TEST(Messages, UnparsableMessagesGetTheEmptyIdReply) {
  // The NUL rows append the byte to a std::string, because a literal converted through const char*
  // would end at it and the parser would see a valid message. In the invalid utf-8 row 0xC3 opens
  // a two-byte sequence and 0x28 does not continue it. The last row shows that data may not repeat
  // in a sign request, although a ping skips it.
  const std::vector<Case> cases = {
      {"empty", "", EMPTY_ID},
      {"bare string", R"("ping")", EMPTY_ID},
      {"number", "42", EMPTY_ID},
      {"array", R"([{"action":"ping","id":"1"}])", EMPTY_ID},
      {"no action", R"({"id":"1"})", EMPTY_ID},
      {"action case", R"({"action":"PING","id":"1"})", EMPTY_ID},
      {"underscore", R"({"action":"list_certs","id":"1"})", EMPTY_ID},
      {"action not a string", R"({"action":1,"id":"1"})", EMPTY_ID},
      {"no id", R"({"action":"ping"})", EMPTY_ID},
      {"id number", R"({"action":"ping","id":7})", EMPTY_ID},
      {"id null", R"({"action":"ping","id":null})", EMPTY_ID},
      {"two ids", R"({"action":"ping","id":"1","id":"2"})", EMPTY_ID},
      {"two actions", R"({"action":"ping","action":"ping","id":"1"})", EMPTY_ID},
      {"trailing text", R"({"action":"ping","id":"1"}x)", EMPTY_ID},
      {"NUL then text", std::string(R"({"action":"ping","id":"a"})") + '\0' + "junk", EMPTY_ID},
      {"trailing NUL", std::string(R"({"action":"ping","id":"a"})") + '\0', EMPTY_ID},
      {"NUL after a sign request",
       R"({"action":"sign","id":"s","cert_thumbprint":"t","data":")" + DIGEST_B64 + "\"}" + std::string(1, '\0') + "x",
       EMPTY_ID},
      {"leading byte-order mark", "\xEF\xBB\xBF" R"({"action":"ping","id":"a"})", EMPTY_ID},
      {"byte-order mark after spaces", " \xEF\xBB\xBF" R"({"action":"ping","id":"a"})", EMPTY_ID},
      {"trailing byte-order mark", R"({"action":"ping","id":"a"})" "\xEF\xBB\xBF", EMPTY_ID},
      {"form feed after", R"({"action":"ping","id":"a"})" "\f", EMPTY_ID},
      {"second document", R"({"action":"ping","id":"1"}{})", EMPTY_ID},
      {"allowed null", R"({"action":"pick-cert","id":"1","allowed_thumbprints":null})", EMPTY_ID},
      {"allowed number item", R"({"action":"pick-cert","id":"1","allowed_thumbprints":["a",1]})", EMPTY_ID},
      {"allowed nested item", R"({"action":"pick-cert","id":"1","allowed_thumbprints":[["a"]]})", EMPTY_ID},
      {"signer_id number", R"({"action":"pick-cert","id":"1","signer_id":12345678901})", EMPTY_ID},
      {"sign without data", R"({"action":"sign","id":"1","cert_thumbprint":"t"})", EMPTY_ID},
      {"verify without thumbprint", R"({"action":"verify-pin","id":"1"})", EMPTY_ID},
      {"bad escape", R"({"action":"ping","id":"\q"})", EMPTY_ID},
      {"unpaired surrogate", R"({"action":"ping","id":"\ud800"})", EMPTY_ID},
      {"raw control char", "{\"action\":\"ping\",\"id\":\"a\x01\"}", EMPTY_ID},
      {"invalid utf-8", "{\"action\":\"ping\",\"id\":\"\xC3\x28\"}", EMPTY_ID},
      {"128 levels", R"({"action":"ping","id":"1","x":)" + nested(127) + "}", EMPTY_ID},
      {"duplicate skipped-field ok but dup data", R"({"action":"sign","id":"1","data":"a","data":"b","cert_thumbprint":"t"})", EMPTY_ID},
  };
  for (const auto& c : cases) {
    // A fresh handler for each row, so that calls from one row cannot show up in the next.
    FakeHandler h;
    EXPECT_EQ(reply_to(c.request, h), c.reply) << c.name;
    // version() records nothing, so a ping that got through would show in the reply instead; this
    // check serves the rows whose action has a recorded handler call.
    EXPECT_TRUE(h.calls.empty()) << c.name;
  }
}

TEST(Messages, PingFormsAndStringEscaping) {
  const std::vector<Case> cases = {
      {"plain", R"({"action":"ping","id":"a1"})", R"({"id":"a1","ok":true,"version":"0.3.13"})"},
      {"action last, spaces", " \r\n\t{ \"id\" : \"x\" , \"action\" : \"ping\" } \n ",
       R"({"id":"x","ok":true,"version":"0.3.13"})"},
      {"empty id, extra nested member",
       R"({"action":"ping","id":"","extra":{"a":[1,{"b":null}],"c":true}})",
       R"({"id":"","ok":true,"version":"0.3.13"})"},
      {"data in a ping is skipped", R"({"action":"ping","id":"1","data":5,"data":6})",
       R"({"id":"1","ok":true,"version":"0.3.13"})"},
      {"127 levels", R"({"action":"ping","id":"d","x":)" + nested(126) + "}",
       R"({"id":"d","ok":true,"version":"0.3.13"})"},
      {"non-ascii id", R"({"action":"ping","id":"çğış€😀"})",
       R"({"id":"çğış€😀","ok":true,"version":"0.3.13"})"},
      {"escaped non-ascii id", R"({"action":"ping","id":"\u00e7\ud83d\ude00"})",
       R"({"id":"ç😀","ok":true,"version":"0.3.13"})"},
      {"tab and controls", R"({"action":"ping","id":"a\tb\n\r\b\f\u0001\u001f"})",
       R"({"id":"a\tb\n\r\b\f\u0001\u001f","ok":true,"version":"0.3.13"})"},
      {"quote, backslash, slash", R"({"action":"ping","id":"q\"b\\s\/"})",
       R"({"id":"q\"b\\s/","ok":true,"version":"0.3.13"})"},
      {"escaped NUL in the id", R"({"action":"ping","id":"a\u0000b"})",
       R"({"id":"a\u0000b","ok":true,"version":"0.3.13"})"},
      {"DEL passes", "{\"action\":\"ping\",\"id\":\"\x7f\"}", "{\"id\":\"\x7f\",\"ok\":true,\"version\":\"0.3.13\"}"},
  };
  for (const auto& c : cases) {
    FakeHandler h;
    EXPECT_EQ(reply_to(c.request, h), c.reply) << c.name;
  }
}

// Each row is a well-shaped sign request, so a refusal carries the id s and not the empty one.
// What differs is whether the field values pass, and a refused value must stop the request before
// sign().
TEST(Messages, SignFieldChecks) {
  struct SignCase {
    const char* name;
    // Spliced in behind a comma, so it must hold at least one member and no trailing comma.
    std::string fields;  // members after action/id/cert_thumbprint
    bool handler_called;
  };
  const std::string BAD = R"({"id":"s","ok":false,"error":"BAD_REQUEST"})";
  // AQID is the base64 of the bytes 1, 2, 3, the default signature of FakeHandler.
  const std::string GOOD = R"({"id":"s","ok":true,"signature":"AQID"})";
  // The digest must be 32 bytes in strict padded base64, which is 44 characters with one = at the
  // end. Cutting to 43 drops that padding, and 64 letters A decode to 48 bytes. In the unused-bits
  // row the last letter goes from 8 (60, binary 111100) to 9 (61, binary 111101): a lenient
  // decoder would give the same 32 bytes, because the last two bits belong to no byte.
  const std::vector<SignCase> cases = {
      {"valid digest", R"("data":")" + DIGEST_B64 + "\"", true},
      {"no padding", R"("data":")" + DIGEST_B64.substr(0, 43) + "\"", false},
      {"line break", R"("data":")" + DIGEST_B64.substr(0, 20) + "\\n" + DIGEST_B64.substr(20) + "\"", false},
      {"space", R"("data":" )" + DIGEST_B64 + "\"", false},
      {"non-zero unused bits", R"("data":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=")", false},
      {"48 bytes", R"("data":")" + std::string(64, 'A') + "\"", false},
      {"31 bytes", R"("data":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==")", false},
      {"url alphabet", R"("data":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh-=")", false},
      {"64 thumbprints", R"("data":")" + DIGEST_B64 + R"(","allowed_thumbprints":)" + thumbs(64), true},
      {"65 thumbprints", R"("data":")" + DIGEST_B64 + R"(","allowed_thumbprints":)" + thumbs(65), false},
      {"65 thumbprints and bad data", R"("data":"x","allowed_thumbprints":)" + thumbs(65), false},
      {"signer_id 11 digits", R"("data":")" + DIGEST_B64 + R"(","signer_id":"12345678901")", true},
      {"signer_id null", R"("data":")" + DIGEST_B64 + R"(","signer_id":null,"signer_id_mask":null)", true},
      {"signer_id 10 digits", R"("data":")" + DIGEST_B64 + R"(","signer_id":"1234567890")", false},
      {"signer_id 12 digits", R"("data":")" + DIGEST_B64 + R"(","signer_id":"123456789012")", false},
      {"signer_id letter", R"("data":")" + DIGEST_B64 + R"(","signer_id":"1234567890a")", false},
      {"signer_id arabic digit", R"("data":")" + DIGEST_B64 + R"(","signer_id":"123456789٣")", false},
      {"valid mask", R"("data":")" + DIGEST_B64 + R"(","signer_id_mask":"123******01")", true},
      {"mask five stars", R"("data":")" + DIGEST_B64 + R"(","signer_id_mask":"1234*****01")", false},
      {"mask seven stars", R"("data":")" + DIGEST_B64 + R"(","signer_id_mask":"12*******01")", false},
      {"mask of digits", R"("data":")" + DIGEST_B64 + R"(","signer_id_mask":"12345678901")", false},
      {"good id, bad mask", R"("data":")" + DIGEST_B64 + R"(","signer_id":"12345678901","signer_id_mask":"x")", false},
  };
  // The Arabic digit row is eleven bytes long, nine ASCII digits and one two-byte character, so
  // counting bytes alone would let it pass. The masks with five, six and seven stars are all
  // eleven characters, so only the pattern of three digits, six stars and two digits tells them
  // apart. A null signer_id counts as absent, whereas a null allowed_thumbprints is a parse
  // failure.
  for (const auto& c : cases) {
    FakeHandler h;
    const std::string req = R"({"action":"sign","id":"s","cert_thumbprint":"ct",)" + c.fields + "}";
    EXPECT_EQ(reply_to(req, h), c.handler_called ? GOOD : BAD) << c.name;
    // A refused row must leave no sign call behind, and a good reply must come from exactly one.
    EXPECT_EQ(h.sign_calls.size(), c.handler_called ? 1u : 0u) << c.name;
  }
}

// Looks at what the handler receives after the checks, not at what the client gets back, so the
// reply is ignored.
TEST(Messages, SignPassesDigestFilterAndAllowList) {
  FakeHandler h;
  reply_to(R"({"action":"sign","id":"s","cert_thumbprint":"ct","data":")" + DIGEST_B64 +
               R"(","signer_id":"12345678901","signer_id_mask":"123******01","allowed_thumbprints":["","",  "b"]})",
           h);
  ASSERT_EQ(h.sign_calls.size(), 1u);
  const auto& call = h.sign_calls[0];
  // DIGEST_B64 encodes the bytes 0 to 31, so each byte equals its index and a shift or a swap in
  // decoding would show.
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(call.digest[i], i);
  EXPECT_EQ(call.thumbprint, "ct");
  // ASSERT, because the next check dereferences the optional.
  ASSERT_TRUE(call.filter);
  EXPECT_EQ(call.filter->text, "12345678901");  // signer_id wins over a valid mask
  // Empty and repeated entries arrive as sent and in order: the list is neither filtered nor
  // deduplicated on the way.
  EXPECT_EQ(call.allowed, (std::vector<std::string>{"", "", "b"}));
}

// One handler serves three requests. The first is answered; the other two are refused, for 65
// thumbprints and for a one-digit signer_id. The final count of one call therefore proves that
// neither of them reached pick_cert.
TEST(Messages, PickCertChecksAndMaskFilter) {
  FakeHandler h;
  h.picked = CertEntry{"t", "CN=A", "CN=CA", "2025-01-01T00:00:00Z", "2027-01-01T00:00:00Z", "AQID"};
  EXPECT_EQ(reply_to(R"({"action":"pick-cert","id":"p","signer_id_mask":"123******01"})", h),
            R"({"id":"p","ok":true,"cert":{"thumbprint":"t","subject":"CN=A","issuer":"CN=CA","valid_from":"2025-01-01T00:00:00Z","valid_to":"2027-01-01T00:00:00Z","der":"AQID"}})");
  ASSERT_TRUE(h.last_pick_filter);
  // With no signer_id the mask itself becomes the filter text, stars included.
  EXPECT_EQ(h.last_pick_filter->text, "123******01");
  EXPECT_EQ(reply_to(R"({"action":"pick-cert","id":"p","allowed_thumbprints":)" + thumbs(65) + "}", h),
            R"({"id":"p","ok":false,"error":"BAD_REQUEST"})");
  EXPECT_EQ(reply_to(R"({"action":"pick-cert","id":"p","signer_id":"1"})", h),
            R"({"id":"p","ok":false,"error":"BAD_REQUEST"})");
  EXPECT_EQ(h.calls.size(), 1u);
}

// The same error can give different replies, since what goes with the code depends on the action.
// In these rows sign and verify-pin add the TOKEN_CHANGED detail and the PIN feedback, while
// pick-cert sends the bare code for both and list-certs drops the detail and the thumbprint. The
// text inside a helper or bad-request error stays out of the reply.
TEST(Messages, HandlerErrorsPerAction) {
  // In order: remaining_hint, final_try, count_low, remaining_unknown. An unset hint is written as
  // null, not left out.
  PinFeedback fb{3, false, true, false};
  PinFeedback fb_unknown{std::nullopt, true, false, true};
  struct ErrCase {
    const char* name;
    std::string request;
    HandlerError error;
    std::string reply;
  };
  const std::string SIGN = R"({"action":"sign","id":"i","cert_thumbprint":"t","data":")" + DIGEST_B64 + "\"}";
  const std::string VERIFY = R"({"action":"verify-pin","id":"i","cert_thumbprint":"t"})";
  const std::string LIST = R"({"action":"list-certs","id":"i"})";
  const std::string PICK = R"({"action":"pick-cert","id":"i"})";
  const std::vector<ErrCase> cases = {
      {"sign token changed", SIGN, HandlerError::unit(HandlerErrorKind::TokenChanged),
       R"({"id":"i","ok":false,"detail":"TOKEN_CHANGED","error":"TOKEN_NOT_FOUND"})"},
      {"verify token changed", VERIFY, HandlerError::unit(HandlerErrorKind::TokenChanged),
       R"({"id":"i","ok":false,"detail":"TOKEN_CHANGED","error":"TOKEN_NOT_FOUND"})"},
      {"list token changed", LIST, HandlerError::unit(HandlerErrorKind::TokenChanged),
       R"({"id":"i","ok":false,"error":"TOKEN_NOT_FOUND"})"},
      {"pick token changed", PICK, HandlerError::unit(HandlerErrorKind::TokenChanged),
       R"({"id":"i","ok":false,"error":"TOKEN_NOT_FOUND"})"},
      {"sign wrong pin", SIGN, HandlerError::wrong_pin(fb),
       R"({"id":"i","ok":false,"pin_feedback":{"remaining_hint":3,"final_try":false,"count_low":true,"remaining_unknown":false},"error":"WRONG_PIN"})"},
      {"verify wrong pin, no count", VERIFY, HandlerError::wrong_pin(fb_unknown),
       R"({"id":"i","ok":false,"pin_feedback":{"remaining_hint":null,"final_try":true,"count_low":false,"remaining_unknown":true},"error":"WRONG_PIN"})"},
      {"pick wrong pin drops feedback", PICK, HandlerError::wrong_pin(fb),
       R"({"id":"i","ok":false,"error":"WRONG_PIN"})"},
      {"sign cert switch", SIGN, HandlerError::cert_switch("abc"),
       R"({"id":"i","ok":false,"thumbprint":"abc","error":"CERT_SWITCH"})"},
      {"list cert switch drops thumbprint", LIST, HandlerError::cert_switch("abc"),
       R"({"id":"i","ok":false,"error":"CERT_SWITCH"})"},
      {"helper error message never sent", SIGN, HandlerError::helper_error("secret detail 12345678901"),
       R"({"id":"i","ok":false,"error":"HELPER_ERROR"})"},
      {"bad request message never sent", VERIFY, HandlerError::bad_request("CERT_NOT_NES"),
       R"({"id":"i","ok":false,"error":"BAD_REQUEST"})"},
      {"busy", SIGN, HandlerError::unit(HandlerErrorKind::Busy), R"({"id":"i","ok":false,"error":"BUSY"})"},
      {"remaining 255", SIGN, HandlerError::wrong_pin(PinFeedback{255, false, false, false}),
       R"({"id":"i","ok":false,"pin_feedback":{"remaining_hint":255,"final_try":false,"count_low":false,"remaining_unknown":false},"error":"WRONG_PIN"})"},
  };
  for (const auto& c : cases) {
    FakeHandler h;
    // All four results carry the error, so the action in the request alone picks which one is
    // reported and a row need not say which field to set.
    h.certs = ravlek::fail(c.error);
    h.verified = ravlek::fail(c.error);
    h.picked = ravlek::fail(c.error);
    h.signature = ravlek::fail(c.error);
    EXPECT_EQ(reply_to(c.request, h), c.reply) << c.name;
  }
}

TEST(Messages, ErrorCodeTables) {
  // The position in the list is the enumerator's numeric value, so reordering HandlerErrorKind
  // breaks the test. TOKEN_NOT_FOUND stands twice because two kinds share it; TokenChanged is one
  // of them, and a client can tell it apart just where the action sends the detail.
  const std::vector<std::string> codes = {"USER_CANCELLED", "PIN_BLOCKED", "TOKEN_NOT_FOUND", "TOKEN_NOT_FOUND",
                                          "HELPER_ERROR", "BAD_REQUEST", "WRONG_PIN", "BUSY",
                                          "UNSUPPORTED_KEY_TYPE", "DIGEST_LENGTH_MISMATCH",
                                          "NO_MATCHING_SIGNER_CERT", "CERT_SWITCH"};
  // The loop indexes codes directly, so a new kind needs its text in the list, at the same
  // position, before the variant count grows.
  for (std::size_t i = 0; i < HANDLER_ERROR_VARIANTS; ++i) {
    EXPECT_EQ(error_code_as_str(static_cast<HandlerErrorKind>(i)), codes[i]) << i;
  }
  EXPECT_EQ(bad_request_code(), "BAD_REQUEST");
}

// Bad UTF-8 in certificate text does not fail the reply, as it fails a request; it is replaced by
// U+FFFD (EF BF BD). FF and C3 give two of these, and the space after C3 survives. ED A0 80 would
// be an encoded surrogate, which UTF-8 forbids, and gives three, one for each byte.
TEST(Messages, CertListRepliesAndInvalidUtf8FromTokens) {
  FakeHandler h;
  h.certs = std::vector<CertEntry>{
      {"t1", "CN=Ali,serialNumber=TCKN12345678901", "CN=CA", "2025-01-01T00:00:00Z", "2027-01-01T00:00:00Z", "AQID"},
      {"t2", "CN=Bad\xFF\xC3 byte", "CN=\xED\xA0\x80", "a", "b", ""},
  };
  EXPECT_EQ(reply_to(R"({"action":"list-certs","id":"L"})", h),
            R"({"id":"L","ok":true,"certs":[{"thumbprint":"t1","subject":"CN=Ali,serialNumber=TCKN12345678901","issuer":"CN=CA","valid_from":"2025-01-01T00:00:00Z","valid_to":"2027-01-01T00:00:00Z","der":"AQID"},)"
            R"({"thumbprint":"t2","subject":"CN=Bad)" "\xEF\xBF\xBD\xEF\xBF\xBD" R"( byte","issuer":"CN=)"
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" R"(","valid_from":"a","valid_to":"b","der":""}]})");
  // Having no certificates is a success with an empty array, not an error or a missing member.
  h.certs = std::vector<CertEntry>{};
  EXPECT_EQ(reply_to(R"({"action":"list-certs","id":"L"})", h), R"({"id":"L","ok":true,"certs":[]})");
}

// The sign request is bad twice over, with undecodable data and 65 thumbprints, yet the answer
// names the origin rule. Parsing still comes before the policy, so text that is not JSON gets the
// empty-id reply from a restricted origin too.
TEST(Messages, RestrictedOriginPolicyRunsBeforeFieldChecks) {
  FakeHandler h;
  const std::string DENIED = R"({"id":"r","ok":false,"error":"ACTION_NOT_ALLOWED_FOR_ORIGIN"})";
  EXPECT_EQ(reply_to(R"({"action":"sign","id":"r","cert_thumbprint":"t","data":"bad","allowed_thumbprints":)" +
                         thumbs(65) + "}",
                     h, APEX),
            DENIED);
  EXPECT_EQ(reply_to(R"({"action":"pick-cert","id":"r"})", h, APEX), DENIED);
  EXPECT_EQ(reply_to(R"({"action":"ping","id":"r"})", h, APEX), R"({"id":"r","ok":true,"version":"0.3.13"})");
  EXPECT_EQ(reply_to("not json", h, APEX), EMPTY_ID);
  // The two refused actions are reported; the ping was allowed, and the unparsable text had no
  // action to deny.
  ASSERT_EQ(h.denied.size(), 2u);
  EXPECT_EQ(h.denied[0], (std::pair<std::string, std::string>{APEX, "sign"}));
  EXPECT_EQ(h.denied[1], (std::pair<std::string, std::string>{APEX, "pick-cert"}));
  // calls is not empty at this point, because deny_origin_action notes itself there, so the check
  // looks at sign_calls.
  EXPECT_TRUE(h.sign_calls.empty());
}

// For this origin the subject shrinks to its CN and der is emptied, while the issuer stays whole,
// digits included. Error replies lose the PIN feedback and the switched thumbprint but keep the
// TOKEN_CHANGED detail.
TEST(Messages, RestrictedOriginGetsShortenedReplies) {
  FakeHandler h;
  // In the C++ literal \\, is one backslash and a comma, an escaped comma that does not end the
  // CN; the reply shows two backslashes because JSON escapes the one. Eleven digits become eleven
  // stars. list_certs returns a copy, so the last check of this test can ask for the same list
  // again.
  h.certs = std::vector<CertEntry>{
      {"t1", "O=Org,CN=Doe\\, Jane 12345678901,C=TR", "CN=Issuer 12345678901,O=X", "f", "t", "AQID"}};
  // The policy ignores case in the origin, so this spelling is restricted just as APEX is.
  const std::string upper_apex = "HTTPS://RAVLEK.EXAMPLE";
  EXPECT_EQ(reply_to(R"({"action":"list-certs","id":"l"})", h, upper_apex),
            R"({"id":"l","ok":true,"certs":[{"thumbprint":"t1","subject":"CN=Doe\\, Jane ***********","issuer":"CN=Issuer 12345678901,O=X","valid_from":"f","valid_to":"t","der":""}]})");
  h.verified = ravlek::fail(HandlerError::wrong_pin(PinFeedback{2, false, true, false}));
  EXPECT_EQ(reply_to(R"({"action":"verify-pin","id":"v","cert_thumbprint":"t"})", h, APEX),
            R"({"id":"v","ok":false,"error":"WRONG_PIN"})");
  h.verified = ravlek::fail(HandlerError::cert_switch("x"));
  EXPECT_EQ(reply_to(R"({"action":"verify-pin","id":"v","cert_thumbprint":"t"})", h, APEX),
            R"({"id":"v","ok":false,"error":"CERT_SWITCH"})");
  h.verified = ravlek::fail(HandlerError::unit(HandlerErrorKind::TokenChanged));
  EXPECT_EQ(reply_to(R"({"action":"verify-pin","id":"v","cert_thumbprint":"t"})", h, APEX),
            R"({"id":"v","ok":false,"detail":"TOKEN_CHANGED","error":"TOKEN_NOT_FOUND"})");
  // The same list to an unrestricted origin in upper case stays whole.
  EXPECT_EQ(reply_to(R"({"action":"list-certs","id":"l"})", h, "HTTPS://IMZA.RAVLEK.EXAMPLE"),
            R"({"id":"l","ok":true,"certs":[{"thumbprint":"t1","subject":"O=Org,CN=Doe\\, Jane 12345678901,C=TR","issuer":"CN=Issuer 12345678901,O=X","valid_from":"f","valid_to":"t","der":"AQID"}]})");
}

}  // namespace
