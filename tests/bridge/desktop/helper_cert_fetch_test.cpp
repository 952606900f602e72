// The real ravlek-qes-helper in the namespace harness: set-up's certificate
// download resolves the API host through the namespace's hosts file, trusts
// the scripted server through the bind-mounted CA bundle, and logs how the
// answer went. Nothing of the helper is configured for the test: the same
// binary, settings and environment as a user's.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_test_support.hpp"
#include "ravlek/test/netns.hpp"
#include "ravlek/test/processes.hpp"
#include "ravlek/test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class HelperCertFetch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ca.ok()) << ca.error(); }

  // An Xvfb in the namespace the helper runs in. A client outside the X
  // server's network namespace has only the shared socket file under
  // /tmp/.X11-unix to go by, and an X server that another test starts in a
  // namespace of its own replaces the socket files of the display numbers it
  // tries: the helper would then find no display. Inside one namespace the
  // client reaches its server by the namespace's own abstract socket.
  std::string start_xvfb(const ravlek::test::Netns& ns) {
    const fs::path out = profile.root() / ("xvfb-" + std::to_string(runs + 1) + ".log");
    xvfb_pids.push_back(
        ns.spawn({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                 std::nullopt, out));
    for (int i = 0; i < 100; ++i) {
      // Only whole lines count: the number is written with its line end,
      // and a last line without one may still be growing.
      const std::string text = ravlek::test::read_file(out);
      for (std::size_t b = 0, e; (e = text.find('\n', b)) != std::string::npos; b = e + 1) {
        const std::string l = text.substr(b, e - b);
        if (!l.empty() && l.find_first_not_of("0123456789") == std::string::npos) return ":" + l;
      }
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }

  void TearDown() override {
    for (pid_t p : xvfb_pids) ravlek::test::stop_group(p);
  }

  // Starts the helper in `ns`, waits until it serves (set-up is over) and
  // stops it; its log.
  std::string run_helper(const ravlek::test::Netns& ns) {
    const std::string display = start_xvfb(ns);
    EXPECT_FALSE(display.empty()) << "Xvfb did not start in the namespace";
    const fs::path log = profile.root() / ("helper-" + std::to_string(++runs) + ".log");
    const std::string h = profile.home().string();
    const pid_t helper = ns.spawn(
        {std::string(RAVLEK_BIN_DIR) + "/ravlek-qes-helper"},
        std::vector<std::string>{"HOME=" + h, "XDG_CONFIG_HOME=" + profile.xdg_config().string(),
                                 "XDG_STATE_HOME=" + profile.state_dir().string(), "XDG_RUNTIME_DIR=" + h,
                                 "XDG_CACHE_HOME=" + h + "/cache", "XDG_DATA_HOME=" + h + "/data",
                                 "DISPLAY=" + display, "NO_COLOR=1", "NO_AT_BRIDGE=1", "PATH=/usr/bin:/bin"},
        log);
    EXPECT_GT(helper, 0);
    bool listening = false;
    for (int i = 0; i < 300 && !listening; ++i) {
      std::this_thread::sleep_for(100ms);
      listening = ravlek::test::read_file(log).find("listening on wss://127.0.0.1:8765") != std::string::npos;
    }
    ravlek::test::stop_group(helper);
    EXPECT_TRUE(listening) << ravlek::test::read_file(log);
    return ravlek::test::read_file(log);
  }

  std::vector<pid_t> xvfb_pids;
  ravlek::test::Profile profile;
  ravlek::test::TempDir dir;
  ravlek::test::TestCa ca{dir / "ca"};
  int runs = 0;
};

TEST_F(HelperCertFetch, SetUpAsksTheServiceThroughTheHarness) {
  ravlek::test::Netns ns(ravlek::test::service_netns(dir / "ns", ca));
  ASSERT_TRUE(ns.ok()) << ns.error();
  ravlek::test::ScriptedServer server(ns, ca, dir / "srv");
  ASSERT_TRUE(server.ok()) << server.output();
  fs::create_directories(profile.config_dir());

  struct Row {
    const char* name;
    json answer;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"503", {{"status", 503}}, "INFO ravlek_qes_bridge::cert_fetch: helper-cert: server 503 — mirror not yet populated"},
      {"404", {{"status", 404}}, "WARN ravlek_qes_bridge::cert_fetch: helper-cert fetch HTTP 404"},
      {"200 (not applied yet)",
       {{"status", 200}, {"body", R"({"cert":"-----BEGIN CERTIFICATE-----","key":"-----BEGIN"})"}},
       "helper-cert: HTTP 200 answer not applied"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    server.set_script({{"paths", {{"/indir/helper-cert", r.answer}}}});
    // Set-up deletes cert.etag whenever it makes a pair of its own, so each
    // start gets the tag again.
    ravlek::test::write_file(profile.file("cert.etag"), " \"v1\"\r\n");
    const std::size_t before = server.requests().size();
    const std::string log = run_helper(ns);
    EXPECT_NE(log.find(r.line), std::string::npos) << log;
    // The download comes before the pair is prepared, and the pair on disk
    // is still the one set-up makes itself.
    EXPECT_LT(log.find("SETUP: cert_fetch (best-effort)"), log.find(r.line));
    EXPECT_LT(log.find(r.line), log.find("SETUP: ensure_cert"));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const json& q = requests.back();
    EXPECT_EQ(q.at("method"), "GET");
    EXPECT_EQ(q.at("path"), "/indir/helper-cert");
    EXPECT_EQ(q.at("tls").at("sni"), "api.ravlek.example") << "a completed handshake with the API host";
    EXPECT_FALSE(q.at("tls").at("version").get<std::string>().empty());
    EXPECT_EQ(ravlek::test::logged_header(q, "If-None-Match"), "\"v1\"") << "the tag without blanks and line end";
  }
  // The answers are not applied yet: the pair is the one set-up made itself.
  EXPECT_NE(ravlek::test::read_file(profile.file("cert.pem")).find("BEGIN CERTIFICATE-----\r\n"), std::string::npos);
}

TEST_F(HelperCertFetch, TransportFailuresAreLoggedAndSetUpGoesOn) {
  struct Row {
    const char* name;
    bool trust_test_ca;
    bool server_up;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"the test CA not in the bundle", false, true,
       "WARN ravlek_qes_bridge::cert_fetch: helper-cert fetch transport error: SSL certificate problem"},
      {"nothing listens", true, false, "WARN ravlek_qes_bridge::cert_fetch: helper-cert fetch transport error: "},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto o = ravlek::test::service_netns(dir / ("ns" + std::to_string(++n)), ca);
    if (!r.trust_test_ca) o.ca_bundle.reset();
    ravlek::test::Netns ns(o);
    ASSERT_TRUE(ns.ok()) << ns.error();
    std::optional<ravlek::test::ScriptedServer> server;
    if (r.server_up) {
      server.emplace(ns, ca, dir / ("srv" + std::to_string(n)));
      ASSERT_TRUE(server->ok()) << server->output();
      server->set_script({{"default", {{"status", 200}}}});
    }
    const std::string log = run_helper(ns);
    EXPECT_NE(log.find(r.line), std::string::npos) << log;
    EXPECT_NE(log.find("TLS cert ready at"), std::string::npos) << log;
    if (server) {
      EXPECT_TRUE(server->requests().empty()) << "no request without a trusted handshake";
      bool failed_handshake = false;
      for (const auto& l : server->log()) failed_handshake |= l.value("event", "") == "handshake-failed";
      EXPECT_TRUE(failed_handshake);
    }
  }
}

}  // namespace
