// The whole main road, as a user meets it: the real ravlek-qes-helper under
// an Xvfb of this test's own, with a profile of its own and a SoftHSM2 token
// approved in config.json; a wss client of an allowed origin asks for a
// signature, the PIN is typed into the "PIN Gerekli" window with xdotool,
// and the signature is checked with OpenSSL. Screenshots of the PIN window
// are kept under <build>/test-artefacts/desktop/.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop_test_support.hpp"
#include "ravlek/test/display_test.hpp"
#include "ravlek/test/processes.hpp"
#include "ravlek/test/temp_dir.hpp"
#include "ravlek/test/token_fixture.hpp"
#include "ws_test_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ravlek;
using nlohmann::json;

// A PIN no other text of the run contains (the fixture's "123456" is a
// prefix of a fixture certificate's serial number).
constexpr const char* kPin = "86420975";
constexpr const char* kWrongPin = "31975308";

using test::spawn_group;
using test::stop_group;
using test::Xvfb;

// Output of a short command (argv only, no shell), bounded by timeout(1).
std::string run(std::vector<std::string> args, const std::string& display, const std::string& extra_env = {}) {
  test::TempDir out_dir;
  const fs::path out = out_dir / "out";
  std::vector<std::string> env = {"DISPLAY=" + display, "PATH=/usr/bin:/bin"};
  if (!extra_env.empty()) env.push_back(extra_env);
  args.insert(args.begin(), {"/usr/bin/timeout", "30"});
  const pid_t pid = spawn_group(args, env, out);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  std::string text = test::read_file(out);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    profile.approve_softhsm();
    // Our own user PIN on the copy of token A.
    const std::string changed =
        run({"/usr/bin/pkcs11-tool", "--module", test::SOFTHSM_MODULE, "--token-label", test::TOKEN_A_LABEL,
             "--login", "--pin", test::FIXTURE_USER_PIN, "--change-pin", "--new-pin", kPin},
            xvfb.display(), tokens.conf_env());
    ASSERT_NE(changed.find("PIN successfully changed"), std::string::npos) << changed;

    log_path = profile.root() / "helper.log";
    const std::string h = profile.home().string();
    helper = spawn_group({std::string(RAVLEK_BIN_DIR) + "/ravlek-qes-helper"},
                   std::vector<std::string>{"HOME=" + h, "XDG_CONFIG_HOME=" + profile.xdg_config().string(),
                    "XDG_STATE_HOME=" + profile.state_dir().string(), "XDG_RUNTIME_DIR=" + h,
                    "XDG_CACHE_HOME=" + h + "/cache", "XDG_DATA_HOME=" + h + "/data", "DISPLAY=" + xvfb.display(),
                    tokens.conf_env(), "NO_COLOR=1", "NO_AT_BRIDGE=1", "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                    "PATH=/usr/bin:/bin"},
                   log_path);
    ASSERT_GT(helper, 0);
    bool listening = false;
    for (int i = 0; i < 300 && !listening; ++i) {
      std::this_thread::sleep_for(100ms);
      listening = test::read_file(log_path).find("listening on wss://127.0.0.1:8765") != std::string::npos;
    }
    ASSERT_TRUE(listening) << test::read_file(log_path);
    test::WsClientOptions o;
    o.origin = "https://app.ravlek.example";
    o.timeout = 90s;
    ASSERT_TRUE(client.connect(8765, o).upgraded);
  }
  void TearDown() override {
    client.close();
    stop_group(helper);
  }

  json read_reply() {
    auto reply = client.read();
    if (!reply) return json{{"transport", reply.error()}};
    return json::parse(*reply);
  }

  std::string thumbprint_of(const test::FixtureCert& c) {
    if (!client.send_text(R"({"action":"list-certs","id":"l"})")) return {};
    const json list = read_reply();
    const std::string der = test::base64(tokens.cert_der(c));
    if (list.contains("certs"))
      for (const auto& e : list.at("certs"))
        if (e.at("der") == der) return e.at("thumbprint");
    ADD_FAILURE() << list.dump();
    return {};
  }

  // Waits for the PIN window and lets its page settle; the X window id.
  std::string pin_window() {
    std::string id = run({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "^PIN Gerekli$"},
                         xvfb.display());
    if (auto nl = id.find('\n'); nl != std::string::npos) id.resize(nl);
    std::this_thread::sleep_for(1500ms);  // the page's script focuses the PIN field on load
    if (!id.empty()) {
      run({"/usr/bin/xdotool", "mousemove", "--window", id, "30", "30"}, xvfb.display());
      run({"/usr/bin/xdotool", "windowfocus", "--sync", id}, xvfb.display());
    }
    return id;
  }
  void screenshot(const std::string& name) { test::keep_screenshot(xvfb.display(), "desktop", name); }
  void type(const std::string& text) { run({"/usr/bin/xdotool", "type", "--delay", "60", text}, xvfb.display()); }
  void key(const std::string& k) { run({"/usr/bin/xdotool", "key", k}, xvfb.display()); }

  // Sends sign and returns once the window is up (the reply is read later).
  std::string start_sign(const std::string& id, const std::string& thumbprint,
                         const std::vector<std::uint8_t>& digest) {
    EXPECT_TRUE(client.send_text(
        json{{"action", "sign"}, {"id", id}, {"data", test::base64(digest)}, {"cert_thumbprint", thumbprint}}.dump()));
    return pin_window();
  }

  Xvfb xvfb;
  test::Profile profile;
  test::TokenCopy tokens;
  fs::path log_path;
  pid_t helper = -1;
  test::WsClient client;
};

