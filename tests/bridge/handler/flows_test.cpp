// The sign and verify-pin flows over a stand-in worker, with the fake shell
// answering through the real submit_pin, cancel_pin and switch_cert: every
// row of the failure tables with its audit records, the time-out, BUSY from
// a second flow, the three-window limit, CERT_SWITCH only for an offered card
// and WRONG_WINDOW from a stale window.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "flow_harness.hpp"
#include "ravlek/bridge/handler/pin_guard.hpp"
#include "ravlek/core/pkcs11/certs.hpp"
#include "ravlek/core/x509/cert_info.hpp"
#include "ravlek/test/token_fixture.hpp"

namespace ravlek::bridge::flows_test {
namespace {

using core::WorkerErrorKind;
using Strings = std::vector<std::string>;

// Short names for the PKCS#11 user-PIN flag bits, so that a script row can combine them, as in
// FINAL | LOW.
constexpr std::uint64_t LOW = CKF_USER_PIN_COUNT_LOW_BIT;
constexpr std::uint64_t FINAL = CKF_USER_PIN_FINAL_TRY_BIT;
constexpr std::uint64_t LOCKED = CKF_USER_PIN_LOCKED_BIT;

// One token copy serves the whole process and is made on first use. Serials, slot ids and
// certificates all come from it, so the values built below agree with each other.
const test::TokenCopy& tokens() {
  static test::TokenCopy copy;
  return copy;
}

// Builds the entry a worker would list, from the fixture's DER, its id, the slot of its token and
// that token's label and serial. The reader name is the same for all tokens.
core::CertInfo cert_of(const test::FixtureCert& c) {
  core::TokenIdentity token;
  token.label = std::string(c.token_label);
  token.serial = tokens().serial(c.token_label);
  token.reader = "Reader 0";
  auto info = core::cert_info_from_der(tokens().cert_der(c), c.ckaid(), tokens().slot_id(c.token_label), 1, token);
  EXPECT_TRUE(info.has_value());
  return *info;
}

// The certificate a sign row asks for when it names none. The static keeps the returned reference
// valid across tests.
const core::CertInfo& a_rsa() {
  static core::CertInfo c = cert_of(test::CERT_A_RSA);
  return c;
}
// The certificate that is not qualified: the tables expect CERT_NOT_NES when it is requested, and
// it is not offered as a card even when the allow-list names it.
const core::CertInfo& a_ec() {
  static core::CertInfo c = cert_of(test::CERT_A_EC);
  return c;
}
// A second qualified certificate, used as the card to switch to and as the one the verify-pin rows
// ask for.
const core::CertInfo& b_ec() {
  static core::CertInfo c = cert_of(test::CERT_B_EC);
  return c;
}

Digest digest() {
  Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i);
  return d;
}

// What the user does in one window; the test thread plays it.
struct Act {
  enum Kind { Pin, Cancel, Switch, Close, Nothing } kind = Nothing;
  std::string text;  // the PIN or the thumbprint
  bool confirmed = false;
  std::string want_notice;  // "" none, else the notice the page address must carry
  // Checked both ways: the page must carry a cards parameter when this is true and must not carry
  // one when it is false.
  bool want_cards = false;
};

// One run of sign_flow: the worker's script, the request, what the user does in each window, and
// the expected result with its exact audit records.
struct Row {
  std::string name;
  std::function<void(WorkerScript&)> script;
  std::string thumb;  // requested certificate (a_rsa when empty)
  std::optional<SignerFilter> filter;
  Strings allowed;
  std::vector<Act> acts;
  std::optional<HandlerErrorKind> want_error;  // none: success
  Strings want_audit;
  // The test takes the permit itself before the flow starts, so the flow meets it already taken.
  bool hold_permit = false;
};

// The dialogs, the permit and the runner are shared by all rows of one test, so a row has to leave
// them as it found them.
class Flows : public ::testing::Test {
 protected:
  // Flows given a context from here share one permit and one audit log. Both go in as pointers, so
  // the fixture must outlive the flows.
  PinFlowContext context(StandInWorker& worker) {
    return PinFlowContext{worker.handle, audit.get(), &permit, dialogs.host()};
  }
  // The work area is in place before any flow starts: a flow opens its
  // window on its own thread, possibly before the test thread plays it.
  Flows() { dialogs.shell.set_work_area(ui::WorkArea{1040, 1.25}); }

