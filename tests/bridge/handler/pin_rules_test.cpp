// The pure rules of the PIN road: the guard over the token flags, the PIN
// window's address and height, and the token label texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ravlek/bridge/handler/pin_dialog_request.hpp"
#include "ravlek/bridge/handler/pin_guard.hpp"
#include "ravlek/bridge/handler/pin_flow.hpp"
#include "ravlek/core/base/encoding.hpp"

namespace ravlek::bridge {
namespace {

using core::WorkerError;
using core::WorkerErrorKind;

// Feeds tables of inputs to plain functions, so no token, window or worker process takes part. A
// PinFlagsAnswer, either a flag word or a worker error, drives three decisions in the order of a
// signing: what to show before the window, whether a typed PIN may still be used after a second
// reading, and what to report once a login has failed. The other tests build the window's address
// and undo its escaping, fit its height to a work area, and derive a token label from an issuer
// name.
constexpr std::uint64_t LOW = CKF_USER_PIN_COUNT_LOW_BIT;
constexpr std::uint64_t FINAL = CKF_USER_PIN_FINAL_TRY_BIT;
constexpr std::uint64_t LOCKED = CKF_USER_PIN_LOCKED_BIT;
constexpr std::uint64_t ERROR_STATE = CKF_ERROR_STATE_BIT;
// Bits the guard has to ignore: together with 0x8 they still give PinNotice::None.
constexpr std::uint64_t SO_FLAGS = 0x00100000 | 0x00200000 | 0x00400000 | 0x00800000;

PinFlagsAnswer flags(std::uint64_t f) { return f; }
PinFlagsAnswer failed(WorkerErrorKind k) { return fail(WorkerError::unit(k)); }

// The strictest flag wins: locked or error state over final try, final try over count low, so
// LOCKED | FINAL is locked. A lost worker only makes the count unreadable and the window still
// opens, whereas a missing or changed token ends the flow with an error.
TEST(PinGuard, StateBeforeTheWindow) {
  struct Row {
    PinFlagsAnswer answer;
    PinState want;
  };
  const std::vector<Row> rows = {
      {flags(0), PinState::ok_with(PinNotice::None)},
      {flags(SO_FLAGS | 0x8), PinState::ok_with(PinNotice::None)},
      {flags(LOW), PinState::ok_with(PinNotice::CountLow)},
      {flags(LOW | FINAL), PinState::ok_with(PinNotice::FinalTry)},
      {flags(FINAL), PinState::ok_with(PinNotice::FinalTry)},
      {flags(LOCKED | FINAL), PinState::locked()},
      {flags(ERROR_STATE), PinState::locked()},
      {failed(WorkerErrorKind::WorkerDead), PinState::ok_with(PinNotice::Unreadable)},
      {fail(WorkerError::with_text(WorkerErrorKind::SignWorkerLost, "x")), PinState::ok_with(PinNotice::Unreadable)},
      {failed(WorkerErrorKind::NoTokenPresent), PinState::failed(HandlerError::unit(HandlerErrorKind::TokenNotFound))},
      {failed(WorkerErrorKind::TokenChanged), PinState::failed(HandlerError::unit(HandlerErrorKind::TokenChanged))},
      {fail(WorkerError::no_token_present_arch(core::ModuleArchError::UnsupportedModule)),
       PinState::failed(HandlerError::unit(HandlerErrorKind::TokenNotFound))},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(pin_state_from_flags(rows[i].answer), rows[i].want) << i;
  // Kept out of the table because only the kinds are compared here, not the whole error value that
  // a row would need.
  auto arch = pin_state_from_flags(fail(WorkerError::module_arch(core::ModuleArchError::UnsupportedModule)));
  EXPECT_EQ(arch.kind, PinStateKind::Failed);
  EXPECT_EQ(arch.error.kind, HandlerErrorKind::HelperError);
}

// The typed PIN is used unless the second reading brings a final try or an unreadable count that
// the user was not shown. A newly low count is not enough to ask again. Unreadable after
// Unreadable is accepted, since asking again each time would never end while the worker stays
// dead.
TEST(PinGuard, RecheckAfterTheTypedPin) {
  struct Row {
    PinNotice shown;
    PinFlagsAnswer answer;
    PinState want;
  };
  // Going ahead is expressed as ok_with(None) whatever notice was shown: FinalTry shown and FINAL
  // read again still gives None.
  const PinState use = PinState::ok_with(PinNotice::None);
  const std::vector<Row> rows = {
      {PinNotice::None, flags(LOW), use},
      {PinNotice::CountLow, flags(0), use},
      {PinNotice::FinalTry, flags(FINAL), use},
      {PinNotice::FinalTry, flags(0), use},
      {PinNotice::None, flags(FINAL), PinState::reprompt(PinNotice::FinalTry)},
      {PinNotice::CountLow, flags(FINAL | LOW), PinState::reprompt(PinNotice::FinalTry)},
      {PinNotice::FinalTry, failed(WorkerErrorKind::WorkerDead), PinState::reprompt(PinNotice::Unreadable)},
      {PinNotice::Unreadable, flags(FINAL), PinState::reprompt(PinNotice::FinalTry)},
      {PinNotice::Unreadable, failed(WorkerErrorKind::WorkerDead), use},
      {PinNotice::None, flags(LOCKED), PinState::locked()},
      {PinNotice::None, failed(WorkerErrorKind::TokenChanged),
       PinState::failed(HandlerError::unit(HandlerErrorKind::TokenChanged))},
  };
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(pin_guard_recheck(rows[i].shown, rows[i].answer), rows[i].want) << i;
}

TEST(PinGuard, FeedbackAfterAFailedLogin) {
  struct Row {
    PinFlagsAnswer answer;
    HandlerError want;
  };
  // The hint is 1 only when the final-try flag is set. A low count alone names no number, so its
  // hint stays empty, and flags without any warning set the last field, unknown.
  auto wrong = [](std::optional<std::uint8_t> hint, bool final_try, bool count_low, bool unknown) {
    return HandlerError::wrong_pin(PinFeedback{hint, final_try, count_low, unknown});
  };
  const std::vector<Row> rows = {
      {flags(LOW | FINAL), wrong(1, true, true, false)},
      {flags(FINAL), wrong(1, true, false, false)},
      {flags(LOW), wrong(std::nullopt, false, true, false)},
      {flags(0), wrong(std::nullopt, false, false, true)},
      {flags(ERROR_STATE), HandlerError::unit(HandlerErrorKind::PinBlocked)},
      {flags(LOCKED | LOW), HandlerError::unit(HandlerErrorKind::PinBlocked)},
      // Even an ending failure stays WRONG_PIN here: the login already failed.
      {failed(WorkerErrorKind::TokenChanged), wrong(std::nullopt, false, false, true)},
      {failed(WorkerErrorKind::WorkerDead), wrong(std::nullopt, false, false, true)},
  };
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(pin_feedback_after_failed_login(rows[i].answer), rows[i].want) << i;
}

TEST(PinDialogAddress, QueryInOrderWithEscapes) {
  // The empty card, the None notice and the empty candidate list leave no parameter behind. The
  // letter ş is two bytes in UTF-8, so it becomes two escapes, %C5%9F.
  EXPECT_EQ(pin_dialog_address("Kart 1", "Ayşe", "", PinNotice::None, {}), "index.html?token=Kart%201&signer=Ay%C5%9Fe");
  EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
  // A blank becomes %20 and never '+', while a real '+' becomes %2B, so the two stay distinct
  // however the page decodes the query.
  EXPECT_EQ(percent_encode("a+b/c=d&e f"), "a%2Bb%2Fc%3Dd%26e%20f");

  std::vector<SwitchCandidate> cards = {{"ab12", "Ali \"Veli\"", "Örnek", "Kart: X"}, {"cd34", "", "", ""}};
  // The comparison is on the exact text: the order of the keys, the lack of blanks and the
  // unescaped UTF-8 letters all count, and empty fields are written rather than dropped.
  EXPECT_EQ(switch_candidates_json(cards),
            R"([{"thumbprint":"ab12","name":"Ali \"Veli\"","provider":"Örnek","card":"Kart: X"},)"
            R"({"thumbprint":"cd34","name":"","provider":"","card":""}])");
  std::string url = pin_dialog_address("T", "S", "Kart: A", PinNotice::FinalTry, cards);
  std::string json = switch_candidates_json(cards);
  std::string b64 = core::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  // The card list is encoded twice, first as base64 and then with percent escapes, because base64
  // can contain '+', '/' and '='.
  EXPECT_EQ(url, "index.html?token=T&signer=S&card=Kart%3A%20A&notice=final_try&cards=" + percent_encode(b64));
  for (PinNotice n : {PinNotice::CountLow, PinNotice::Unreadable})
    EXPECT_NE(pin_dialog_address("T", "S", "", n, {}).find("&notice=" + std::string(pin_notice_text(n))),
              std::string::npos);
}

TEST(PinDialogAddress, CardsValueDecodesBackToItsBase64) {
  // Texts whose base64 holds '+', '/' and '=' (">>>?" encodes with both).
  std::vector<SwitchCandidate> cards = {{">>>?", "?>>", "~~~", "ÿ"}};
  std::string json = switch_candidates_json(cards);
  std::string b64 = core::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  // Guards the test data: without one of these characters the round trip below would prove nothing
  // about escaping.
  ASSERT_TRUE(b64.find_first_of("+/=") != std::string::npos) << b64;
  std::string url = pin_dialog_address("T", "S", "", PinNotice::None, cards);
  // The 7 skips "&cards=" itself. The value runs to the end of the address because cards is the
  // last parameter.
  std::string value = url.substr(url.find("&cards=") + 7);
  std::string decoded;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%') {
      decoded += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
      // Skips the two hex digits; the loop's own increment steps over the '%'.
      i += 2;
    } else {
      decoded += value[i];
    }
  }
  EXPECT_EQ(decoded, b64);
}

