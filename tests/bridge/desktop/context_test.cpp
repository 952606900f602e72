// The compiled-in application context: identity, policy, update settings,
// grants, icon; built on its own thread.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "ravlek/bridge/desktop/app.hpp"
#include "ravlek/bridge/desktop/context.hpp"
#include "ravlek/test/fake_shell.hpp"

#include <thread>
#include "ravlek/test/temp_dir.hpp"

namespace desktop = ravlek::bridge::desktop;
namespace ui = ravlek::bridge::ui;

namespace {

TEST(Context, IdentityAndPolicy) {
  auto c = desktop::build_app_context(ui::AssetCatalog::embedded());
  EXPECT_EQ(c.config.product_name, "Ravlek Rire Varir");
  EXPECT_EQ(c.config.version, "0.3.13");
  EXPECT_EQ(c.package.version, (desktop::SemVer{0, 3, 13, "", ""}));
  EXPECT_EQ(c.package.name, "Ravlek Rire Varir");
  EXPECT_EQ(c.package.crate_name, "ravlek-qes-bridge");
  EXPECT_EQ(c.config.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'");
  EXPECT_EQ(c.config.content_security_policy.size(), 71u);
  EXPECT_TRUE(c.config.windows.empty());
  EXPECT_FALSE(c.config.identifier.empty());
}

TEST(Context, UpdateSettingsKeepTheTemplateAndTheKeyFile) {
  auto c = desktop::build_app_context(ui::AssetCatalog::embedded());
  const auto& u = c.config.plugins.at("updater");
  ASSERT_EQ(u.at("endpoints").size(), 1u);
  std::string endpoint = u.at("endpoints")[0];
  // The placeholders are expected verbatim: building the context must not fill in target,
  // architecture or version.
  EXPECT_NE(endpoint.find("/indir/updates/{{target}}/{{arch}}/{{current_version}}"), std::string::npos);
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_EQ(u.at("windows").at("installMode"), "passive");
  // The key is the whole public key file in base64, 152 characters.
  std::string key = u.at("pubkey");
  EXPECT_EQ(key.size(), 152u);
  std::string file = ravlek::test::read_file(RAVLEK_SOURCE_DIR "/tests/fixtures/update-test-key.pub");
  // 152 base64 characters decode to 152 / 4 * 3 = 114 bytes, so 200 leaves room to spare.
  std::string decoded(200, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(key.data()), int(key.size()));
  // EVP_DecodeBlock returns 114 whatever the padding, because it counts each padding character as
  // a zero byte. The loop below drops those zeros but stops at the file's length, so a real
  // difference in size or content still fails the comparison.
  decoded.resize(std::size_t(n));
  while (decoded.size() > file.size() && decoded.back() == '\0') decoded.pop_back();
  EXPECT_EQ(decoded, file);
}

TEST(Context, GrantsOfferEventsToTheSystemCheckWindowOnly) {
  auto c = desktop::build_app_context(ui::AssetCatalog::embedded());
  for (const char* op : {"event:listen", "event:unlisten"}) {
    EXPECT_TRUE(c.grants.allows(op, "sistem-kontrol"));
    // The list includes "main" and an empty label, so a missing or default window name must not
    // gain the grant either.
    for (const char* label : {"pin-dialog", "cert-picker", "about", "whatsnew", "cert-test", "main", ""})
      EXPECT_FALSE(c.grants.allows(op, label)) << op << " " << label;
  }
  EXPECT_FALSE(c.grants.allows("window:close", "sistem-kontrol"));
  EXPECT_FALSE(c.grants.app_permissions);
  // Goes through every operation granted, not just the two event ones, so a later grant that lists
  // "main" fails here too.
  for (const auto& [op, labels] : c.grants.allowed)
    for (const auto& l : labels) EXPECT_NE(l, "main");
}

TEST(Context, DefaultIconIsALightDiscOnTransparency) {
  auto c = desktop::build_app_context(ui::AssetCatalog::embedded());
  ASSERT_EQ(c.icon_width, 32);
  ASSERT_EQ(c.icon_height, 32);
  ASSERT_EQ(c.default_window_icon.size(), 4096u);
  // Pixels are stored row by row, four bytes each, with alpha last: (16, 16) starts at (16 * 32 +
  // 16) * 4 = 2112, and the last pixel ends at byte 4095. The size checks above must stay ahead of
  // this, since the lambda does no bounds check.
  auto px = [&](int x, int y) { return &c.default_window_icon[std::size_t(y * 32 + x) * 4]; };
  EXPECT_EQ(px(0, 0)[3], 0);
  EXPECT_EQ(px(31, 31)[3], 0);
  EXPECT_EQ(px(16, 16)[3], 255);
  EXPECT_GT(px(16, 16)[0], 230);
}

TEST(Context, BuildsOnItsOwnThread) {
  auto c = desktop::run_context_creation(ui::AssetCatalog::embedded());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->config.version, "0.3.13");
}

TEST(App, ClosingTheLastWindowLeavesItRunningAndAnExitCodeEndsIt) {
  auto owned = std::make_unique<ui::FakeShell>();
  // Taken before the move below: the application object then owns the shell, and this pointer is
  // good only as long as app lives.
  ui::FakeShell* shell = owned.get();
  desktop::App app(desktop::build_app_context(ui::AssetCatalog::embedded()), std::move(owned),
                   ui::default_command_bodies());
  int code = -1;
  // run() blocks until the shell exits, so it gets a thread of its own while the test plays the
  // user. The thread writes code, which may be read only after join().
  std::thread loop([&] { code = app.run(); });
  ui::WindowOptions about;
  about.label = "about";
  about.page = "about.html";
  ASSERT_TRUE(shell->open_window(about));
  shell->user_close("about");
  shell->drain();
  EXPECT_FALSE(shell->window_exists("about"));
  // No exit code yet: closing the last window has not asked the loop to end.
  EXPECT_FALSE(shell->exit_code());
  // Commands reach the dispatcher through the application object.
  auto r = shell->call({"about", 1}, "about_info");
  EXPECT_EQ(r.value, nlohmann::json("The about window is not built yet."));
  // 3 differs both from the initial -1 and from an ordinary 0, so the final check proves that this
  // very code came back through run().
  shell->exit(3);
  loop.join();
  EXPECT_EQ(code, 3);
}

}  // namespace