  // Plays the acts, one per window, each in a new window instance.
  void play(const std::string& row, const std::vector<Act>& acts) {
    // Instance of the window answered last. Waiting for a higher one keeps the next act from
    // landing in a window that is still being destroyed.
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < acts.size(); ++i) {
      const Act& a = acts[i];
      auto w = dialogs.wait_window(last);
      // ASSERT leaves just this helper. The caller carries on, so a missing window is followed by
      // the caller's own checks on the flow.
      ASSERT_TRUE(w.has_value()) << row << ": window " << i;
      last = w->instance;
      std::string page = dialogs.page_of_open_window();
      // An empty notice is a demand too: the page must not warn about anything.
      if (a.want_notice.empty()) {
        EXPECT_EQ(page.find("&notice="), std::string::npos) << row << " " << page;
      } else {
        EXPECT_NE(page.find("&notice=" + a.want_notice), std::string::npos) << row << " " << page;
      }
      EXPECT_EQ(page.find("&cards=") != std::string::npos, a.want_cards) << row << " " << page;
      // A local copy, because the options checked below are a reference into it.
      auto windows = dialogs.shell.windows();
      const ui::WindowOptions& o = windows.at(std::string(ui::kPinDialogLabel));
      EXPECT_EQ(o.title, "PIN Gerekli");
      EXPECT_EQ(o.size.width, 400);
      EXPECT_TRUE(o.always_on_top && !o.resizable && !o.maximizable && !o.minimizable && o.center);
      // Sized from the work area the shell read while building it: 1040 px
      // at 125 % caps every base height to 772.
      EXPECT_EQ(o.size.height, 772) << row;
      switch (a.kind) {
        case Act::Pin: {
          auto r = dialogs.submit(*w, a.text, a.confirmed);
          EXPECT_TRUE(r.success) << row << ": " << r.value.dump();
          break;
        }
        case Act::Cancel: EXPECT_TRUE(dialogs.cancel(*w).success) << row; break;
        case Act::Switch: {
          auto r = dialogs.switch_to(*w, a.text);
          EXPECT_TRUE(r.success) << row << ": " << r.value.dump();
          break;
        }
        // The one answer that does not go through a command. The shell raises a window event, and
        // DialogHost hands it to the PIN state on its pool; the expected outcome is the same as
        // for a cancel.
        case Act::Close: dialogs.shell.user_close(std::string(ui::kPinDialogLabel)); break;
        case Act::Nothing: break;
      }
    }
  }

  // Member order matters. Members are destroyed in reverse, so the runner goes first and joins its
  // thread while the permit, the audit log and the dialogs its flows point to still exist.
  DialogHost dialogs;
  AuditFile audit;
  // A single flow uses this up: in the tests below, one holder is enough to make the next flow
  // answer BUSY.
  SigningPermit permit{SIGNING_PERMITS};
  FlowRunner runner;
};

// The notice defaults to none, so a plain pin("123456") also states that the window shows no
// warning.
Act pin(std::string p, std::string notice = "", bool confirmed = false) {
  return Act{Act::Pin, std::move(p), confirmed, std::move(notice), false};
}
Act close_window() {
  Act a;
  a.kind = Act::Close;
  return a;
}
Act cancel(std::string notice = "") { return Act{Act::Cancel, "", false, std::move(notice), false}; }

