#pragma once
// The PIN guard: the token's PIN flags turned into the PIN flows' decisions
// (may a PIN be asked for, which warning the window shows, may a typed PIN be
// used, what the page learns after a wrong PIN). Pure functions; they never
// see the PIN.
#include <cstdint>
#include <optional>
#include <string_view>

#include "ravlek/bridge/server/messages.hpp"
#include "ravlek/core/worker/worker.hpp"
#include "ravlek/core/worker/worker_error.hpp"
#include "ravlek/result.hpp"

namespace ravlek::bridge {

inline constexpr std::uint64_t CKF_USER_PIN_COUNT_LOW_BIT = 0x00010000;
inline constexpr std::uint64_t CKF_USER_PIN_FINAL_TRY_BIT = 0x00020000;
inline constexpr std::uint64_t CKF_USER_PIN_LOCKED_BIT = 0x00040000;
inline constexpr std::uint64_t CKF_ERROR_STATE_BIT = 0x01000000;

// Ordered: none and count_low are below final_try.
enum class PinNotice : std::uint8_t { None = 0, CountLow = 1, FinalTry = 2, Unreadable = 3 };

// "count_low", "final_try", "unreadable"; empty for none (the parameter is
// left out).
std::string_view pin_notice_text(PinNotice n);
// True for final_try and unreadable: a PIN needs the user's confirmation.
inline bool needs_confirmation(PinNotice n) { return n >= PinNotice::FinalTry; }

enum class PinStateKind { Ok, Locked, Reprompt, Failed };

struct PinState {
  PinStateKind kind = PinStateKind::Ok;
  PinNotice notice = PinNotice::None;  // Ok, Reprompt
  HandlerError error;                  // Failed

  static PinState ok_with(PinNotice n) { return {PinStateKind::Ok, n, {}}; }
  static PinState locked() { return {PinStateKind::Locked, PinNotice::None, {}}; }
  static PinState reprompt(PinNotice n) { return {PinStateKind::Reprompt, n, {}}; }
  static PinState failed(HandlerError e) { return {PinStateKind::Failed, PinNotice::None, std::move(e)}; }
  bool operator==(const PinState&) const = default;
};

// The answer of one flags query.
using PinFlagsAnswer = Result<std::uint64_t, core::WorkerError>;

// From a worker reply (the provider is not needed here).
PinFlagsAnswer pin_flags_answer(const core::PinFlagsResult& reply);

// Before the window: Ok(notice), Locked or Failed (never Reprompt).
PinState pin_state_from_flags(const PinFlagsAnswer& answer);
// After a typed (and, where needed, confirmed) PIN.
PinState pin_guard_recheck(PinNotice shown, const PinFlagsAnswer& answer);
// After the token refused a PIN: WrongPin with feedback, or PinBlocked.
HandlerError pin_feedback_after_failed_login(const PinFlagsAnswer& answer);

}  // namespace ravlek::bridge
