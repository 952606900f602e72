// The worker-error border as one table, and the production handler's
// list-certs and origin refusal with a stand-in worker on the real channel
// and a real audit log in a temporary folder.
#include <gtest/gtest.h>

#include <thread>

#include "fake_handler.hpp"
#include "ravlek/bridge/handler/error_mapping.hpp"
#include "ravlek/bridge/server/messages.hpp"
#include "ravlek/bridge/handler/production_handler.hpp"
#include "ravlek/core/base/audit.hpp"
#include "ravlek/core/base/encoding.hpp"
#include "ravlek/core/worker/worker.hpp"
#include "ravlek/core/x509/cert_info.hpp"
#include "ravlek/test/temp_dir.hpp"
#include "ravlek/test/token_fixture.hpp"

#include <nlohmann/json.hpp>

namespace {

using namespace ravlek::bridge;
using ravlek::core::WorkerError;
using ravlek::core::WorkerErrorKind;
namespace core = ravlek::core;

// The position of a row is the numeric value of its WorkerErrorKind, so a new kind needs its row
// at the matching place, not at the end by habit.
TEST(ErrorMapping, EveryWorkerErrorInOneTable) {
  struct Row {
    WorkerError error;
    HandlerErrorKind kind;
    std::string message;  // "=display" for the worker error's display text
  };
  // A marker, not an expected text: the loop replaces it with worker_error_text() of the row's
  // error. An empty message in a row is literal and means that the mapped error must carry no
  // text.
  const std::string D = "=display";
  const core::Pkcs11Error p11{};
  const std::vector<Row> rows = {
      {WorkerError::module_load_failed("/m.so", p11), HandlerErrorKind::TokenNotFound, ""},
      {WorkerError::unit(WorkerErrorKind::NoTokenPresent), HandlerErrorKind::TokenNotFound, ""},
      {WorkerError::session(p11), HandlerErrorKind::HelperError, D},
      {WorkerError::with_text(WorkerErrorKind::CertNotFound, "abc"), HandlerErrorKind::HelperError, D},
      {WorkerError::with_text(WorkerErrorKind::PrivateKeyNotFound, "k"), HandlerErrorKind::HelperError, D},
      {WorkerError::with_text(WorkerErrorKind::KeyResolutionFailed, "r"), HandlerErrorKind::HelperError, D},
      {WorkerError::with_text(WorkerErrorKind::UnsupportedKeyType, "u"), HandlerErrorKind::UnsupportedKeyType, ""},
      {WorkerError::with_text(WorkerErrorKind::DigestLengthMismatch, "d"), HandlerErrorKind::DigestLengthMismatch, ""},
      {WorkerError::der_parse("bad"), HandlerErrorKind::HelperError, D},
      {WorkerError::unit(WorkerErrorKind::LoginFailed), HandlerErrorKind::PinBlocked, ""},
      {WorkerError::unit(WorkerErrorKind::TokenChanged), HandlerErrorKind::TokenChanged, ""},
      {WorkerError::unit(WorkerErrorKind::TokenInfoUnreadable), HandlerErrorKind::HelperError, D},
      {WorkerError::unit(WorkerErrorKind::WorkerProtocolMismatch), HandlerErrorKind::HelperError, D},
      {WorkerError::unit(WorkerErrorKind::PinRequired), HandlerErrorKind::BadRequest, "PIN_REQUIRED"},
      {WorkerError::unit(WorkerErrorKind::WorkerDead), HandlerErrorKind::HelperError, "pkcs11-worker dead"},
      {WorkerError::unit(WorkerErrorKind::NoUsableMiddleware), HandlerErrorKind::HelperError, D},
      {WorkerError::module_arch(core::ModuleArchError::NoCommonArch), HandlerErrorKind::HelperError,
       "Kurulu kart yazılımı bu bilgisayarın işlemci mimarisiyle uyumlu değil. Elektronik sertifika hizmet "
       "sağlayıcınızın (ESHS) bu bilgisayara uygun paketini kurun."},
      {WorkerError::no_token_present_arch(core::ModuleArchError::NoCommonArch), HandlerErrorKind::TokenNotFound, ""},
      {WorkerError::unit(WorkerErrorKind::PinLocked), HandlerErrorKind::HelperError, D},
      {WorkerError::unit(WorkerErrorKind::PinExpired), HandlerErrorKind::HelperError, D},
      {WorkerError::unit(WorkerErrorKind::FinalTryNotConfirmed), HandlerErrorKind::HelperError, D},
      {WorkerError::unit(WorkerErrorKind::PerSignatureAuthRequired), HandlerErrorKind::HelperError, D},
      {WorkerError::sign_worker(core::SignWorkerFailure::PinIncorrect, 0xa0), HandlerErrorKind::HelperError, D},
      {WorkerError::with_text(WorkerErrorKind::SignWorkerLost, "gone"), HandlerErrorKind::HelperError, D},
  };
  // Together with the kind check in the loop, this proves that each kind has exactly one row. A
  // kind added without a row fails here, and two swapped rows fail at the first of them.
  ASSERT_EQ(rows.size(), core::WORKER_ERROR_VARIANTS);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    ASSERT_EQ(static_cast<std::size_t>(r.error.kind), i);
    const HandlerError h = map_worker_error(r.error);
    EXPECT_EQ(h.kind, r.kind) << core::worker_error_name(r.error.kind);
    EXPECT_EQ(h.message, r.message == D ? core::worker_error_text(r.error) : r.message)
        << core::worker_error_name(r.error.kind);
  }
  // The size counts bytes, not letters. The text has 157 characters, and 11 of them, such as ı, ş
  // and ğ, take two bytes in UTF-8: 157 + 11 = 168.
  EXPECT_EQ(MODULE_ARCH_HELPER_TEXT.size(), 168u);
}