TEST_F(Flows, SignFailureTableWithAuditRecords) {
  const std::string A = a_rsa().thumbprint;
  // The default listing: the certificate normally requested, one that is not qualified, and one on
  // another card.
  auto listed = [](WorkerScript& s) { s.certs = std::vector<core::CertInfo>{a_rsa(), a_ec(), b_ec()}; };
  // Applies the listing first and the row's own change after it, so a row can override what it
  // needs. Both functions are captured by value because the result outlives this call inside the
  // row.
  auto with = [listed](std::function<void(WorkerScript&)> more) {
    return [listed, more](WorkerScript& s) {
      listed(s);
      more(s);
    };
  };
  // Gives one answer per flags query, the last one repeating. With {0, LOCKED} the query before
  // the window sees 0, and the one after the PIN and any later one see LOCKED.
  auto flags_seq = [](std::vector<core::PinFlagsResult> seq) {
    return [seq](WorkerScript& s) { s.flags = std::deque<core::PinFlagsResult>(seq.begin(), seq.end()); };
  };
  const std::string SIGN_OK = "sign ok";
  // Rows run roughly in the order of the flow. Failures of the listing, the lookup and the
  // provider query leave no audit record, while later ones do. The row that is both unqualified
  // and not the signer's expects the signer error, which fixes the order of those two checks.
  const std::vector<Row> rows = {
      {"list fails", [](WorkerScript& s) { s.certs = fail(core::WorkerError::unit(WorkerErrorKind::WorkerDead)); },
       "", {}, {}, {}, HandlerErrorKind::HelperError, {}},
      {"not listed", listed, std::string(64, 'f'), {}, {}, {}, HandlerErrorKind::HelperError, {}},
      {"thumbprint in upper case", listed, [] {
         // The lookup is expected to compare case exactly, so the same thumbprint in upper case
         // counts as not listed.
         std::string t = a_rsa().thumbprint;
         for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return t;
       }(), {}, {}, {}, HandlerErrorKind::HelperError, {}},
      {"not the signer's", listed, "", SignerFilter{"99999999999"}, {}, {}, HandlerErrorKind::NoMatchingSignerCert,
       {"sign:NO_MATCHING_SIGNER_CERT"}},
      {"not qualified and not the signer's", listed, a_ec().thumbprint, SignerFilter{"99999999999"}, {}, {},
       HandlerErrorKind::NoMatchingSignerCert, {"sign:NO_MATCHING_SIGNER_CERT"}},
      {"not qualified", listed, a_ec().thumbprint, {}, {}, {}, HandlerErrorKind::BadRequest, {"sign:CERT_NOT_NES"}},
      {"provider query fails",
       with([](WorkerScript& s) { s.provider = fail(core::WorkerError::unit(WorkerErrorKind::NoTokenPresent)); }),
       "", {}, {}, {}, HandlerErrorKind::TokenNotFound, {}},
      {"permit taken", listed, "", {}, {}, {}, HandlerErrorKind::Busy, {"sign:BUSY"}, true},
      {"locked before the window", with(flags_seq({flags_word(LOCKED | FINAL)})), "", {}, {}, {},
       HandlerErrorKind::PinBlocked, {"pin_locked_refused:PIN_BLOCKED", "sign:PIN_BLOCKED"}},
      {"token missing at the flags", with(flags_seq({flags_error(WorkerErrorKind::NoTokenPresent)})), "", {}, {}, {},
       HandlerErrorKind::TokenNotFound, {"sign:TOKEN_NOT_FOUND"}},
      {"token changed at the flags", with(flags_seq({flags_error(WorkerErrorKind::TokenChanged)})), "", {}, {}, {},
       HandlerErrorKind::TokenChanged, {"sign:TOKEN_CHANGED"}},
      {"cancelled", listed, "", {}, {}, {cancel()}, HandlerErrorKind::UserCancelled,
       {"pin_prompt_shown ok", "pin_prompt_cancelled:USER_CANCELLED"}},
      {"closed from the title bar", listed, "", {}, {}, {close_window()}, HandlerErrorKind::UserCancelled,
       {"pin_prompt_shown ok", "pin_prompt_cancelled:USER_CANCELLED"}},
      {"switch to an offered card", listed, "", {}, {b_ec().thumbprint},
       {Act{Act::Switch, b_ec().thumbprint, false, "", true}}, HandlerErrorKind::CertSwitch,
       {"pin_prompt_shown ok", "sign:CERT_SWITCH"}},
      {"signed", listed, "", {}, {}, {pin("123456")}, std::nullopt, {"pin_prompt_shown ok", SIGN_OK}},
      {"signed under count_low without confirmation", with(flags_seq({flags_word(LOW), flags_word(0)})), "", {}, {},
       {pin("123456", "count_low")}, std::nullopt, {"pin_prompt_shown ok", SIGN_OK}},
      {"final try confirmed", with(flags_seq({flags_word(FINAL)})), "", {}, {}, {pin("123456", "final_try", true)},
       std::nullopt, {"pin_prompt_shown ok", SIGN_OK}},
      {"unreadable flags confirmed", with(flags_seq({flags_error(WorkerErrorKind::WorkerDead)})), "", {}, {},
       {pin("123456", "unreadable", true)}, std::nullopt, {"pin_prompt_shown ok", SIGN_OK}},
      {"wrong PIN",
       with([](WorkerScript& s) {
         // Three queries: before the window, after the PIN is typed, and after the failed login.
         // The first two are equal, so no second window opens; the third decides what the user is
         // told.
         s.flags = {flags_word(0), flags_word(0), flags_word(FINAL | LOW)};
         s.signature = fail(core::WorkerError::unit(WorkerErrorKind::LoginFailed));
       }),
       "", {}, {}, {pin("000000")}, HandlerErrorKind::WrongPin, {"pin_prompt_shown ok", "sign:WRONG_PIN"}},
      {"wrong PIN locks the card",
       with([](WorkerScript& s) {
         // The same failed login, but the last query now reports the lock, so the result is
         // PIN_BLOCKED instead of WRONG_PIN. There is no pin_locked_refused record, because here
         // the PIN did reach the worker.
         s.flags = {flags_word(0), flags_word(0), flags_word(LOCKED)};
         s.signature = fail(core::WorkerError::unit(WorkerErrorKind::LoginFailed));
       }),
       "", {}, {}, {pin("000000")}, HandlerErrorKind::PinBlocked, {"pin_prompt_shown ok", "sign:PIN_BLOCKED"}},
      {"locked after the PIN", with(flags_seq({flags_word(0), flags_word(LOCKED)})), "", {}, {}, {pin("123456")},
       HandlerErrorKind::PinBlocked, {"pin_prompt_shown ok", "pin_locked_refused:PIN_BLOCKED", "sign:PIN_BLOCKED"}},
      {"token changed after the PIN", with(flags_seq({flags_word(0), flags_error(WorkerErrorKind::TokenChanged)})),
       "", {}, {}, {pin("123456")}, HandlerErrorKind::TokenChanged, {"pin_prompt_shown ok", "sign:TOKEN_CHANGED"}},
      {"worker gone while signing", with([](WorkerScript& s) { s.drop_sign = true; }), "", {}, {}, {pin("123456")},
       HandlerErrorKind::HelperError, {"pin_prompt_shown ok", "sign:HELPER_ERROR"}},
      {"digest refused by the worker",
       with([](WorkerScript& s) {
         s.signature = fail(core::WorkerError::with_text(WorkerErrorKind::DigestLengthMismatch, "32 vs 48"));
       }),
       "", {}, {}, {pin("123456")}, HandlerErrorKind::DigestLengthMismatch,
       {"pin_prompt_shown ok", "sign:DIGEST_LENGTH_MISMATCH"}},
      {"warning worsens once: a second window",
       with(flags_seq({flags_word(0), flags_word(FINAL), flags_word(FINAL)})), "", {}, {},
       {pin("111111"), pin("123456", "final_try", true)}, std::nullopt,
       {"pin_prompt_shown ok", "pin_prompt_shown ok", SIGN_OK}},
      {"warning worsens three times: no fourth window",
       with(flags_seq({flags_word(0), flags_word(FINAL), flags_error(WorkerErrorKind::WorkerDead), flags_word(FINAL)})),
       "", {}, {}, {pin("111111"), pin("222222", "final_try", true), pin("333333", "unreadable", true)},
       HandlerErrorKind::UserCancelled,
       {"pin_prompt_shown ok", "pin_prompt_shown ok", "pin_prompt_shown ok", "pin_prompt_cancelled:USER_CANCELLED"}},
  };

  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh log per row, so the comparison at the end covers this row's records and no others.
    AuditFile row_audit;
    WorkerScript script;
    r.script(script);
    StandInWorker worker(std::move(script));
    if (r.hold_permit) {
      // Taken before the spawn, so the flow cannot get to the permit first.
      ASSERT_TRUE(permit.try_acquire());
    }
    PinFlowContext ctx{worker.handle, row_audit.get(), &permit, dialogs.host()};
    auto done = runner.spawn(sign_flow(ctx, digest(), r.thumb.empty() ? a_rsa().thumbprint : r.thumb, r.filter,
                                       r.allowed));
    // Returns at once for rows without acts, where the flow is expected to end before it opens a
    // window.
    play(r.name, r.acts);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    auto result = done.get();
    // Given back before the checks at the end of the row, which expect to be able to take the
    // permit themselves.
    if (r.hold_permit) permit.release();
    if (r.want_error) {
      ASSERT_FALSE(result.has_value()) << "signed";
      EXPECT_EQ(result.error().kind, *r.want_error) << display(result.error());
    } else {
      ASSERT_TRUE(result.has_value()) << display(result.error());
      // The default signature of WorkerScript, passed through unchanged.
      EXPECT_EQ(*result, (std::vector<std::uint8_t>{1, 2, 3}));
      // Calling back() on an empty vector is undefined, so this has to stop the test first.
      ASSERT_FALSE(worker.pins().empty());
      // In the two-window row 111111 was typed first, but the worse flags led to a new window. The
      // PIN that signs must be the one from the last window.
      EXPECT_EQ(worker.pins().back(), "123456");  // the last typed PIN, as typed
    }
    // Compares the whole list, so the number of windows shown and the order of the records are
    // checked as well.
    EXPECT_EQ(row_audit.records(), r.want_audit);
    // The permit is free again and nothing is left pending or open.
    EXPECT_TRUE(permit.try_acquire());
    // Undoes the probe above; otherwise the next row would find the permit taken and answer BUSY.
    permit.release();
    EXPECT_FALSE(dialogs.pending());
    // Needed for the next row too: play starts from instance 0 and would accept a leftover window
    // as its own.
    EXPECT_TRUE(dialogs.wait_no_window());
  }
}

