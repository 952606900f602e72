// The application object's run time over the fake shell: the blocking pool
// beside the Asio pool, the restart's wait for the signing permit and a
// failed exec, the order in which the application goes (its pools, a late
// worker reply, its shell's loop), and a worker thread that cannot start.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <nlohmann/json.hpp>

#include "desktop_test_support.hpp"
#include "ravlek/bridge/desktop/app.hpp"
#include "ravlek/bridge/desktop/setup.hpp"
#include "ravlek/bridge/entry/fatal_log.hpp"
#include "ravlek/test/fake_shell.hpp"
#include "ravlek/bridge/ui/system_check_state.hpp"
#include "ravlek/core/base/io_error.hpp"
#include "ravlek/core/base/log.hpp"
#include "ravlek/core/worker/worker.hpp"
#include "ravlek/test/captured_log.hpp"
#include "ravlek/test/fake_pkcs11.hpp"
#include "ravlek/test/module_dir.hpp"
#include "ws_test_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ravlek;
using namespace ravlek::bridge;
using nlohmann::json;

std::unique_ptr<desktop::App> make_app(ui::CommandBodies bodies, desktop::AppOptions options) {
  return std::make_unique<desktop::App>(desktop::build_app_context(ui::AssetCatalog::embedded()),
                                        std::make_unique<ui::FakeShell>(),
                                        std::move(bodies), std::move(options));
}

ui::FakeShell& fake(desktop::App& app) { return dynamic_cast<ui::FakeShell&>(app.shell()); }

template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class AppRuntime : public ::testing::Test {
 protected:
  void SetUp() override { (void)test::captured_log().take(); }
  test::Profile profile;
};

// More blocking bodies than the Asio pool has threads, each waiting 2 s:
// a wss ping and a short task command are still answered while every one of
// them waits. Run on the Asio pool they would hold all four of its threads.
TEST_F(AppRuntime, BlockingCommandsThatWaitDelayNeitherAPingNorAShortTask) {
  constexpr int kSlow = 6;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  ui::CommandBodies bodies = ui::default_command_bodies();
  bodies.diagnose_pkcs11 = [&](ui::CommandCall&) -> ui::CommandReply {
    ++started;
    std::this_thread::sleep_for(2s);
    ++finished;
    return json("slow");
  };
  bodies.cancel_cert = [](ui::CommandCall&) -> ui::CommandReply { return json("quick"); };

  auto listening = std::make_shared<std::promise<std::uint16_t>>();
  desktop::AppOptions options;
  options.setup = [listening](desktop::App& app) {
    desktop::SetupOptions o;
    o.port = 0;
    o.server.on_listening = [listening](std::uint16_t p) { listening->set_value(p); };
    return desktop::setup_app(app, std::move(o));
  };
  auto app = make_app(std::move(bodies), std::move(options));
  auto& shell = fake(*app);
  std::thread loop([&] { app->run(); });
  auto bound = listening->get_future();
  ASSERT_EQ(bound.wait_for(10s), std::future_status::ready);
  const std::uint16_t port = bound.get();

  test::WsClient client;
  ASSERT_TRUE(client.connect(port).upgraded);

  std::vector<std::future<ui::FakeShell::CallResult>> slow;
  for (int i = 0; i < kSlow; ++i)
    slow.push_back(std::async(std::launch::async, [&] { return shell.call({"about", 1}, "diagnose_pkcs11"); }));
  // Less than the 2 s each body waits: on a pool of four, two never start.
  EXPECT_TRUE(wait_for([&] { return started == kSlow; }, 1500ms)) << started;

  ASSERT_TRUE(client.send_text(R"({"action":"ping","id":"p"})"));
  auto pong = client.read();
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_EQ(json::parse(*pong).value("ok", false), true) << *pong;
  EXPECT_EQ(finished, 0) << "the ping waited for a blocking body";

  auto quick = shell.call({"cert-picker", 2}, "cancel_cert");
  EXPECT_EQ(quick.value, json("quick"));
  EXPECT_EQ(finished, 0) << "the short task waited for a blocking body";

  for (auto& f : slow) EXPECT_EQ(f.get().value, json("slow"));
  client.close();
  shell.exit(0);
  loop.join();
}