TEST(ErrorMapping, AuditCodes) {
  // Indexed by the numeric value of HandlerErrorKind, so the order must follow the enum and a new
  // kind needs its code at the same position.
  const std::vector<std::string> codes = {"USER_CANCELLED", "PIN_BLOCKED", "TOKEN_NOT_FOUND", "TOKEN_CHANGED",
                                          "HELPER_ERROR", "BAD_REQUEST", "WRONG_PIN", "BUSY",
                                          "UNSUPPORTED_KEY_TYPE", "DIGEST_LENGTH_MISMATCH",
                                          "NO_MATCHING_SIGNER_CERT", "CERT_SWITCH"};
  for (std::size_t i = 0; i < HANDLER_ERROR_VARIANTS; ++i) {
    const auto k = static_cast<HandlerErrorKind>(i);
    EXPECT_EQ(handler_error_audit_code(k), codes[i]);
    // The wire table differs only at TokenChanged.
    if (k != HandlerErrorKind::TokenChanged) {
      EXPECT_EQ(handler_error_audit_code(k), error_code_as_str(k));
    }
  }
  // A bad-request message can become the audit code itself, but only on an exact match: one
  // trailing space falls back to BAD_REQUEST. The same text in a helper error is ignored, so the
  // kind is decisive as well.
  EXPECT_EQ(audit_code_for(HandlerError::bad_request("CERT_NOT_NES")), "CERT_NOT_NES");
  EXPECT_EQ(audit_code_for(HandlerError::bad_request("CERT_NOT_NES ")), "BAD_REQUEST");
  EXPECT_EQ(audit_code_for(HandlerError::helper_error("CERT_NOT_NES")), "HELPER_ERROR");
  EXPECT_EQ(audit_code_for(HandlerError::unit(HandlerErrorKind::TokenChanged)), "TOKEN_CHANGED");
}

// A stand-in pkcs11-worker: answers every ListCerts with the next reply.
class StandInWorker {
 public:
  // The receiver and the replies move into the thread, which then owns them alone; the object
  // keeps only the sending handle. The lambda is mutable because it receives from rx and moves
  // replies out.
  explicit StandInWorker(std::vector<core::CertListReply> replies) {
    auto ch = core::WorkerChannel::make();
    handle_.emplace(std::move(ch.handle));
    thread_ = std::thread([rx = std::move(ch.receiver), replies = std::move(replies)]() mutable {
      // Counts the replies already used. With four replies, the fifth ListCerts finds next == 4
      // and gets WorkerDead, so a test can ask once too often on purpose.
      std::size_t next = 0;
      // The loop ends when recv() yields nothing more, which is how the thread learns that it
      // should stop. A request of another type is dropped without an answer.
      while (auto req = rx.recv()) {
        if (auto* list = std::get_if<core::WorkerRequest::ListCerts>(&req->body)) {
          list->reply.send(next < replies.size() ? std::move(replies[next++])
                                                 : core::CertListReply(ravlek::fail(WorkerError::unit(WorkerErrorKind::WorkerDead))));
        }
      }
    });
  }
  // The handle must go before the join, because the thread leaves its loop only after the channel
  // closes. Copies given out by handle() count too, so a handler that holds one is declared after
  // the worker and is destroyed before it.
  ~StandInWorker() {
    handle_.reset();
    thread_.join();
  }
  core::Pkcs11WorkerHandle handle() const { return *handle_; }
  void drop_handle() { handle_.reset(); }