TEST_F(Flows, WrongPinFeedbackAndNoSecondWindow) {
  WorkerScript s;
  s.certs = std::vector<core::CertInfo>{a_rsa()};
  // The final-try bit shows up in the third query alone, after the failed login, so it cannot have
  // caused a warning or a second window earlier.
  s.flags = {flags_word(0), flags_word(0), flags_word(FINAL)};
  s.signature = fail(core::WorkerError::unit(WorkerErrorKind::LoginFailed));
  StandInWorker worker(std::move(s));
  auto done = runner.spawn(sign_flow(context(worker), digest(), a_rsa().thumbprint, {}, {}));
  play("wrong", {pin("000000")});
  auto r = done.get();
  ASSERT_FALSE(r.has_value());
  // The final-try bit alone gives {1, true, false, false}. In the verify-pin table FINAL | LOW
  // gives {1, true, true, false}, so the third field follows the low-count bit.
  EXPECT_EQ(r.error(), HandlerError::wrong_pin(PinFeedback{1, true, false, false}));
  // Any window with an instance above 1 would count as a second one. A pass takes the full 200 ms,
  // since the wait ends early only when a window turns up.
  EXPECT_EQ(dialogs.wait_window(1, 200ms), std::nullopt);
  // Shows where the flags are read: before the window, between the typed PIN and the signing, and
  // again after the failed login.
  EXPECT_EQ(worker.asked(), (Strings{"list", "provider", "flags", "flags", "sign", "flags"}));
}

