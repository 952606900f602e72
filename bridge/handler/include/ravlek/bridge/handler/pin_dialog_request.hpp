#pragma once
// The signing service's side of the PIN window: park a reply in
// PinDialogState, open "pin-dialog" with index.html and a query that tells
// the page what to show, size it to the screen, wait for the answer with a
// time-out, and clean up when no answer can come.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ravlek/bridge/server/messages.hpp"
#include "ravlek/bridge/handler/pin_guard.hpp"
#include "ravlek/bridge/ui/pin_dialog.hpp"
#include "ravlek/bridge/ui/shell.hpp"
#include "ravlek/result.hpp"

namespace ravlek::bridge {

inline constexpr std::string_view PIN_DIALOG_TITLE = "PIN Gerekli";
inline constexpr int PIN_DIALOG_WIDTH = 400;

// Another certificate of the same signer offered in the window; the JSON key
// order of the page's "cards" is this field order.
struct SwitchCandidate {
  std::string thumbprint;
  std::string name;
  std::string provider;
  std::string card;
  bool operator==(const SwitchCandidate&) const = default;
};

// What the opener needs of the application: its window layer and the one
// PinDialogState. Both outlive every request.
struct PinDialogHost {
  ui::Shell* shell = nullptr;
  std::shared_ptr<ui::PinDialogState> state;
};

// RFC 3986 percent-encoding: unreserved bytes stay, every other byte is
// %XX with upper-case hex (a space is %20).
std::string percent_encode(std::string_view text);
// Compact JSON of the candidates: [{"thumbprint":..,"name":..,"provider":..,"card":..},...].
std::string switch_candidates_json(const std::vector<SwitchCandidate>& candidates);
// "index.html?token=..&signer=..[&card=..][&notice=..][&cards=..]".
std::string pin_dialog_address(std::string_view token_label, std::string_view signer, std::string_view card,
                               PinNotice notice, const std::vector<SwitchCandidate>& candidates);
// The inner height in logical pixels: base by notice, more for candidates,
// capped to the work area less 60 with a floor of 420 when the monitor is
// known.
double pin_dialog_height(PinNotice notice, std::size_t candidate_count, std::optional<ui::WorkArea> area);

using PinDialogResult = Result<ui::PinDialogOutcome, HandlerError>;

// Opens the window and waits for the user's answer (the cancel outcome when
// the time-out passes). Busy when a request is already pending; every other
// window failure is logged and becomes HelperError.
boost::asio::awaitable<PinDialogResult> show_pin_dialog(const PinDialogHost& host, std::string token_label,
                                                        std::string signer, std::string card, PinNotice notice,
                                                        const std::vector<SwitchCandidate>& candidates);

}  // namespace ravlek::bridge