// A restart waits while the permit is held (a PIN window or a signature in
// progress); once it is free the shell closes the windows and the exec is
// tried. An exec that fails logs, gives the permit back, and the program
// goes on running.
TEST_F(AppRuntime, ARestartWaitsForTheSigningPermitAndAFailedExecKeepsItRunning) {
  desktop::AppOptions options;
  options.setup = [](desktop::App&) -> Result<void, std::string> { return ok; };
  options.restart_exe = (profile.root() / "no-such-helper").string();
  options.restart_argv = {"ravlek-qes-helper"};
  auto app = make_app(ui::default_command_bodies(), std::move(options));
  auto& shell = fake(*app);
  std::thread loop([&] { app->run(); });
  ui::WindowOptions about;
  about.label = "about";
  about.page = "about.html";
  ASSERT_TRUE(shell.open_window(about));

  const auto& permit = app->signing_permit();
  ASSERT_TRUE(permit->try_acquire());  // as a sign flow holds it
  app->restart();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(shell.restarts(), 0);
  EXPECT_TRUE(shell.window_exists("about"));

  permit->release();
  std::vector<std::string> failed;
  ASSERT_TRUE(wait_for([&] {
    failed = test::messages(test::captured_log().take(), log::Level::Error, "restart failed: ");
    return !failed.empty();
  }));
  EXPECT_EQ(failed[0], "restart failed: " + core::display(core::IoError::from_errno(ENOENT)));
  EXPECT_EQ(shell.restarts(), 1);
  EXPECT_FALSE(shell.window_exists("about"));
  auto events = shell.window_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].closed_by_user);
  // Given back, and the program goes on: nothing asked it to exit.
  ASSERT_TRUE(wait_for([&] {
    if (!permit->try_acquire()) return false;
    permit->release();
    return true;
  }));
  EXPECT_FALSE(shell.exit_code());
  EXPECT_EQ(shell.call({"about", 2}, "about_info").value, json("The about window is not built yet."));
  shell.exit(0);
  loop.join();
}

// A listing that takes a second is still in flight on the worker when the
// application goes; its late reply must find nothing of the pool it was
// awaited on (under the sanitizer a post into the freed pool is reported).
TEST_F(AppRuntime, ALateWorkerReplyAfterTheApplicationWentTouchesNothingFreed) {
  test::ModuleDir dir;
  const fs::path module = dir / "libslow-p11.so";
  fs::copy_file(test::fake_pkcs11_path(), module);
  const fs::path calls = profile.root() / "calls.log";
  test::FakePkcs11Config cfg;
  cfg.log(calls);
  cfg.slot(1);
  cfg.call_sleep("C_GetSlotList", 1000);
  cfg.write(module.string() + ".conf");
  core::Config c;
  c.pkcs11_module_path = module.string();
  c.pkcs11_module_sha256 = core::sha256_file_hex(module.string()).value();
  ASSERT_TRUE(core::save_config(profile.config_json(), c));

  auto app = make_app(ui::default_command_bodies(), desktop::AppOptions{});
  auto worker = std::make_shared<core::Pkcs11WorkerHandle>(core::Pkcs11WorkerHandle::spawn());
  app->state().worker = worker;
  auto answered = std::make_shared<std::atomic<bool>>(false);
  boost::asio::co_spawn(
      app->pool(),
      [worker, answered]() -> boost::asio::awaitable<void> {
        (void)co_await worker->list_certs();
        *answered = true;
      },
      boost::asio::detached);
  ASSERT_TRUE(wait_for([&] {
    for (const auto& l : test::read_fake_pkcs11_log(calls))
      if (l.find("C_GetSlotList sleep") != std::string::npos) return true;
    return false;
  }));
  app.reset();
  worker.reset();
  EXPECT_FALSE(*answered);
  // The child ends its sleep and the worker answers into nothing. Its answer
  // comes only after the whole listing, well over a second and a half after
  // the sleep began under the sanitizer: waited for less, the answer would
  // come after the test and a reply into the freed pool would go unseen.
  std::this_thread::sleep_for(4000ms);
  EXPECT_FALSE(*answered);
}

// The shell's loop may still run the set-up hook when the application is
// asked to go (here the exit came before the loop was ready): the
// application waits for it instead of leaving it a freed state.
TEST_F(AppRuntime, TheApplicationWaitsForItsShellLoopBeforeItGoes) {
  auto hook_started = std::make_shared<std::atomic<bool>>(false);
  auto hook_done = std::make_shared<std::atomic<bool>>(false);
  desktop::AppOptions options;
  options.setup = [hook_started, hook_done](desktop::App& app) -> Result<void, std::string> {
    *hook_started = true;
    std::this_thread::sleep_for(300ms);
    app.state().manual_pick = std::make_shared<ui::PendingManualPick>();
    *hook_done = true;
    return ok;
  };
  auto app = make_app(ui::default_command_bodies(), std::move(options));
  auto& shell = fake(*app);
  shell.exit(3);
  shell.drain();
  EXPECT_EQ(app->run(), 3);  // returns at once; the hook starts on the loop
  ASSERT_TRUE(wait_for([&] { return hook_started->load(); }));
  app.reset();
  EXPECT_TRUE(*hook_done);
}

// A pkcs11-worker thread that cannot start ends the process through the
// fatal path with the system's reason.
TEST_F(AppRuntime, AWorkerThreadThatCannotStartTakesTheFatalPath) {
  EXPECT_EXIT(
      {
        install_fatal_panic_hook();
        auto app = make_app(ui::default_command_bodies(), desktop::AppOptions{});
        // Every thread started from now on asks for more stack than the
        // address space holds.
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, std::size_t(1) << 48);
        pthread_setattr_default_np(&attr);
        app->run();
      },
      ::testing::ExitedWithCode(101), "spawn pkcs11-worker thread: ");
  const std::string fatal = test::read_file(profile.fatal_log());
  EXPECT_NE(fatal.find("spawn pkcs11-worker thread: " + std::string(std::strerror(EAGAIN))), std::string::npos)
      << fatal;
}

}  // namespace
