// End to end on loopback: the production WsServer with the production
// handler and the real pkcs11-worker over private SoftHSM2 copies of the
// fixture tokens, and a real wss client.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "ravlek/bridge/server/messages.hpp"
#include "ravlek/bridge/handler/production_handler.hpp"
#include "ravlek/bridge/server/tls_cert.hpp"
#include "ravlek/bridge/server/ws_server.hpp"
#include "ravlek/core/base/app_dirs.hpp"
#include "ravlek/core/base/audit.hpp"
#include "ravlek/core/base/encoding.hpp"
#include "ravlek/core/middleware/candidates.hpp"
#include "ravlek/core/worker/worker.hpp"
#include "ravlek/test/temp_dir.hpp"
#include "ravlek/test/token_fixture.hpp"
#include "ws_test_client.hpp"

namespace {

using namespace ravlek::bridge;
namespace core = ravlek::core;
namespace test = ravlek::test;

// Two lowercase digits per byte, high half first: 0x3A gives "3a". The case matters, because the
// result is compared as text with the thumbprints in the replies.
std::string sha256_hex(const std::vector<std::uint8_t>& d) {
  unsigned char h[SHA256_DIGEST_LENGTH];
  SHA256(d.data(), d.size(), h);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : h) {
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 15]);
  }
  return s;
}

// One server, worker and audit log serve the whole suite, so records from one test are still in
// the log when the next one runs.
class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tokens_ = new test::TokenCopy();
    home_ = new test::TempDir();
    // The program's folders from HOME and XDG_CONFIG_HOME; SoftHSM2 approved
    // in config.json the way the user's manual choice would be.
    ::setenv("HOME", home_->path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_->path() / "config").c_str(), 1);
    // The environment has to be complete before the config paths are looked up and the worker is
    // spawned further down.
    tokens_->apply_env();
    core::Config cfg;
    cfg.pkcs11_module_path = test::SOFTHSM_MODULE;
    cfg.pkcs11_module_sha256 = core::sha256_file_hex(test::SOFTHSM_MODULE).value();
    ASSERT_TRUE(core::save_config(*core::config_path(), cfg));
    const auto dir = *core::config_dir();
    std::filesystem::create_directories(dir);
    auto audit = core::AuditLog::open(dir);
    ASSERT_TRUE(audit);
    // The handler and the tests share this one log; the list test reads its file through audit_.
    audit_ = new std::shared_ptr<const core::AuditLog>(std::make_shared<const core::AuditLog>(std::move(*audit)));
    auto tls = ensure_cert(dir);
    ASSERT_TRUE(tls);
    auto handler = std::make_shared<ProductionHandler>(core::Pkcs11WorkerHandle::spawn(), *audit_);
    // Port 0 lets the system pick a free port. The real number is known only from start() and is
    // kept in port_.
    auto server = WsServer::create(0, *tls, handler);
    ASSERT_TRUE(server);
    runtime_ = new WsServerRuntime(2);
    auto port = runtime_->start(std::move(*server));
    ASSERT_TRUE(port);
    port_ = *port;
  }
  static void TearDownTestSuite() {
    // The runtime goes first, since its server's handler still uses the log, the folders and the
    // tokens. If set-up stopped early, the remaining pointers are null and delete does nothing.
    delete runtime_;
    delete audit_;
    delete home_;
    delete tokens_;
  }

  // Opens a new connection for each request. It uses EXPECT because gtest's ASSERT macros return
  // without a value and so do not fit here; a failed read yields a null JSON value.
  static nlohmann::ordered_json request(const std::string& origin, const std::string& text) {
    test::WsClient c;
    test::WsClientOptions o;
    o.origin = origin;
    o.timeout = std::chrono::seconds(30);
    auto h = c.connect(port_, o);
    EXPECT_TRUE(h.upgraded) << h.error;
    EXPECT_TRUE(c.send_text(text));
    auto r = c.read();
    EXPECT_TRUE(r) << (r ? "" : r.error());
    c.close();
    return r ? nlohmann::ordered_json::parse(*r) : nlohmann::ordered_json();
  }

  static inline test::TokenCopy* tokens_ = nullptr;
  static inline test::TempDir* home_ = nullptr;
  static inline std::shared_ptr<const core::AuditLog>* audit_ = nullptr;
  static inline WsServerRuntime* runtime_ = nullptr;
  static inline std::uint16_t port_ = 0;
};

