// The desktop role's set-up over a temporary HOME/XDG profile and the fake
// shell: folders, audit records, start at login, the TLS pair, the pending
// trial, the markers, the server, and the fatal texts.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ravlek/bridge/desktop/app.hpp"
#include "ravlek/bridge/desktop/autostart.hpp"
#include "ravlek/bridge/desktop/setup.hpp"
#include "ravlek/bridge/entry/fatal_log.hpp"
#include "ravlek/bridge/server/tls_cert.hpp"
#include "ravlek/test/fake_shell.hpp"
#include "ravlek/core/base/app_dirs.hpp"
#include "ravlek/core/base/audit.hpp"
#include "ravlek/core/base/log.hpp"
#include "ravlek/core/worker/worker.hpp"
#include "ravlek/test/captured_log.hpp"
#include "ravlek/test/temp_dir.hpp"
#include "desktop_test_support.hpp"
#include "ravlek/bridge/ui/pin_dialog.hpp"
#include "ravlek/test/token_fixture.hpp"
#include "ws_test_client.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ravlek;
using namespace ravlek::bridge;

using test::CapturedLog;
using test::captured_log;
using test::messages;

// Reads the log as one JSON object per line, in file order. Blank lines are skipped; a line that
// is not valid JSON throws from parse and fails the test that asked.
std::vector<nlohmann::json> audit_records(const fs::path& file) {
  std::vector<nlohmann::json> out;
  std::istringstream in(test::read_file(file));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Reduces the records to their action names in order, so a test can compare a whole sequence at
// once. A record without "action" throws from at().
std::vector<std::string> audit_actions(const fs::path& file) {
  std::vector<std::string> out;
  for (const auto& r : audit_records(file)) out.push_back(r.at("action").get<std::string>());
  return out;
}

using test::Profile;

// Builds the application object over the fake shell without setting it up. run_setup() then calls
// setup_app on it directly, while the fatal.log test lets run() get there by itself.
std::unique_ptr<desktop::App> make_app() {
  return std::make_unique<desktop::App>(desktop::build_app_context(ui::AssetCatalog::embedded()),
                                        std::make_unique<ui::FakeShell>(),
                                        ui::default_command_bodies());
}

// The set-up on port 0, waiting until the server listens (or its task ended).
struct SetupRun {
  // Held here so that a test can still reach the state and the shell after run_setup() has
  // returned.
  std::unique_ptr<desktop::App> app;
  // Starts as success and is overwritten by what setup_app returns; on failure it holds the fatal
  // text.
  Result<void, std::string> result = ok;
  // Stays 0 when set-up failed, when the caller did not ask to wait, or when no listening port was
  // reported within ten seconds.
  std::uint16_t port = 0;
  // What was logged up to the end of the wait. Later events have to be fetched from captured_log()
  // by the test itself.
  std::vector<CapturedLog::Event> log;
};

// Runs setup_app on a new application object and gathers result, port and log. It takes no
// profile: set-up finds its folders through the environment, so a test prepares its Profile first.
// With port 0 the system picks a free port, so a second run can start while an earlier one is
// still alive.
SetupRun run_setup(std::uint16_t port = 0, bool wait_listening = true) {
  // Drops events left from an earlier run, since the tests count messages and would otherwise
  // count those too.
  captured_log().take();
  SetupRun run;
  run.app = make_app();
  // Shared with the callback, which may fire after this function has returned when the wait is
  // skipped or times out. The copy held here also keeps the promise from being broken during the
  // wait: a server that never listens costs the full ten seconds and leaves port 0, with no
  // exception from the future.
  auto listening = std::make_shared<std::promise<std::uint16_t>>();
  desktop::SetupOptions options;
  options.port = port;
  options.server.on_listening = [listening](std::uint16_t p) { listening->set_value(p); };
  auto bound = listening->get_future();
  run.result = desktop::setup_app(*run.app, std::move(options));
  // The order of the conditions matters: a failed set-up or a caller that does not wait never
  // reaches wait_for, and get() is called only on a ready future, so it cannot block.
  if (run.result && wait_listening && bound.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
    run.port = bound.get();
  // Taken after the wait, so that what the server logs while it comes up is included.
  run.log = captured_log().take();
  return run;
}

class Setup : public ::testing::Test {
 protected:
  // The profile for tests that need one only. Tests that run a table of cases build a further
  // Profile for each case where leftovers would disturb the next.
  Profile profile;
};

TEST_F(Setup, CleanProfileRunsEveryStepInOrder) {
  auto run = run_setup();
  ASSERT_TRUE(run.result) << run.result.error();
  ASSERT_NE(run.port, 0);

  // Folder, audit records and start at login.
  EXPECT_TRUE(fs::is_directory(profile.config_dir()));
  const auto records = audit_records(profile.file("audit.log"));
  // An exact count: a further audit record written by set-up fails here. ASSERT also keeps the two
  // index accesses below in range.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("action"), "helper_started");
  EXPECT_EQ(records[0].at("success"), true);
  EXPECT_EQ(records[1].at("action"), "autostart_enabled");
  EXPECT_EQ(records[1].at("success"), true);
  EXPECT_FALSE(records[1].contains("error"));
  const std::string entry = test::read_file(profile.autostart_entry());
  // /proc/self/exe is a link to the running program, here the test binary, and canonical()
  // resolves it to the real path expected in the entry.
  const std::string exe = fs::canonical("/proc/self/exe").string();
  // The line ends on both sides make this a match of the whole Exec line, with program and
  // argument each in quotes.
  EXPECT_NE(entry.find("\nExec=\"" + exe + "\" \"--hidden\"\n"), std::string::npos) << entry;
  EXPECT_EQ(messages(run.log, log::Level::Info, "autostart auto-enabled on boot").size(), 1u);

  // A self-signed pair that loads again, key for the owner only.
  auto again = ensure_cert(profile.config_dir());
  // This second call works on the files set-up left behind. A chain of one certificate fits a
  // self-signed pair, which has no issuer certificate to send along.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->chain.size(), 1u);
  // The mask keeps the nine read, write and execute bits, so the comparison is against mode 0600.
  EXPECT_EQ(fs::status(profile.file("key.pem")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The one warning: the test runs in a namespace without a name server, so
  // the certificate download fails on the lookup of the API host.
  const auto warnings = messages(run.log, log::Level::Warn, "");
  // The empty text above lets every warning through, so a new warning anywhere in set-up fails
  // here and not just a change of the known one.
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
  EXPECT_EQ(warnings[0], "helper-cert fetch transport error: Could not resolve host: api.ravlek.example");

  // Markers.
  const std::string date = test::read_file(profile.file("install-date"));
  EXPECT_EQ(date, desktop::utc_date_today());
  // Year, month and day with hyphens, as in "2020-01-02", make ten characters; a line end in the
  // file would make eleven.
  EXPECT_EQ(date.size(), 10u);
  // The running version is written out here and in the table of WhatsNewAndWelcomeMarkers; both
  // have to follow when the version changes.
  EXPECT_EQ(test::read_file(profile.file("last-version-seen")), "0.3.13");
  EXPECT_EQ(test::read_file(profile.file("welcome-shown")), "1");
  // Set-up passes the system check's startup rule, as the SETUP lines below show, but leaves this
  // marker unwritten.
  EXPECT_FALSE(fs::exists(profile.file("system-check-seen")));

  // The SETUP lines in their order.
  std::vector<std::string> setup_lines;
  for (const auto& e : run.log)
    if (e.target == "ravlek_qes_bridge" && e.message.rfind("SETUP: ", 0) == 0) setup_lines.push_back(e.message);
  const std::vector<std::string> expected_heads = {
      "SETUP: enter", "SETUP: resolve config_dir", "SETUP: config_dir = " + profile.config_dir().string(),
      "SETUP: open audit log", "SETUP: cert_fetch (best-effort)", "SETUP: ensure_cert", "SETUP: install_state",
      "SETUP: Pkcs11WorkerHandle::spawn", "SETUP: ProductionHandler::new", "SETUP: WsServer::new",
      "SETUP: tray icon pending (no tray in this build)"};
  // Eleven heads and three tail lines, so at least 14. This keeps the indexing and end() - 3 in
  // range and the two groups apart; further SETUP lines between them are allowed.
  ASSERT_GE(setup_lines.size(), expected_heads.size() + 3);
  for (std::size_t i = 0; i < expected_heads.size(); ++i) EXPECT_EQ(setup_lines[i], expected_heads[i]);
  const std::vector<std::string> tail = {"SETUP: whatsnew detection (post-update only)",
                                         "SETUP: system check startup rule", "SETUP: exit OK"};
  EXPECT_EQ(std::vector<std::string>(setup_lines.end() - 3, setup_lines.end()), tail);
  EXPECT_EQ(messages(run.log, log::Level::Info, "TLS cert ready at " + profile.file("cert.pem").string()).size(), 1u);

  // The shared state, and a server that answers.
  auto& state = run.app->state();
  EXPECT_NE(state.audit, nullptr);
  EXPECT_NE(state.pin_dialog, nullptr);
  EXPECT_NE(state.cert_picker, nullptr);
  EXPECT_NE(state.worker, nullptr);
  test::WsClient client;
  // run.port is the port the server reported, not the 0 that was asked for, so this also checks
  // that the report is right.
  ASSERT_TRUE(client.connect(run.port).upgraded);
  ASSERT_TRUE(client.send_text(R"({"action":"ping","id":"p"})"));
  auto reply = client.read();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(nlohmann::json::parse(*reply).at("id"), "p");
  client.close();
}

TEST_F(Setup, AutostartRule) {
  struct Case {
    const char* name;
    bool user_disabled;         // autostart-user-disabled present
    bool entry_present;         // an entry of the user's own is there
    bool entry_is_folder;       // the entry cannot be read or written
    std::vector<std::string> actions;
    // Empty when no autostart record is expected, false when a failed one is. The successful
    // record is covered by the clean profile test.
    std::optional<bool> record_success;
  };
  // The opt-out marker wins before the entry is looked at, an existing entry counts as on, and an
  // entry that cannot be queried still leads to an attempt to enable, which is then recorded as
  // failed.
  const Case cases[] = {
      {"opted out (entry unusable, never touched)", true, false, true, {"helper_started"}, std::nullopt},
      {"already on", false, true, false, {"helper_started"}, std::nullopt},
      {"query and enable fail", false, false, true, {"helper_started", "autostart_enabled"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new profile for each case, because set-up leaves records, markers and possibly an entry
    // behind that would change the outcome of the next one.
    Profile p;
    fs::create_directories(p.config_dir());
    if (c.user_disabled) test::write_file(p.file("autostart-user-disabled"), "1");
    if (c.entry_present) test::write_file(p.autostart_entry(), "[Desktop Entry]\nExec=mine\n");
    // A folder at the entry's path makes opening it as a file for writing fail even for root,
    // which permission bits would not.
    if (c.entry_is_folder) fs::create_directories(p.autostart_entry());
    auto run = run_setup();
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(audit_actions(p.file("audit.log")), c.actions);
    if (c.entry_present) {
      // The user's own entry has to survive unchanged; its Exec line differs from the one set-up
      // would write, so an overwrite shows.
      EXPECT_EQ(test::read_file(p.autostart_entry()), "[Desktop Entry]\nExec=mine\n");
    }
    if (c.entry_is_folder) {
      EXPECT_TRUE(fs::is_directory(p.autostart_entry()));
    }
    const auto failed = messages(run.log, log::Level::Warn, "autostart auto-enable failed (non-fatal): ");
    // An empty optional is not equal to one holding false, so the first two cases take the else
    // branch, where neither the warning nor the success line may appear.
    if (c.record_success == std::optional<bool>(false)) {
      EXPECT_EQ(failed.size(), 1u);
      // The autostart record is the last of the two expected above, so back() picks it.
      const auto r = audit_records(p.file("audit.log")).back();
      EXPECT_EQ(r.at("success"), false);
      EXPECT_EQ(r.at("error"), "ENABLE_FAILED");
    } else {
      EXPECT_TRUE(failed.empty());
      EXPECT_TRUE(messages(run.log, log::Level::Info, "autostart auto-enabled").empty());
    }
  }
}

TEST_F(Setup, UnusablePairOnDiskIsRegenerated) {
  // A pair whose key belongs to another certificate.
  fs::create_directories(profile.config_dir());
  // Two separate pairs outside the profile. cert.pem with key2.pem gives files that are each valid
  // PEM but do not belong together.
  test::TempDir other;
  ASSERT_TRUE(generate_self_signed_cert(other / "cert.pem", other / "key.pem"));
  ASSERT_TRUE(generate_self_signed_cert(other / "cert2.pem", other / "key2.pem"));
  const std::string foreign_cert = test::read_file(other / "cert.pem");

  struct Case {
    const char* name;
    std::string cert, key;
    std::string warning;
  };
  // The first case has a valid key, so the certificate text alone is at fault; in the second both
  // files parse and only the comparison of the keys can reveal the mismatch.
  const Case cases[] = {
      {"cert.pem is not PEM", "this is not a certificate\n", test::read_file(other / "key.pem"),
       "invalid PEM in " + profile.file("cert.pem").string()},
      {"key of another certificate", foreign_cert, test::read_file(other / "key2.pem"),
       "does not belong to the certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(profile.file("cert.pem"), c.cert);
    test::write_file(profile.file("key.pem"), c.key);
    // An ETag names one version of a downloaded file. Kept beside a regenerated pair, it would
    // describe a certificate that is no longer on disk, so it has to go with the old pair.
    test::write_file(profile.file("cert.etag"), "\"old\"");
    auto run = run_setup();
    ASSERT_TRUE(run.result) << run.result.error();
    const auto warned = messages(run.log, log::Level::Warn, "TLS cert on disk unreadable (");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find(c.warning), std::string::npos) << warned[0];
    // The escaped bytes are the UTF-8 form of a long dash.
    EXPECT_NE(warned[0].find(") \xE2\x80\x94 regenerating self-signed pair"), std::string::npos);
    EXPECT_NE(test::read_file(profile.file("cert.pem")), c.cert);
    EXPECT_NE(test::read_file(profile.file("cert.pem")), foreign_cert);
    EXPECT_FALSE(fs::exists(profile.file("cert.etag")));
    EXPECT_NE(run.port, 0);  // the new pair serves
    // The next start finds the new pair usable and says nothing.
    auto next = run_setup();
    // The second start runs on the files of the first, which is still alive. No warning about the
    // certificate means the regenerated pair was written in a form that loads.
    ASSERT_TRUE(next.result);
    EXPECT_TRUE(messages(next.log, log::Level::Warn, "TLS cert").empty());
  }
}

TEST_F(Setup, StalePendingTrialIsClearedAndAFreshOneKept) {
  struct Case {
    const char* name;
    // Seconds from now, signed so that a past expiry can be given.
    std::int64_t expires_in;
    bool kept;
  };
  // Lying in the future is not enough: an expiry 3600 seconds ahead is cleared just like one five
  // seconds ago, while ten seconds ahead is kept.
  const Case cases[] = {{"ten seconds ahead", 10, true}, {"an hour ahead", 3600, false}, {"past", -5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Config config;
    config.pkcs11_module_path = "/usr/lib/softhsm/libsofthsm2.so";
    config.pending_module_path = "/usr/lib/x/libpending.so";
    config.pending_module_sha256 = std::string(64, 'a');
    config.pending_module_token_sha256 = std::string(64, 'b');
    // The sum is done in signed numbers, then stored unsigned: with a clock of 1000 the three
    // cases give 1010, 4600 and 995.
    config.pending_module_expires = static_cast<std::uint64_t>(static_cast<std::int64_t>(core::unix_now_secs()) + c.expires_in);
    ASSERT_TRUE(core::save_config(profile.config_json(), config));
    auto run = run_setup();
    ASSERT_TRUE(run.result) << run.result.error();
    // Read back from disk, so the clearing must have been saved and not just applied in memory.
    auto after = core::deserialize_config(profile.config_json());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->has_pending_trial(), c.kept);
    // Clearing a trial removes the pending fields and leaves the module path already in use alone.
    EXPECT_EQ(after->pkcs11_module_path, config.pkcs11_module_path);
  }
  // An unreadable config.json only warns.
  test::write_file(profile.config_json(), "{not json");
  auto run = run_setup();
  ASSERT_TRUE(run.result) << run.result.error();
  // The message is Turkish, with its non-ASCII letters as UTF-8 bytes. Set-up still succeeds: an
  // unreadable file costs the pending trial, not the start.
  EXPECT_EQ(messages(run.log, log::Level::Warn, "ayar dosyas\xC4\xB1 okunamad\xC4\xB1; bekleyen mod\xC3\xBCl denemesi yok say\xC4\xB1l\xC4\xB1yor: ").size(), 1u);
}

TEST_F(Setup, WhatsNewAndWelcomeMarkers) {
  struct Case {
    const char* name;
    // An empty optional stands for a file that does not exist, both before and after the run.
    std::optional<std::string> last_seen, welcome;
    std::optional<std::string> last_seen_after, welcome_after;
  };
  // last-version-seen is written just when it is absent or blank and welcome-shown is absent too.
  // After an update it therefore keeps "0.3.9", and an older install with only the welcome marker
  // gets none. Markers with content keep it exactly, line end included.
  const Case cases[] = {
      {"fresh install", std::nullopt, std::nullopt, "0.3.13", "1"},
      {"after an update", "0.3.9", "1", "0.3.9", "1"},
      {"running version with a line end", "0.3.13\n", "yes", "0.3.13\n", "yes"},
      {"installed before the marker existed", std::nullopt, "1", std::nullopt, "1"},
      {"empty marker, first run", "  \n", std::nullopt, "0.3.13", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p;
    fs::create_directories(p.config_dir());
    if (c.last_seen) test::write_file(p.file("last-version-seen"), *c.last_seen);
    if (c.welcome) test::write_file(p.file("welcome-shown"), *c.welcome);
    // An old date, so that a rewrite with today's would show: set-up may create this marker but
    // not renew it.
    test::write_file(p.file("install-date"), "2020-01-02");
    auto run = run_setup();
    ASSERT_TRUE(run.result) << run.result.error();
    // Keeps an absent file apart from an empty one, so the result compares directly with the
    // optionals of the table.
    auto content = [&](const char* name) -> std::optional<std::string> {
      if (!fs::exists(p.file(name))) return std::nullopt;
      return test::read_file(p.file(name));
    };
    EXPECT_EQ(content("last-version-seen"), c.last_seen_after);
    EXPECT_EQ(content("welcome-shown"), c.welcome_after);
    EXPECT_EQ(content("install-date"), "2020-01-02");
  }
}

TEST_F(Setup, AMarkerThatCannotBeWrittenOnlyWarns) {
  fs::create_directories(profile.file("install-date") / "x");
  auto run = run_setup();
  ASSERT_TRUE(run.result) << run.result.error();
  // A folder named install-date counts as present: nothing to write.
  EXPECT_TRUE(messages(run.log, log::Level::Warn, "install-date marker write failed").empty());
  Profile p;
  fs::create_directories(p.config_dir());
  // last-version-seen is read as absent; welcome-shown is absent and its
  // write fails through a path that cannot be a file.
  ASSERT_EQ(::symlink("/nonexistent-ravlek/welcome", p.file("welcome-shown").c_str()), 0);
  auto second = run_setup();
  ASSERT_TRUE(second.result) << second.result.error();
  // The link points into a folder that does not exist: a check that follows it finds nothing, and
  // opening it for writing fails, even for root.
  EXPECT_EQ(messages(second.log, log::Level::Warn, "welcome-shown marker write failed: ").size(), 1u);
}

TEST_F(Setup, APortHeldByAnotherCopyIsNoSetupFailure) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zeroed, so the port is 0 and bind picks a free one; getsockname below then tells which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Linux refuses a bind to a port another socket is listening on, even with SO_REUSEADDR, so the
  // server's own bind is sure to fail.
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);

  // No wait for listening: it would never come, and the wait would last its full ten seconds.
  auto run = run_setup(port, false);
  ASSERT_TRUE(run.result) << run.result.error();
  const std::string expected = "WebSocket server stopped: bind 127.0.0.1:" + std::to_string(port) + " failed: ";
  std::vector<std::string> stopped = messages(run.log, log::Level::Error, expected);
  // The bind may fail after setup_app has returned, so the log is polled for up to 100 times 20
  // ms, two seconds. Each take() brings just the newer events; replacing the list loses nothing,
  // since the loop goes on only while it is empty.
  for (int i = 0; i < 100 && stopped.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stopped = messages(captured_log().take(), log::Level::Error, expected);
  }
  EXPECT_EQ(stopped.size(), 1u);
  ::close(fd);
}

TEST_F(Setup, FatalSteps) {
  struct Case {
    const char* name;
    std::function<void(const Profile&)> prepare;
    std::string text_start;
    // The records that must already be written when the step fails. Empty where audit.log itself
    // cannot be used, and then not checked.
    std::vector<std::string> audit_before;
  };
  const Case cases[] = {
      {"config folder through a file",
       [](const Profile& p) { test::write_file(p.xdg_config(), "a file"); },
       "create config dir: Not a directory (os error 20)", {}},
      {"audit log is a folder",
       [](const Profile& p) { fs::create_directories(p.file("audit.log")); },
       "audit log open: ", {}},
      {"cert.pem is a folder",
       [](const Profile& p) {
         fs::create_directories(p.file("cert.pem"));
         // An empty folder could be deleted by a plain remove; the file inside keeps it in the way
         // of a new certificate.
         test::write_file(p.file("cert.pem") / "keeps-it", "x");
         test::write_file(p.file("key.pem"), "x");
       },
       "TLS cert: certificate file IO failed at " , {"helper_started", "autostart_enabled"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p;
    c.prepare(p);
    auto run = run_setup(0, false);
    ASSERT_FALSE(run.result);
    // rfind from position 0 returns 0 only for a match at the very start, so this is a prefix
    // test; what follows, such as a path, may vary.
    EXPECT_EQ(run.result.error().rfind(c.text_start, 0), 0u) << run.result.error();
    if (!c.audit_before.empty()) {
      EXPECT_EQ(audit_actions(p.file("audit.log")), c.audit_before);
    }
    EXPECT_TRUE(messages(run.log, log::Level::Info, "SETUP: exit OK").empty());
  }
  // The audit-log case leaves the folder it created.
  Profile p;
  fs::create_directories(p.file("audit.log"));
  ASSERT_FALSE(run_setup(0, false).result);
  EXPECT_TRUE(fs::is_directory(p.config_dir()));
}

// The whole start: the application object's set-up hook fails, the panic
// reaches fatal.log and the process ends with 101.
TEST_F(Setup, AFailingSetUpEndsStartUpThroughFatalLog) {
  // The default ("fast") style forks here, so the child keeps this profile.
  fs::create_directories(profile.file("audit.log"));
  // The block runs in a child process: the hook and the application object never touch this one.
  // Both the exit code and a match of the text in the child's stderr are required, and a run()
  // that returned would fail the test.
  EXPECT_EXIT(
      {
        install_fatal_panic_hook();
        auto app = make_app();
        app->run();
      },
      ::testing::ExitedWithCode(101), "audit log open: ");
  // Written by the child and read here by the parent, since both use the same profile folder on
  // disk.
  const std::string fatal = test::read_file(profile.fatal_log());
  EXPECT_NE(fatal.find("audit log open: audit log IO failed at " + profile.file("audit.log").string()),
            std::string::npos)
      << fatal;
}

}  // namespace

namespace {

// The set-up's wiring of the PIN flow, over SoftHSM2 and the fake shell: a
// sign request opens "pin-dialog", the page's answer goes through the real
// submit_pin, and a window closed from its title bar cancels from the host.
class SetupWithToken : public Setup {
 protected:
  // Both steps come before the test body calls run_setup(), because set-up already starts the
  // PKCS#11 worker.
  void SetUp() override {
    tokens.apply_env();
    profile.approve_softhsm();
  }
  // A fixture member outlives the test body's locals, so the token files are still there while the
  // application object is torn down.
  test::TokenCopy tokens;
};

// Polls for up to 300 times 50 ms, 15 seconds, since the window is opened by a request running
// elsewhere. Returns a copy of the options, or nothing when the time is up.
std::optional<ui::WindowOptions> wait_window(ui::FakeShell& shell, const std::string& label) {
  for (int i = 0; i < 300; ++i) {
    auto w = shell.windows();
    if (auto it = w.find(label); it != w.end()) return it->second;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

TEST_F(SetupWithToken, SignThroughThePinWindowAndCancelByClosingIt) {
  auto run = run_setup();
  ASSERT_TRUE(run.result) << run.result.error();
  auto& shell = dynamic_cast<ui::FakeShell&>(run.app->shell());

  test::WsClient client;
  test::WsClientOptions opts;
  // A sign reply comes only after the PIN has been answered and the token has signed, so the
  // client needs more patience than for a ping.
  opts.timeout = std::chrono::seconds(60);
  ASSERT_TRUE(client.connect(run.port, opts).upgraded);
  ASSERT_TRUE(client.send_text(R"({"action":"list-certs","id":"l"})"));
  auto listed = client.read();
  ASSERT_TRUE(listed) << listed.error();
  const auto list = nlohmann::json::parse(*listed);
  ASSERT_EQ(list.at("ok"), true) << *listed;
  std::string thumbprint;
  // The certificate is found by its DER bytes, not by its place in the list, so the order in which
  // the token returns its objects does not matter.
  const std::string der = test::base64(tokens.cert_der(test::CERT_A_RSA));
  for (const auto& c : list.at("certs"))
    if (c.at("der") == der) thumbprint = c.at("thumbprint");
  ASSERT_FALSE(thumbprint.empty()) << *listed;

  std::vector<std::uint8_t> digest(32);
  // Gives 1, 8, 15 and so on up to 31 * 7 + 1 = 218: distinct bytes that fit without wrapping, so
  // a shifted or cut digest would not verify.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const nlohmann::json sign = {{"action", "sign"}, {"id", "s1"}, {"data", test::base64(digest)},
                               {"cert_thumbprint", thumbprint}};
  ASSERT_TRUE(client.send_text(sign.dump()));
  // The reply cannot be read yet: it depends on the PIN that is entered in this window.
  auto window = wait_window(shell, "pin-dialog");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->title, "PIN Gerekli");
  EXPECT_EQ(window->page.rfind("index.html?", 0), 0u) << window->page;
  // Tells this opening of the window from others with the same label; the answer below is sent
  // under label and instance together.
  const auto instance = shell.window_instance("pin-dialog");
  ASSERT_TRUE(instance);
  // Answer as a person would: once the opener has recorded its window.
  auto pin_state = run.app->state().pin_dialog;
  ASSERT_TRUE(pin_state);
  // The shell knows the window before the pending request carries its instance. Waits up to 400
  // times 5 ms, two seconds; if that runs out, the call below is made anyway and its result shows
  // the outcome.
  for (int i = 0; i < 400; ++i) {
    {
      // The inner block releases the lock before the sleep; held across it, it would keep the
      // opener from recording the window.
      std::lock_guard lock(pin_state->mutex);
      if (pin_state->pending && pin_state->pending->window_instance == *instance) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto answered = shell.call({"pin-dialog", *instance}, "submit_pin",
                             {{"pin", test::FIXTURE_USER_PIN}, {"confirmed", false}});
  EXPECT_TRUE(answered.success) << answered.value;
  auto signed_reply = client.read();
  ASSERT_TRUE(signed_reply) << signed_reply.error();
  const auto reply = nlohmann::json::parse(*signed_reply);
  ASSERT_EQ(reply.at("ok"), true) << *signed_reply;
  // Checked with the certificate's public key over the digest sent, which shows that the PIN
  // reached the token and the chosen key signed these bytes.
  EXPECT_TRUE(test::signature_verifies(tokens.cert_der(test::CERT_A_RSA), digest,
                                       test::unbase64(reply.at("signature"))));

  // Closed from the title bar: the host cancels the pending request.
  ASSERT_TRUE(client.send_text(nlohmann::json{{"action", "sign"}, {"id", "s2"}, {"data", test::base64(digest)},
                                              {"cert_thumbprint", thumbprint}}
                                   .dump()));
  ASSERT_TRUE(wait_window(shell, "pin-dialog"));
  shell.user_close("pin-dialog");
  auto cancelled = client.read();
  ASSERT_TRUE(cancelled) << cancelled.error();
  // The client gets an error reply for the closed window, so its request ends instead of waiting
  // on.
  EXPECT_EQ(nlohmann::json::parse(*cancelled).at("error"), "USER_CANCELLED") << *cancelled;
  client.close();

  const auto actions = audit_actions(profile.file("audit.log"));
  EXPECT_NE(std::find(actions.begin(), actions.end(), "sign"), actions.end());
  EXPECT_NE(std::find(actions.begin(), actions.end(), "pin_prompt_cancelled"), actions.end());
  // The raw text is searched, not single fields, so the PIN would be found wherever in a record it
  // had ended up.
  const std::string everything = test::read_file(profile.file("audit.log"));
  EXPECT_EQ(everything.find(test::FIXTURE_USER_PIN), std::string::npos);
}

}  // namespace