 private:
  // Optional so that the destructor can give the handle up before it joins the thread.
  std::optional<core::Pkcs11WorkerHandle> handle_;
  std::thread thread_;
};

// Reads the log as one JSON object per line; a line that does not parse throws and fails the test.
// The ordered type keeps the keys as they were written, which keys_of() relies on.
std::vector<nlohmann::ordered_json> audit_lines(const std::filesystem::path& file) {
  std::vector<nlohmann::ordered_json> out;
  std::istringstream in(ravlek::test::read_file(file));
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::ordered_json::parse(line));
  return out;
}

// Returns the keys in file order, so comparing the result checks the order of the fields and also
// that no extra field was written.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

// The numbers and the token identity are the same for each certificate, so the results differ only
// by what the fixture certificate supplies.
core::CertInfo info_of(const ravlek::test::TokenCopy& t, const ravlek::test::FixtureCert& c) {
  auto info = core::cert_info_from_der(t.cert_der(c), c.ckaid(), 7, 9, core::TokenIdentity{"L", "S", "M", "Mo", "R"});
  EXPECT_TRUE(info);
  return *info;
}

TEST(ProductionHandlerListCerts, QualifiedOnlyInWorkerOrderWithAuditRecords) {
  ravlek::test::TokenCopy tokens;
  const auto rsa = info_of(tokens, ravlek::test::CERT_A_RSA);
  const auto plain = info_of(tokens, ravlek::test::CERT_A_EC);
  const auto ec = info_of(tokens, ravlek::test::CERT_B_EC);
  ravlek::test::TempDir dir;
  auto audit = core::AuditLog::open(dir.path());
  ASSERT_TRUE(audit);
  auto log = std::make_shared<const core::AuditLog>(std::move(*audit));

  // One reply for each of the first four list_certs() calls, in this order. The first puts ec
  // before rsa with the unqualified one between them, so the expected result ec, rsa shows that
  // filtering keeps the worker's order.
  StandInWorker worker({
      core::CertListReply(std::vector<core::CertInfo>{ec, plain, rsa}),
      core::CertListReply(std::vector<core::CertInfo>{plain}),
      core::CertListReply(ravlek::fail(WorkerError::unit(WorkerErrorKind::TokenChanged))),
      core::CertListReply(ravlek::fail(WorkerError::unit(WorkerErrorKind::PinRequired))),
  });
  ProductionHandler handler(worker.handle(), log);

  auto first = ravlek::test::run_awaitable(handler.list_certs());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].thumbprint, ec.thumbprint);
  EXPECT_EQ((*first)[1].thumbprint, rsa.thumbprint);
  // The entry carries the certificate as base64 text while CertInfo holds raw bytes, so it is
  // decoded before the comparison.
  const CertEntry& e = (*first)[1];
  EXPECT_EQ(e.subject, rsa.subject);
  EXPECT_EQ(e.issuer, rsa.issuer);
  EXPECT_EQ(e.valid_from, rsa.valid_from);
  EXPECT_EQ(e.valid_to, rsa.valid_to);
  auto der = core::base64_decode(e.der);
  ASSERT_TRUE(der);
  EXPECT_EQ(*der, rsa.der);

  // A token with only unqualified certificates is a success with an empty list, not an error, and
  // is logged as a success too.
  auto unqualified_only = ravlek::test::run_awaitable(handler.list_certs());
  ASSERT_TRUE(unqualified_only);
  EXPECT_TRUE(unqualified_only->empty());
  auto changed = ravlek::test::run_awaitable(handler.list_certs());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, HandlerErrorKind::TokenChanged);
  auto pin = ravlek::test::run_awaitable(handler.list_certs());
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error().kind, HandlerErrorKind::BadRequest);
  auto dead = ravlek::test::run_awaitable(handler.list_certs());  // the stand-in answers WorkerDead
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().kind, HandlerErrorKind::HelperError);

  // Gives nothing back to check here; its effect is the sixth audit line, examined at the end.
  handler.deny_origin_action("https://ravlek.example", "sign");
  // A fixed string that has to change together with the handler's version. The call writes no
  // audit record, so the line count below stays at six.
  EXPECT_EQ(handler.version(), "0.3.13");

  const auto lines = audit_lines(log->path());
  // Five list_certs() calls and one denial. ASSERT stops the test here if a line is missing,
  // before lines[5] is read.
  ASSERT_EQ(lines.size(), 6u);
  // One pair per list_certs() call, in call order: whether it succeeded and, if not, the audit
  // code. The last pair comes from the call that ran past the prepared replies.
  const std::vector<std::pair<bool, std::string>> expected = {
      {true, ""}, {true, ""}, {false, "TOKEN_CHANGED"}, {false, "BAD_REQUEST"}, {false, "HELPER_ERROR"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(lines[i]["action"], "list_certs");
    EXPECT_EQ(lines[i]["success"], expected[i].first) << i;
    if (expected[i].first) {
      // A successful record has no error key at all, rather than an empty or null one.
      EXPECT_EQ(keys_of(lines[i]), (std::vector<std::string>{"ts", "action", "success"}));
    } else {
      EXPECT_EQ(lines[i]["error"], expected[i].second) << i;
      EXPECT_EQ(keys_of(lines[i]), (std::vector<std::string>{"ts", "action", "success", "error"}));
    }
  }
  EXPECT_EQ(keys_of(lines[5]), (std::vector<std::string>{"ts", "action", "success", "error", "role_name"}));
  EXPECT_EQ(lines[5]["action"], "origin_action_denied");
  EXPECT_EQ(lines[5]["success"], false);
  EXPECT_EQ(lines[5]["error"], "ACTION_NOT_ALLOWED_FOR_ORIGIN");
  // The action comes first and the origin second, joined by one space, though deny_origin_action()
  // takes them the other way round.
  EXPECT_EQ(lines[5]["role_name"], "sign https://ravlek.example");
}