TEST_F(Flows, SwitchOnlyToAnOfferedCard) {
  WorkerScript s;
  s.certs = std::vector<core::CertInfo>{a_rsa(), a_ec(), b_ec()};
  StandInWorker worker(std::move(s));
  // Allow-list with the plain certificate and B: only B is offered.
  auto done = runner.spawn(sign_flow(context(worker), digest(), a_rsa().thumbprint, {},
                                     {a_ec().thumbprint, b_ec().thumbprint}));
  auto w = dialogs.wait_window(0);
  ASSERT_TRUE(w);
  std::string upper = b_ec().thumbprint;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Four near misses: on the allow-list but not qualified, the offered card in upper case, the
  // certificate already in use, and an empty text.
  for (const std::string& t : {a_ec().thumbprint, upper, a_rsa().thumbprint, std::string()}) {
    auto r = dialogs.switch_to(*w, t);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.value, "UNKNOWN_CARD");
  }
  // A refused switch must leave the question open, so that the same window can still be answered
  // below.
  EXPECT_TRUE(dialogs.pending());
  EXPECT_TRUE(dialogs.shell.window_exists(ui::kPinDialogLabel));
  EXPECT_TRUE(dialogs.switch_to(*w, b_ec().thumbprint).success);
  auto r = done.get();
  ASSERT_FALSE(r.has_value());
  // The error carries the chosen thumbprint, which tells the caller which certificate to start
  // again with.
  EXPECT_EQ(r.error(), HandlerError::cert_switch(b_ec().thumbprint));
  // The four refused switches leave no trace in the audit log.
  EXPECT_EQ(audit.records(), (Strings{"pin_prompt_shown ok", "sign:CERT_SWITCH"}));
  // Without filter and allow-list nothing is offered: any switch is unknown.
  auto plain = runner.spawn(sign_flow(context(worker), digest(), a_rsa().thumbprint, {}, {}));
  // Waits for an instance above the first window's, which may still be closing at this point.
  auto w2 = dialogs.wait_window(w->instance);
  ASSERT_TRUE(w2);
  EXPECT_EQ(dialogs.page_of_open_window().find("&cards="), std::string::npos);
  EXPECT_EQ(dialogs.switch_to(*w2, b_ec().thumbprint).value, "UNKNOWN_CARD");
  // The flow has to be answered before the test ends, or it would stay waiting for its PIN while
  // the worker and the runner are torn down.
  EXPECT_TRUE(dialogs.cancel(*w2).success);
  EXPECT_EQ(plain.get().error().kind, HandlerErrorKind::UserCancelled);
}

TEST_F(Flows, TimeOutClosesTheWindowAndCancels) {
  // Set before the flow is spawned, so its thread reads the short limit without a race.
  dialogs.pin_state->answer_timeout = 300ms;
  WorkerScript s;
  s.certs = std::vector<core::CertInfo>{a_rsa()};
  StandInWorker worker(std::move(s));
  auto done = runner.spawn(sign_flow(context(worker), digest(), a_rsa().thumbprint, {}, {}));
  auto w = dialogs.wait_window(0);
  ASSERT_TRUE(w);
  // Nothing is sent to the window: the flow has to end by itself, well within these 5 s, as the
  // answer limit is 300 ms.
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get().error().kind, HandlerErrorKind::UserCancelled);
  EXPECT_TRUE(dialogs.wait_no_window());
  EXPECT_FALSE(dialogs.pending());
  // A time-out is recorded in the same way as a cancel by the user.
  EXPECT_EQ(audit.records(), (Strings{"pin_prompt_shown ok", "pin_prompt_cancelled:USER_CANCELLED"}));
  // The late answer of the destroyed window finds nothing and closes nothing.
  EXPECT_TRUE(dialogs.submit(*w, "123456", false).success);
  // One flags query and no sign: the late PIN did not restart the flow or reach the worker.
  EXPECT_EQ(worker.asked(), (Strings{"list", "provider", "flags"}));
}

TEST_F(Flows, StaleWindowInstanceAnswersWrongWindowAndTouchesNothing) {
  // The short limit ends the first flow without an answer, which leaves the test holding the
  // identity of a destroyed window.
  dialogs.pin_state->answer_timeout = 300ms;
  WorkerScript s;
  s.certs = std::vector<core::CertInfo>{a_rsa()};
  StandInWorker worker(std::move(s));
  auto first = runner.spawn(sign_flow(context(worker), digest(), a_rsa().thumbprint, {}, {}));
  auto old = dialogs.wait_window(0);
  ASSERT_TRUE(old);
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);  // timed out
  ASSERT_TRUE(dialogs.wait_no_window());
  // Raised between the two flows, while none is running, so that the second window outlasts all
  // the stale calls.
  dialogs.pin_state->answer_timeout = 10s;
  auto second = runner.spawn(sign_flow(context(worker), digest(), a_rsa().thumbprint, {}, {}));
  auto now = dialogs.wait_window(old->instance);
  ASSERT_TRUE(now);
  // Three calls use the old instance, and the fourth has the current instance under another label:
  // label and instance must both match. All four run before the loop body starts.
  for (auto r : {dialogs.submit(*old, "999999", true), dialogs.cancel(*old), dialogs.switch_to(*old, "x"),
                 dialogs.submit(ui::CallingWindow{"about", now->instance}, "999999", true)}) {
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.value, "WRONG_WINDOW");
  }
  // Lets work already posted to the shell run, so that a destroy caused by one of the stale calls
  // would show in the checks below.
  dialogs.shell.drain();
  EXPECT_TRUE(dialogs.pending());
  EXPECT_TRUE(dialogs.shell.window_exists(ui::kPinDialogLabel));
  EXPECT_TRUE(dialogs.submit(*now, "123456", false).success);
  auto r = second.get();
  ASSERT_TRUE(r.has_value()) << display(r.error());
  // One PIN in total: neither 999999 got through to the worker.
  EXPECT_EQ(worker.pins(), (Strings{"123456"}));
}