TEST(PinDialogHeight, BaseCandidatesCapAndFloor) {
  struct Row {
    PinNotice notice;
    std::size_t n;
    std::optional<ui::WorkArea> area;
    double want;
  };
  // The cap is the first number divided by the scale, less 60: 1040 / 1.0 - 60 = 980, and with a
  // scale of 1.25 it is 832 - 60 = 772. A cap below 420 is raised to 420, as for 300 - 60 = 240.
  const ui::WorkArea at100{1040, 1.0};
  // Without an area the rows fit a base of 780, 880 or 1000 by notice, plus 80 + 56 per candidate,
  // counting at most three. Two candidates under None give 780 + 192 = 972; five under CountLow
  // give 880 + 248 = 1128.
  const std::vector<Row> rows = {
      {PinNotice::None, 0, std::nullopt, 780},
      {PinNotice::CountLow, 0, std::nullopt, 880},
      {PinNotice::FinalTry, 0, std::nullopt, 1000},
      {PinNotice::Unreadable, 1, std::nullopt, 1136},
      {PinNotice::None, 2, std::nullopt, 972},
      {PinNotice::CountLow, 5, std::nullopt, 1128},
      {PinNotice::None, 0, at100, 780},
      {PinNotice::FinalTry, 3, at100, 980},
      {PinNotice::CountLow, 5, at100, 980},
      {PinNotice::None, 0, ui::WorkArea{1040, 1.25}, 772},
      {PinNotice::None, 0, ui::WorkArea{300, 1.0}, 420},
      {PinNotice::None, 0, ui::WorkArea{600, 2.0}, 420},
      {PinNotice::CountLow, 0, ui::WorkArea{1040, 0.0}, 880},  // no usable scale: no cap, no floor
  };
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_DOUBLE_EQ(pin_dialog_height(rows[i].notice, rows[i].n, rows[i].area), rows[i].want) << i;
}