TEST(ProductionHandlerListCerts, LostWorkerAndNoAuditLog) {
  ravlek::test::TempDir dir;
  auto audit = core::AuditLog::open(dir / "a");
  ASSERT_TRUE(audit);
  auto log = std::make_shared<const core::AuditLog>(std::move(*audit));
  // The worker channel's receiving end is gone: every request is WorkerDead.
  auto ch = core::WorkerChannel::make();
  { auto drop = std::move(ch.receiver); }
  ProductionHandler handler(ch.handle, log);
  auto r = ravlek::test::run_awaitable(handler.list_certs());
  ASSERT_FALSE(r);
  // Compares the whole error, text included, and so agrees with the WorkerDead row of the mapping
  // table.
  EXPECT_EQ(r.error(), HandlerError::helper_error("pkcs11-worker dead"));
  // A lost worker still leaves one record, and that record holds the general code, not the message
  // the caller receives.
  auto lines = audit_lines(log->path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], "HELPER_ERROR");

  // Without a usable audit log the result is unchanged (one WARN per record).
  ravlek::test::TokenCopy tokens;
  StandInWorker worker({core::CertListReply(std::vector<core::CertInfo>{info_of(tokens, ravlek::test::CERT_A_RSA)})});
  // The null log must not affect the caller: the listing still succeeds with its one certificate.
  ProductionHandler no_log(worker.handle(), nullptr);
  auto listed = ravlek::test::run_awaitable(no_log.list_certs());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  // There is no result or log to check; the call only has to return normally without a log.
  no_log.deny_origin_action("x", "sign");
}

TEST(ProductionHandlerFlows, NotYetBuiltFlowsAnswerHelperError) {
  // Nobody reads from this channel, so the three flows must give their error without waiting for a
  // worker's reply; otherwise run_awaitable() would not come back.
  auto ch = core::WorkerChannel::make();
  ProductionHandler handler(ch.handle, nullptr);
  auto v = ravlek::test::run_awaitable(handler.verify_pin("t"));
  auto p = ravlek::test::run_awaitable(handler.pick_cert({}, std::nullopt));
  auto s = ravlek::test::run_awaitable(handler.sign(Digest{}, "t", std::nullopt, {}));
  // All three are checked for failure first, because error() may be read only when there is no
  // value. After that only the kind is compared, which leaves the wording of the message free.
  ASSERT_FALSE(v);
  ASSERT_FALSE(p);
  ASSERT_FALSE(s);
  EXPECT_EQ(v.error().kind, HandlerErrorKind::HelperError);
  EXPECT_EQ(p.error().kind, HandlerErrorKind::HelperError);
  EXPECT_EQ(s.error().kind, HandlerErrorKind::HelperError);
}

}  // namespace