TEST_F(Flows, SecondFlowGetsBusyWhileTheFirstWaitsForItsPin) {
  WorkerScript s;
  s.certs = std::vector<core::CertInfo>{a_rsa(), b_ec()};
  StandInWorker worker(std::move(s));
  auto first = runner.spawn(sign_flow(context(worker), digest(), a_rsa().thumbprint, {}, {}));
  // Once the window is ready the first flow holds the permit, so the flows started below are sure
  // to come second.
  auto w = dialogs.wait_window(0);
  ASSERT_TRUE(w);
  // Asks for a different card, so BUSY here shows that the permit covers all cards and not one
  // certificate.
  auto second = runner.spawn(sign_flow(context(worker), digest(), b_ec().thumbprint, {}, {}));
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(second.get().error().kind, HandlerErrorKind::Busy);
  // Checking a PIN draws on the same permit as signing.
  auto verify = runner.spawn(verify_pin_flow(context(worker), b_ec().thumbprint));
  ASSERT_EQ(verify.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(verify.get().error().kind, HandlerErrorKind::Busy);
  EXPECT_TRUE(dialogs.submit(*w, "123456", false).success);
  EXPECT_TRUE(first.get().has_value());
  auto records = audit.records();
  // The verify-pin flow records its refusal under the action "sign" too, hence two equal entries.
  // The order is fixed because both refused flows had finished before the PIN was submitted.
  EXPECT_EQ(records, (Strings{"pin_prompt_shown ok", "sign:BUSY", "sign:BUSY", "sign ok"}));
}

TEST_F(Flows, PinDialogBusyWithoutThePermitAndAfterAFailedWindow) {
  // Two flows with their own permits meet at the single PIN window.
  SigningPermit other{SIGNING_PERMITS};
  WorkerScript s;
  s.certs = std::vector<core::CertInfo>{a_rsa()};
  StandInWorker worker(std::move(s));
  auto first = runner.spawn(sign_flow(context(worker), digest(), a_rsa().thumbprint, {}, {}));
  auto w = dialogs.wait_window(0);
  ASSERT_TRUE(w);
  // Same log and same dialogs but a free permit of its own, so the BUSY below can come only from
  // the PIN dialog already in use.
  PinFlowContext ctx2{worker.handle, audit.get(), &other, dialogs.host()};
  auto second = runner.spawn(sign_flow(ctx2, digest(), a_rsa().thumbprint, {}, {}));
  EXPECT_EQ(second.get().error().kind, HandlerErrorKind::Busy);
  EXPECT_TRUE(dialogs.submit(*w, "123456", false).success);
  EXPECT_TRUE(first.get().has_value());

  // A window that cannot be built (its label is taken) empties the slot again.
  // The first flow's window is destroyed on the shell's loop: wait for that.
  ASSERT_TRUE(dialogs.wait_no_window());
  // Takes the label with a window that belongs to no flow, so the flow's own attempt to open one
  // must fail.
  ASSERT_TRUE(dialogs.shell.open_window(pin_window_options()));
  auto failed = runner.spawn(sign_flow(context(worker), digest(), a_rsa().thumbprint, {}, {}));
  auto fr = failed.get();
  ASSERT_FALSE(fr.has_value());
  EXPECT_EQ(fr.error().kind, HandlerErrorKind::HelperError);
  // rfind with position 0 tests for a prefix; what follows it is left open.
  EXPECT_EQ(fr.error().message.rfind("PIN dialog: creating the PIN window failed", 0), 0u) << fr.error().message;
  // Were the slot still filled, later flows would answer BUSY although no PIN window of theirs
  // exists.
  EXPECT_FALSE(dialogs.pending());
  dialogs.shell.destroy_window(ui::kPinDialogLabel, std::nullopt);
  ASSERT_TRUE(dialogs.wait_no_window());
  auto again = runner.spawn(sign_flow(context(worker), digest(), a_rsa().thumbprint, {}, {}));
  auto w2 = dialogs.wait_window(0);
  ASSERT_TRUE(w2);
  EXPECT_TRUE(dialogs.cancel(*w2).success);
  // Getting as far as a cancel shows that the failed window gave back both the dialog slot and the
  // permit.
  EXPECT_EQ(again.get().error().kind, HandlerErrorKind::UserCancelled);
}

TEST_F(Flows, VerifyPinTable) {
  struct VRow {
    std::string name;
    std::string thumb;
    std::function<void(WorkerScript&)> script;
    std::vector<Act> acts;
    // Holds the whole error and not just its kind, so the message and the PIN feedback are
    // compared as well.
    std::optional<HandlerError> want_error;
    Strings want_audit;
  };
  auto base = [](WorkerScript& s) { s.certs = std::vector<core::CertInfo>{a_rsa(), a_ec(), b_ec()}; };
  const std::vector<VRow> rows = {
      {"accepted", b_ec().thumbprint, base, {pin("123456")}, std::nullopt, {"pin_prompt_shown ok", "sign ok"}},
      {"not qualified", a_ec().thumbprint, base, {}, HandlerError::bad_request("CERT_NOT_NES"), {"sign:CERT_NOT_NES"}},
      {"not listed", std::string(64, '0'), base, {}, HandlerError::helper_error("cert not found: " + std::string(64, '0')),
       {}},
      {"cancelled", b_ec().thumbprint, base, {cancel()}, HandlerError::unit(HandlerErrorKind::UserCancelled),
       {"pin_prompt_shown ok", "pin_prompt_cancelled:USER_CANCELLED"}},
      {"locked", b_ec().thumbprint,
       [base](WorkerScript& s) {
         base(s);
         // The error-state bit alone, without the locked bit, is treated as a locked PIN as well.
         s.flags = {flags_word(CKF_ERROR_STATE_BIT)};
       },
       {}, HandlerError::unit(HandlerErrorKind::PinBlocked), {"pin_locked_refused:PIN_BLOCKED", "sign:PIN_BLOCKED"}},
      {"wrong PIN, final try left", b_ec().thumbprint,
       [base](WorkerScript& s) {
         base(s);
         // The window warns count_low, and the second query is unchanged, so no new window opens.
         // The third adds the final-try bit, and the feedback carries both.
         s.flags = {flags_word(LOW), flags_word(LOW), flags_word(FINAL | LOW)};
         s.verify = fail(core::WorkerError::unit(WorkerErrorKind::LoginFailed));
       },
       {pin("000000", "count_low")}, HandlerError::wrong_pin(PinFeedback{1, true, true, false}),
       {"pin_prompt_shown ok", "sign:WRONG_PIN"}},
      {"worker gone", b_ec().thumbprint,
       [base](WorkerScript& s) {
         base(s);
         s.verify = fail(core::WorkerError::unit(WorkerErrorKind::WorkerDead));
       },
       {pin("123456")}, std::nullopt, {"pin_prompt_shown ok", "sign:HELPER_ERROR"}},
  };
  for (const VRow& r : rows) {
    SCOPED_TRACE(r.name);
    AuditFile row_audit;
    WorkerScript script;
    r.script(script);
    StandInWorker worker(std::move(script));
    PinFlowContext ctx{worker.handle, row_audit.get(), &permit, dialogs.host()};
    auto done = runner.spawn(verify_pin_flow(ctx, r.thumb));
    play(r.name, r.acts);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    auto result = done.get();
    // Picked by its name, since its want_error is empty and would otherwise mean success. Renaming
    // the row would send it to the success branch. Only the error kind is compared here.
    if (r.name == "worker gone") {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, HandlerErrorKind::HelperError);
    } else if (r.want_error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *r.want_error) << display(result.error());
    } else {
      ASSERT_TRUE(result.has_value()) << display(result.error());
      // On success the flow returns the certificate's entry, as there is no signature to return.
      EXPECT_EQ(*result, cert_entry_from_info(b_ec()));
      EXPECT_EQ(worker.pins(), (Strings{"123456"}));
    }
    // The verify-pin flow closes with the action "sign", so its records read like those of a
    // signing.
    EXPECT_EQ(row_audit.records(), r.want_audit);
    EXPECT_TRUE(permit.try_acquire());
    permit.release();
    EXPECT_TRUE(dialogs.wait_no_window());
  }
}


