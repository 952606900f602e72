/*
 * Decides from the token's flags whether a PIN may be asked for, used or tried again.
 * pin_state_from_flags judges before a prompt, pin_guard_recheck after it, and
 * pin_feedback_after_failed_login once the token has refused the PIN. Nothing is remembered here:
 * the caller passes fresh flags each time, and the notice it last showed.
 */
#include "ravlek/bridge/handler/pin_guard.hpp"

#include <string>

#include "ravlek/bridge/handler/error_mapping.hpp"
#include "ravlek/core/base/log.hpp"

namespace ravlek::bridge {

namespace {

constexpr std::string_view GUARD_TARGET = "ravlek_qes_bridge::pin_guard";
constexpr std::uint64_t LOCKED_OR_ERROR = CKF_USER_PIN_LOCKED_BIT | CKF_ERROR_STATE_BIT;

// The worker failures that mean the token or its module is not usable: the
// request ends instead of asking with the strongest warning.
bool ends_request(const core::WorkerError& e) {
  using K = core::WorkerErrorKind;
  return e.is(K::NoTokenPresent) || e.is(K::TokenChanged) || e.is(K::ModuleArch) || e.is(K::NoTokenPresentArch);
}

}  // namespace

std::string_view pin_notice_text(PinNotice n) {
  switch (n) {
    case PinNotice::None: return "";
    case PinNotice::CountLow: return "count_low";
    case PinNotice::FinalTry: return "final_try";
    case PinNotice::Unreadable: return "unreadable";
  }
  return "";
}

PinFlagsAnswer pin_flags_answer(const core::PinFlagsResult& reply) {
  if (!reply) return fail(reply.error());
  return reply->flags;
}

// Tests run from the worst state to the mildest, so a token with both the final-try and count-low
// bits set gives FinalTry. Flags that cannot be read still allow a prompt unless ends_request says
// otherwise.
PinState pin_state_from_flags(const PinFlagsAnswer& answer) {
  if (answer) {
    std::uint64_t f = *answer;
    if ((f & LOCKED_OR_ERROR) != 0) return PinState::locked();
    if ((f & CKF_USER_PIN_FINAL_TRY_BIT) != 0) return PinState::ok_with(PinNotice::FinalTry);
    if ((f & CKF_USER_PIN_COUNT_LOW_BIT) != 0) return PinState::ok_with(PinNotice::CountLow);
    return PinState::ok_with(PinNotice::None);
  }
  if (ends_request(answer.error())) return PinState::failed(map_worker_error(answer.error()));
  return PinState::ok_with(PinNotice::Unreadable);
}

PinState pin_guard_recheck(PinNotice shown, const PinFlagsAnswer& answer) {
  PinState s = pin_state_from_flags(answer);
  if (s.kind != PinStateKind::Ok) return s;
  // Relies on the order of the PinNotice values. None shown and CountLow now passes, as does
  // FinalTry shown and still reported; CountLow shown and FinalTry now asks again.
  if (s.notice == shown || s.notice < PinNotice::FinalTry) return PinState::ok_with(PinNotice::None);
  return PinState::reprompt(s.notice);
}

HandlerError pin_feedback_after_failed_login(const PinFlagsAnswer& answer) {
  PinFeedback fb;
  if (answer) {
    std::uint64_t f = *answer;
    if ((f & LOCKED_OR_ERROR) != 0) return HandlerError::unit(HandlerErrorKind::PinBlocked);
    bool final_try = (f & CKF_USER_PIN_FINAL_TRY_BIT) != 0;
    // The final-try bit is the one case with a known number, one try left. Count-low alone gives
    // no number, and with neither bit the count is marked unknown.
    if (final_try) fb.remaining_hint = 1;
    fb.final_try = final_try;
    fb.count_low = (f & CKF_USER_PIN_COUNT_LOW_BIT) != 0;
    fb.remaining_unknown = (f & (CKF_USER_PIN_FINAL_TRY_BIT | CKF_USER_PIN_COUNT_LOW_BIT)) == 0;
    return HandlerError::wrong_pin(fb);
  }
  // The login has already failed: no flags failure ends it with another code.
  log::warn(GUARD_TARGET, "token flags unreadable after a failed login: " + core::worker_error_text(answer.error()));
  fb.remaining_unknown = true;
  return HandlerError::wrong_pin(fb);
}

}  // namespace ravlek::bridge