TEST(TokenLabel, IssuerNameAndProviderTable) {
  struct Row {
    std::string issuer;
    std::uint8_t code;
    std::string want;
  };
  // A name from the issuer beats the code, and O beats CN. An empty first O falls through to CN,
  // not to a second O, and the keys are case-sensitive, so "o=lower" is passed over. Unicode
  // blanks around keys and values are trimmed. The code picks the text only when no name is left,
  // and codes from 5 up share the plain "USB Token".
  const std::vector<Row> rows = {
      {"CN=Nitelikli Sertifika, O=Örnek A.Ş., C=TR", 0, "Örnek A.Ş. (NES USB Token)"},
      {"CN=Kök, C=TR", 1, "Kök (NES USB Token)"},
      {"O=, O=Örnek, CN=Kök", 1, "Kök (NES USB Token)"},
      {"o=lower, CN=Upper", 2, "Upper (NES USB Token)"},
      {"C=TR,\u00a0O=\u2003Spaced Org\u3000 ,CN=x", 2, "Spaced Org (NES USB Token)"},
      {"C=TR", 0, "AKİS / AYYILDIZ USB Token"},
      {"", 1, "E-Tuğra USB Token"},
      {"C=TR, CN=", 2, "TürkTrust USB Token"},
      {"C=TR", 3, "E-Güven USB Token"},
      {"C=TR", 4, "EGM-SM USB Token"},
      {"C=TR", 5, "USB Token"},
      {"C=TR", 6, "USB Token"},
      {"C=TR", 255, "USB Token"},
  };
  for (const auto& r : rows) EXPECT_EQ(card_display_label(r.issuer, r.code), r.want) << r.issuer;
  EXPECT_EQ(issuer_display_name("C=TR, L=Ankara"), std::nullopt);
  // The issuer is split at the comma even after a backslash, so the value ends with that
  // backslash.
  EXPECT_EQ(issuer_display_name("O=A\\, B, CN=c"), std::optional<std::string>("A\\"));
}

}  // namespace
}  // namespace ravlek::bridge