// An audit log whose file is a pipe the test can fill, so that the next
// record's write waits until the test reads it again.
class JammableAudit {
 public:
  // The order of the steps matters: the pipe must exist under the log's file name before the log
  // opens it, and a reader must be there before anyone opens it for writing.
  JammableAudit() {
    const auto path = dir_.path() / "audit.log";
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Opened first and non-blocking. Without a reader, a non-blocking open for writing fails, and
    // a blocking one waits.
    reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // O_NONBLOCK holds for this open descriptor alone: jam() can stop when the pipe is full, and
    // the log's own writes are not made non-blocking by it.
    filler_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // Asks for a small pipe so that it fills quickly. The call returns the size that was set, or a
    // negative value on failure.
    EXPECT_GE(::fcntl(reader_, F_SETPIPE_SZ, 4096), 0);
    log_ = std::make_unique<core::AuditLog>(*core::AuditLog::open(dir_.path()));
  }
  ~JammableAudit() {
    ::close(filler_);
    ::close(reader_);
  }
  const core::AuditLog* get() const { return log_.get(); }
  // Fills the pipe to the last byte with line feeds.
  void jam() {
    // Moves the records written so far into text_ before the filling goes in.
    drain();
    // Line feeds make good filling because records() skips empty lines.
    const std::string chunk(512, '\n');
    // A small write to a non-blocking pipe goes in whole or fails, so this loop can stop with
    // fewer than 512 bytes free.
    while (::write(filler_, chunk.data(), chunk.size()) > 0) {
    }
    // Single bytes use up that rest, so that no record fits, however short.
    while (::write(filler_, "\n", 1) > 0) {
    }
  }
  // Reads what is in the pipe now; the records keep their order.
  void drain() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(reader_, buf, sizeof buf);
      // An empty pipe gives -1 while a writer is open, and 0 would mean there is no writer; both
      // end the loop.
      if (n <= 0) break;
      // Appending joins a record split over two reads, or one that is completed after a later
      // drain.
      text_.append(buf, static_cast<std::size_t>(n));
    }
  }
  Strings records() {
    // Call it once the flow has finished: json::parse would throw on half a record.
    drain();
    Strings out;
    std::size_t start = 0;
    while (start < text_.size()) {
      std::size_t nl = text_.find('\n', start);
      if (nl == std::string::npos) nl = text_.size();
      // Drops the empty lines left by jam().
      if (nl > start) {
        json j = json::parse(text_.substr(start, nl - start));
        std::string r = j.at("action").get<std::string>();
        if (j.contains("error") && j["error"].is_string()) r += ":" + j["error"].get<std::string>();
        if (j.value("success", false)) r += " ok";
        out.push_back(r);
      }
      start = nl + 1;
    }
    return out;
  }

 private:
  test::TempDir dir_;
  int reader_ = -1;
  int filler_ = -1;
  std::string text_;
  std::unique_ptr<core::AuditLog> log_;
};