TEST_F(EndToEnd, PingAndRefusedOrigin) {
  test::WsClient c;
  ASSERT_TRUE(c.connect(port_).upgraded);
  ASSERT_TRUE(c.send_text(R"({"action":"ping","id":"e2e"})"));
  // The whole text is compared, so key order, spacing and the version number are all fixed here. A
  // failed read becomes "" and shows up as a mismatch.
  EXPECT_EQ(c.read().value_or(""), R"({"id":"e2e","ok":true,"version":"0.3.13"})");
  test::WsClient refused;
  test::WsClientOptions o;
  o.origin = "https://evil.example";
  // The origin is judged during the HTTP upgrade, so the client gets a plain 403 response and no
  // WebSocket is opened.
  auto h = refused.connect(port_, o);
  EXPECT_FALSE(h.upgraded);
  EXPECT_EQ(h.status, 403);
  EXPECT_EQ(h.body, "Origin not allowed");
}

TEST_F(EndToEnd, ListCertsGivesTheQualifiedCertificatesOfEveryToken) {
  const auto reply = request("https://app.ravlek.example", R"({"action":"list-certs","id":"L1"})");
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["id"], "L1");
  // Keyed by thumbprint, so the order of the reply does not matter. Comparing whole maps catches a
  // missing certificate as well as an unqualified one that should have been left out.
  std::map<std::string, std::vector<std::uint8_t>> want;
  for (const auto& c : test::FIXTURE_CERTS) {
    if (c.qualified) want[sha256_hex(tokens_->cert_der(c))] = tokens_->cert_der(c);
  }
  std::map<std::string, std::vector<std::uint8_t>> got;
  for (const auto& c : reply["certs"]) {
    auto der = core::base64_decode(c["der"].get<std::string>());
    ASSERT_TRUE(der);
    // The thumbprint is recomputed from the DER that was sent, which ties the two fields of an
    // entry together.
    EXPECT_EQ(c["thumbprint"], sha256_hex(*der));
    got[c["thumbprint"].get<std::string>()] = *der;
    EXPECT_NE(c["subject"].get<std::string>().find("CN="), std::string::npos);
  }
  EXPECT_EQ(got, want);

  // The apex site gets the same list shortened.
  const auto apex = request("https://ravlek.example", R"({"action":"list-certs","id":"L2"})");
  ASSERT_EQ(apex["certs"].size(), want.size());
  for (const auto& c : apex["certs"]) {
    // With no DER to compare, entries are matched by thumbprint alone, and the size check above
    // catches a shortened list.
    EXPECT_EQ(c["der"], "");
    EXPECT_TRUE(want.count(c["thumbprint"].get<std::string>()));
    const std::string subject = c["subject"];
    EXPECT_TRUE(subject.starts_with("CN=")) << subject;
    EXPECT_EQ(subject.find("serialNumber"), std::string::npos) << subject;
  }

  std::istringstream lines(test::read_file((*audit_)->path()));
  int list_records = 0;
  for (std::string line; std::getline(lines, line);) {
    // The log holds one JSON object per line; a line that does not parse throws and fails the
    // test.
    auto j = nlohmann::json::parse(line);
    if (j["action"] == "list_certs") {
      ++list_records;
      EXPECT_EQ(j["success"], true);
    }
  }
  // This test sends two list requests. The bound is a minimum because the log is shared by the
  // suite.
  EXPECT_GE(list_records, 2);
}

}  // namespace
