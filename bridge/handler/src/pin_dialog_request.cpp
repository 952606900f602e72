/*
 * Asks for a PIN in a window of its own and hands the answer back to the waiting coroutine.
 * show_pin_dialog puts a request with a one-shot reply into the shared PinDialogState, posts the
 * opening of the window to the shell's event loop, then waits for the reply or the time-out. The
 * state has one slot, so a second caller is refused as Busy while it is filled. What the page
 * shows travels in the query of its address, built by the helpers here. The coroutine and the
 * event loop both touch the slot, so access to it here holds the state's mutex.
 */
#include "ravlek/bridge/handler/pin_dialog_request.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ravlek/core/base/encoding.hpp"
#include "ravlek/core/base/json_writer.hpp"
#include "ravlek/core/base/log.hpp"
#include "ravlek/core/worker/channel.hpp"

namespace ravlek::bridge {

namespace asio = boost::asio;

namespace {

constexpr std::string_view HANDLER_TARGET = "ravlek_qes_bridge::handler_impl";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Used on the two paths that give up on a request. `dropped` is declared ahead of the lock's block
// so that it outlives the lock. A slot that is already empty is fine: the swap then changes
// nothing.
void take_pending(ui::PinDialogState& state) {
  std::optional<ui::PendingPinRequest> dropped;
  {
    std::lock_guard lock(state.mutex);
    dropped.swap(state.pending);
  }
  // Dropped outside the lock: closing the reply wakes nobody but ourselves.
}

// Busy is an ordinary outcome and passes through unlogged. Other kinds are logged in their debug
// form, while the caller gets the display text.
HandlerError window_failure(const ui::PinDialogError& e) {
  if (e.kind == ui::PinDialogErrorKind::Busy) return HandlerError::unit(HandlerErrorKind::Busy);
  log::error(HANDLER_TARGET, "PIN dialog returned error: " + ui::debug(e));
  return HandlerError::helper_error("PIN dialog: " + ui::display(e));
}

}  // namespace

// Works on bytes, not characters, so a letter of two UTF-8 bytes becomes two escapes: C3 A9 gives
// "%C3%A9", and a blank gives "%20".
std::string percent_encode(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return unreserved(static_cast<unsigned char>(c)); }))
    return std::string(text);
  std::string out;
  // Room for the worst case, where one byte turns into three characters.
  out.reserve(text.size() * 3);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      core::append_hex(out, c, core::HexCase::Upper);
    }
  }
  return out;
}

std::string switch_candidates_json(const std::vector<SwitchCandidate>& candidates) {
  // The ordered type keeps the keys in the order they are set below.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& c : candidates) {
    nlohmann::ordered_json o;
    o["thumbprint"] = c.thumbprint;
    o["name"] = c.name;
    o["provider"] = c.provider;
    o["card"] = c.card;
    list.push_back(std::move(o));
  }
  return core::write_json(list);
}

std::string pin_dialog_address(std::string_view token_label, std::string_view signer, std::string_view card,
                               PinNotice notice, const std::vector<SwitchCandidate>& candidates) {
  std::string url = "index.html?token=" + percent_encode(token_label) + "&signer=" + percent_encode(signer);
  // Card, notice and cards are left out when there is nothing to show, while token and signer are
  // sent even when empty. The notice needs no escaping, being one of the fixed words of
  // pin_notice_text.
  if (!card.empty()) url += "&card=" + percent_encode(card);
  if (notice != PinNotice::None) url += "&notice=" + std::string(pin_notice_text(notice));
  if (!candidates.empty()) {
    std::string json = switch_candidates_json(candidates);
    // Base64 may contain '+', '/' and '=', which have a meaning of their own in a query, so it is
    // escaped on top.
    url += "&cards=" + percent_encode(core::base64_encode(
                           std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size())));
  }
  return url;
}

// A base height per notice, plus room for at most three switch rows. CountLow with two candidates
// gives 880 + 80 + 112 = 1072; five candidates count as three and give 1128.
double pin_dialog_height(PinNotice notice, std::size_t candidate_count, std::optional<ui::WorkArea> area) {
  double h = 780;
  switch (notice) {
    case PinNotice::None: h = 780; break;
    case PinNotice::CountLow: h = 880; break;
    case PinNotice::FinalTry:
    case PinNotice::Unreadable: h = 1000; break;
  }
  if (candidate_count > 0) h += 80.0 + 56.0 * static_cast<double>(std::min<std::size_t>(candidate_count, 3));
  // Pixels over scale give logical units: 1080 px at scale 1.5 caps the height at 720 - 60 = 660.
  // The floor of 420 is applied after the cap, so it wins on a very low screen. A scale of zero
  // skips the step and with it the division.
  if (area && area->scale > 0) {
    double cap = static_cast<double>(area->height_px) / area->scale - 60.0;
    if (!std::isnan(cap)) h = std::min(h, cap);
    h = std::max(h, 420.0);
  }
  return h;
}