TEST_F(EndToEnd, SignWithThePinTypedIntoTheWindow) {
  const std::string thumbprint = thumbprint_of(test::CERT_A_RSA);
  ASSERT_FALSE(thumbprint.empty());
  std::vector<std::uint8_t> digest(32);
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(0xA0 ^ i);

  // 1. The right PIN: a signature that verifies.
  ASSERT_FALSE(start_sign("s1", thumbprint, digest).empty()) << test::read_file(log_path);
  screenshot("pin-window-no-warning");
  type(kPin);
  key("Return");
  json r = read_reply();
  ASSERT_EQ(r.value("ok", false), true) << r.dump() << "\n" << test::read_file(log_path);
  EXPECT_EQ(r.at("id"), "s1");
  EXPECT_TRUE(test::signature_verifies(tokens.cert_der(test::CERT_A_RSA), digest, test::unbase64(r.at("signature"))));

  // 2. A wrong PIN: WRONG_PIN with the token's warning.
  ASSERT_FALSE(start_sign("s2", thumbprint, digest).empty()) << test::read_file(log_path);
  type(kWrongPin);
  key("Return");
  r = read_reply();
  EXPECT_EQ(r.value("ok", true), false) << r.dump();
  EXPECT_EQ(r.value("error", ""), "WRONG_PIN") << r.dump();
  ASSERT_TRUE(r.contains("pin_feedback")) << r.dump();
  EXPECT_EQ(r.at("pin_feedback").at("count_low"), true) << r.dump();

  // 3. The next window shows the warning; Escape cancels.
  ASSERT_FALSE(start_sign("s3", thumbprint, digest).empty()) << test::read_file(log_path);
  screenshot("pin-window-count-low");
  key("Escape");
  r = read_reply();
  EXPECT_EQ(r.value("error", ""), "USER_CANCELLED") << r.dump();

  // No PIN in the log or the audit log.
  const std::string log_text = test::read_file(log_path);
  const std::string audit = test::read_file(profile.file("audit.log"));
  for (const char* pin : {kPin, kWrongPin}) {
    EXPECT_EQ(log_text.find(pin), std::string::npos) << pin;
    EXPECT_EQ(audit.find(pin), std::string::npos) << pin;
  }
  EXPECT_NE(audit.find("\"action\":\"sign\""), std::string::npos) << audit;
  // A refused PIN is audited as a sign record with its code (login_failed has no writer).
  EXPECT_NE(audit.find("\"action\":\"sign\",\"cert_thumbprint\":\"" + thumbprint + "\",\"success\":false,\"error\":\"WRONG_PIN\""),
            std::string::npos)
      << audit;
}

}  // namespace