// Blocks the log at the closing record and checks that the permit can be taken meanwhile, so a
// slow log does not keep other flows out.
TEST_F(Flows, TheClosingSignRecordIsWrittenAfterThePermitIsGivenBack) {
  struct PRow {
    std::string name;
    // Chooses verify_pin_flow over sign_flow.
    bool verify;
    std::function<void(WorkerScript&)> script;
    Strings want_audit;
  };
  auto base = [](WorkerScript& s) { s.certs = std::vector<core::CertInfo>{a_rsa(), b_ec()}; };
  const std::vector<PRow> rows = {
      {"sign accepted", false, base, {"pin_prompt_shown ok", "sign ok"}},
      {"sign with a wrong PIN", false,
       [base](WorkerScript& s) {
         base(s);
         s.signature = fail(core::WorkerError::unit(WorkerErrorKind::LoginFailed));
       },
       {"pin_prompt_shown ok", "sign:WRONG_PIN"}},
      {"verify-pin accepted", true, base, {"pin_prompt_shown ok", "sign ok"}},
  };
  for (const PRow& r : rows) {
    SCOPED_TRACE(r.name);
    JammableAudit pipe_audit;
    WorkerScript script;
    r.script(script);
    StandInWorker worker(std::move(script));
    PinFlowContext ctx{worker.handle, pipe_audit.get(), &permit, dialogs.host()};
    // The two flows have different result types, so there are two futures, and just the one for
    // this row is ever valid.
    std::future<Result<std::vector<std::uint8_t>, HandlerError>> signed_done;
    std::future<Result<CertEntry, HandlerError>> verified_done;
    if (r.verify) {
      verified_done = runner.spawn(verify_pin_flow(ctx, b_ec().thumbprint));
    } else {
      signed_done = runner.spawn(sign_flow(ctx, digest(), a_rsa().thumbprint, {}, {}));
    }
    auto w = dialogs.wait_window(0);
    ASSERT_TRUE(w);
    // Filled once the window is up: a pipe jammed before the flow started would hold back
    // pin_prompt_shown, and the closing record would not be reached.
    pipe_audit.jam();
    EXPECT_TRUE(dialogs.submit(*w, "123456", false).success);

    // The closing record waits in the full pipe; the permit must be free by then.
    bool free_while_writing = false;
    auto until = std::chrono::steady_clock::now() + 3s;
    while (!free_while_writing && std::chrono::steady_clock::now() < until) {
      // The flow held the permit while its window was open, and nothing reads the pipe during this
      // loop. A flow that wrote its record before giving the permit back would therefore stay
      // stuck, and the loop would run out after 3 s.
      free_while_writing = permit.try_acquire();
      if (!free_while_writing) std::this_thread::sleep_for(5ms);
    }
    // The probe's permit goes back at once, since the next row needs it.
    if (free_while_writing) permit.release();
    EXPECT_TRUE(free_while_writing);

    auto ready = [&] {
      // Waiting on a future without a shared state is undefined, so the choice must match the flow
      // that was started. The 5 ms also paces the loop below.
      return r.verify ? verified_done.wait_for(5ms) == std::future_status::ready
                      : signed_done.wait_for(5ms) == std::future_status::ready;
    };
    // Draining makes room for the waiting record, after which the flow can end. With 5 ms per
    // turn, 1000 turns give it about 5 s.
    for (int i = 0; i < 1000 && !ready(); ++i) pipe_audit.drain();
    ASSERT_TRUE(ready());
    EXPECT_EQ(pipe_audit.records(), r.want_audit);
    EXPECT_TRUE(dialogs.wait_no_window());
  }
}

}  // namespace
}  // namespace ravlek::bridge::flows_test