asio::awaitable<PinDialogResult> show_pin_dialog(const PinDialogHost& host, std::string token_label,
                                                 std::string signer, std::string card, PinNotice notice,
                                                 const std::vector<SwitchCandidate>& candidates) {
  // State and shell have to outlive the posted task as well as this coroutine, since the task
  // keeps references to both.
  ui::PinDialogState& state = *host.state;
  ui::Shell& shell = *host.shell;

  auto [sender, receiver] = core::one_shot<ui::PinDialogOutcome>();
  {
    std::lock_guard lock(state.mutex);
    // The test and the filling below share one lock, so two callers cannot both find the slot
    // empty.
    if (state.pending) co_return fail(window_failure({ui::PinDialogErrorKind::Busy, {}}));
    ui::PendingPinRequest p;
    p.switch_thumbprints.reserve(candidates.size());
    for (const auto& c : candidates) p.switch_thumbprints.push_back(c.thumbprint);
    p.reply = std::move(sender);
    p.requires_confirmation = needs_confirmation(notice);
    state.pending.emplace(std::move(p));
  }

  ui::WindowOptions options;
  options.label = std::string(ui::kPinDialogLabel);
  options.page = pin_dialog_address(token_label, signer, card, notice, candidates);
  options.title = std::string(PIN_DIALOG_TITLE);
  // The work area is read on the event loop while the window is built.
  options.size_for_work_area = [notice, count = candidates.size()](std::optional<ui::WorkArea> area) {
    return ui::Size{PIN_DIALOG_WIDTH, static_cast<int>(std::lround(pin_dialog_height(notice, count, area)))};
  };
  options.resizable = false;
  options.maximizable = false;
  options.minimizable = false;
  options.always_on_top = true;
  options.focus = true;
  options.center = true;

  // The window is built on the event loop; this coroutine waits for it
  // without holding its executor's thread.
  auto [open_tx, open_rx] = core::one_shot<Result<ui::CallingWindow, ui::ShellError>>();
  // The shared_ptr keeps the lambda copyable even though the sender is moved into it.
  shell.post([&shell, &state, options, tx = std::make_shared<decltype(open_tx)>(std::move(open_tx))]() mutable {
    auto opened = shell.open_window(options);
    if (opened) {
      // Recorded on the loop that delivers the window's events, before any of
      // them: a window closed the moment it appeared still cancels its request
      // instead of leaving it to the answer time-out.
      std::lock_guard lock(state.mutex);
      // Only our own request learns the window; it may already have gone.
      if (state.pending && !state.pending->window_instance) state.pending->window_instance = opened->instance;
    }
    tx->send(std::move(opened));
  });
  co_await core::wait_reply(open_rx);
  auto opened = open_rx.take();
  // Either the task was dropped without sending, or the window did not open. The slot must be
  // emptied in both cases, or the next prompt would be refused as Busy.
  if (!opened || !*opened) {
    take_pending(state);
    std::string why = opened ? ui::display(opened->error()) : std::string("the event loop has ended");
    co_return fail(window_failure({ui::PinDialogErrorKind::WindowCreate, why}));
  }
  const std::uint64_t instance = (*opened)->instance;

  core::WaitEnd end = co_await core::wait_reply(receiver, state.answer_timeout);
  if (end == core::WaitEnd::Done) {
    auto outcome = receiver.take();
    // The wait also ends when the sender goes away without an answer; take() then yields nothing.
    if (!outcome) co_return fail(window_failure({ui::PinDialogErrorKind::Channel, "channel closed"}));
    co_return std::move(*outcome);
  }
  // No answer in time: the window goes, the slot is emptied, and the flow
  // sees a cancel.
  ui::close_pin_dialog(shell, instance);
  take_pending(state);
  co_return ui::PinDialogOutcome::cancel();
}

}  // namespace ravlek::bridge
