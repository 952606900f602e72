// The command dispatcher through the fake shell: names, arguments, window
// guards (every command from every window), where bodies run, and the one
// body that is complete here, set_auto_update_enabled.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "ravlek/bridge/ui/app_state.hpp"
#include "ravlek/bridge/ui/commands.hpp"
#include "ravlek/test/fake_shell.hpp"
#include "ravlek/test/temp_dir.hpp"

namespace ui = ravlek::bridge::ui;
using nlohmann::json;

namespace {

// The tests loop over this list, so a new command must be added here, in valid_args if it takes
// arguments, and in Recorder::bodies.
const char* const kAllNames[] = {
    "submit_pin", "cancel_pin", "switch_cert", "submit_cert", "cancel_cert", "about_info", "diagnose_pkcs11",
    "changelog_entries", "mark_whatsnew_seen", "open_whatsnew", "set_auto_update_enabled", "system_check_run",
    "system_check_rerun", "system_check_init", "system_check_close", "system_check_report_text",
    "system_check_eshs_options", "open_help_url", "pick_pkcs11_module", "set_manual_module_path"};

// Valid page arguments for each command.
json valid_args(std::string_view name) {
  // The arguments must be valid because they are checked before the window; a bad one would hide
  // the guard's answer. A braced list of key and value pairs becomes a JSON object.
  if (name == "submit_pin") return {{"pin", "1234"}, {"confirmed", false}};
  if (name == "switch_cert" || name == "submit_cert") return {{"thumbprint", "ab"}};
  if (name == "set_auto_update_enabled") return {{"enabled", true}};
  if (name == "system_check_rerun") return {{"id", "driver_installed"}};
  if (name == "open_help_url") return {{"url", "https://ravlek.example/yardim"}};
  return json::object();
}

// Every body replaced by a recorder that answers "ran:<name>" and notes on
// which thread it ran.
struct Recorder {
  // Guards the records below, since bodies run on the event loop and on the threads of two pools.
  std::mutex mutex;
  std::vector<std::string> ran;
  std::map<std::string, ui::RunKind> ran_on;
  std::string last_pin;
  // These three pointers are set by the fixture's use() and must be in place before the first body
  // runs, because note reads them to tell the threads apart.
  ui::Shell* shell = nullptr;
  boost::asio::thread_pool* tasks = nullptr;
  boost::asio::thread_pool* blocking = nullptr;

  ui::CommandReply note(const char* name) {
    std::lock_guard lock(mutex);
    ran.push_back(name);
    // A thread that is none of the three leaves no entry in ran_on, which the thread test reports
    // as a failure of its own.
    if (shell->on_event_loop_thread()) ran_on[name] = ui::RunKind::MainThread;
    else if (tasks->get_executor().running_in_this_thread()) ran_on[name] = ui::RunKind::Task;
    else if (blocking->get_executor().running_in_this_thread()) ran_on[name] = ui::RunKind::Blocking;
    return json(std::string("ran:") + name);
  }

  // The bodies capture this recorder, so it must outlive the dispatcher that holds them. Arguments
  // other than the PIN are dropped; the tests look only at whether, and where, a body ran.
  ui::CommandBodies bodies() {
    ui::CommandBodies b;
    b.submit_pin = [this](ui::CommandCall&, ravlek::core::SecretPin pin, bool) {
      {
        // The inner scope releases the mutex before note takes it again. std::mutex is not
        // recursive, so holding it across the call would deadlock.
        std::lock_guard lock(mutex);
        last_pin = std::string(pin.view());
      }
      return note("submit_pin");
    };
    b.cancel_pin = [this](ui::CommandCall&) { return note("cancel_pin"); };
    b.switch_cert = [this](ui::CommandCall&, std::string) { return note("switch_cert"); };
    b.submit_cert = [this](ui::CommandCall&, std::string) { return note("submit_cert"); };
    b.cancel_cert = [this](ui::CommandCall&) { return note("cancel_cert"); };
    b.about_info = [this](ui::CommandCall&) { return note("about_info"); };
    b.diagnose_pkcs11 = [this](ui::CommandCall&) { return note("diagnose_pkcs11"); };
    b.changelog_entries = [this](ui::CommandCall&) { return note("changelog_entries"); };
    b.mark_whatsnew_seen = [this](ui::CommandCall&) { return note("mark_whatsnew_seen"); };
    b.open_whatsnew = [this](ui::CommandCall&) { return note("open_whatsnew"); };
    b.set_auto_update_enabled = [this](ui::CommandCall&, bool) { return note("set_auto_update_enabled"); };
    b.system_check_run = [this](ui::CommandCall&) { return note("system_check_run"); };
    b.system_check_rerun = [this](ui::CommandCall&, std::string) { return note("system_check_rerun"); };
    b.system_check_init = [this](ui::CommandCall&) { return note("system_check_init"); };
    b.system_check_close = [this](ui::CommandCall&) { return note("system_check_close"); };
    b.system_check_report_text = [this](ui::CommandCall&) { return note("system_check_report_text"); };
    b.system_check_eshs_options = [this](ui::CommandCall&) { return note("system_check_eshs_options"); };
    b.open_help_url = [this](ui::CommandCall&, std::string) { return note("open_help_url"); };
    b.pick_pkcs11_module = [this](ui::CommandCall&) { return note("pick_pkcs11_module"); };
    b.set_manual_module_path = [this](ui::CommandCall&) { return note("set_manual_module_path"); };
    return b;
  }
};

// Wires a fake shell to a real dispatcher with two real thread pools, so that a call takes the
// whole path: shell, dispatcher, executor, body, reply. Members are destroyed in reverse order,
// which ends the dispatcher before the state, the shell and the pools it refers to.
class DispatcherTest : public ::testing::Test {
 protected:
  // The bodies are made before use() fills in the recorder's pointers. That works because they
  // read the pointers through the recorder only when they run.
  void SetUp() override { use(recorder.bodies()); }
  // May be called again within a test to swap the bodies, as long as no call is under way, since
  // it destroys the previous dispatcher.
  void use(ui::CommandBodies bodies) {
    recorder.shell = &shell;
    recorder.tasks = &pool;
    recorder.blocking = &blocking_pool;
    // The first executor posts to the task pool and the second to the blocking pool. Swapping them
    // would make the thread test report the wrong kind.
    dispatcher = std::make_unique<ui::CommandDispatcher>(
        std::move(bodies), shell, state, [this](std::function<void()> f) { boost::asio::post(pool, std::move(f)); },
        [this](std::function<void()> f) { boost::asio::post(blocking_pool, std::move(f)); });
    // Captures the fixture and not the dispatcher, so the handler finds whichever dispatcher is
    // current.
    shell.set_command_handler([this](ui::Invocation& inv) { return dispatcher->dispatch_command(inv); });
  }
  void TearDown() override {
    // Waits for posted work while the recorder still exists. The pools are destroyed after it, so
    // leaving the wait to their destructors would let a late body touch a dead recorder.
    pool.join();
    blocking_pool.join();
  }

  ui::FakeShell::CallResult call(const std::string& label, const std::string& name, json args) {
    return shell.call(ui::CallingWindow{label, 7}, name, std::move(args));
  }

  boost::asio::thread_pool pool{2};
  boost::asio::thread_pool blocking_pool{2};
  ui::FakeShell shell;
  ui::AppState state;
  Recorder recorder;
  std::unique_ptr<ui::CommandDispatcher> dispatcher;
};

// Checks the round trip from name to id and back to the same name, then near misses: recognition
// neither trims, folds case nor accepts a prefix.
TEST(CommandNames, RecognisesExactlyTheTwentyNames) {
  for (const char* name : kAllNames) {
    auto id = ui::recognise_command(name);
    // Stops here on a miss, since the next line dereferences the id.
    ASSERT_TRUE(id) << name;
    EXPECT_EQ(ui::command_info(*id).name, name);
  }
  for (const char* near : {"Submit_pin", "submit_pin ", " submit_pin", "submit_pi", "submit_pinn", "SUBMIT_PIN",
                           "", "submit-pin", "system_check", "set_auto_update", "open_help_url\n",
                           "system_check_eshs_options_", "x"}) {
    EXPECT_FALSE(ui::recognise_command(near)) << "'" << near << "'";
  }
}

// Makes 20 * 8 = 160 calls. What is allowed is derived from the guard that command_info reports,
// so the test proves that the dispatcher obeys that table, not that each command has the right
// guard in it.
TEST_F(DispatcherTest, EveryCommandFromEveryWindow) {
  // The first three labels each satisfy one guard. The rest, with the empty label among them, may
  // use only commands open to any window.
  const char* labels[] = {"pin-dialog", "cert-picker", "sistem-kontrol", "about", "whatsnew", "cert-test", "main", ""};
  for (const char* name : kAllNames) {
    const auto guard = ui::command_info(*ui::recognise_command(name)).guard;
    for (const char* label : labels) {
      const std::string l = label;
      const bool allowed = guard == ui::WindowGuard::Any ||
                           (guard == ui::WindowGuard::PinDialog && l == "pin-dialog") ||
                           (guard == ui::WindowGuard::CertPicker && l == "cert-picker") ||
                           (guard == ui::WindowGuard::SystemCheck && l == "sistem-kontrol");
      auto r = call(label, name, valid_args(name));
      if (allowed) {
        EXPECT_TRUE(r.success) << name << " from " << label << ": " << r.value;
        EXPECT_EQ(r.value, json(std::string("ran:") + name)) << name << " from " << label;
      } else {
        EXPECT_FALSE(r.success) << name << " from " << label;
        // The refusal depends on the command's guard and not on the calling window: system check
        // commands answer with a sentence, the other guarded ones with a code.
        EXPECT_EQ(r.value, guard == ui::WindowGuard::SystemCheck ? json("Bu işlem bu pencereden yapılamaz.")
                                                                  : json("WRONG_WINDOW"))
            << name << " from " << label;
      }
    }
  }
  // A refused call never reached its body.
  std::size_t expected = 0;
  for (const char* name : kAllNames) {
    auto guard = ui::command_info(*ui::recognise_command(name)).guard;
    // An unguarded command runs once for each of the 8 labels, a guarded one only from its own
    // window.
    expected += guard == ui::WindowGuard::Any ? std::size(labels) : 1;
  }
  EXPECT_EQ(recorder.ran.size(), expected);
}

// Compares the thread each body really ran on with the kind that command_info declares for it.
TEST_F(DispatcherTest, TaskBodiesRunOffTheEventLoopAndMainThreadBodiesOnIt) {
  for (const char* name : kAllNames) {
    const auto& info = ui::command_info(*ui::recognise_command(name));
    // Picks a window that the guard admits; a refused call would never reach a body and so record
    // no thread.
    std::string label = info.guard == ui::WindowGuard::PinDialog    ? "pin-dialog"
                        : info.guard == ui::WindowGuard::CertPicker  ? "cert-picker"
                        : info.guard == ui::WindowGuard::SystemCheck ? "sistem-kontrol"
                                                                     : "about";
    ASSERT_TRUE(call(label, name, valid_args(name)).success) << name;
    // Looked up with count first, because operator[] below would insert a default kind for a
    // missing name and blur the failure.
    ASSERT_TRUE(recorder.ran_on.count(name)) << name << " ran on none of the three";
    EXPECT_EQ(recorder.ran_on[name], info.run) << name;
  }
}

TEST_F(DispatcherTest, ArgumentErrorsStopTheBodyBeforeTheWindowCheck) {
  // The rows cover missing keys, wrong types and arguments that are no object. Nothing is
  // converted: 1 is not a boolean, and neither is the string "true". With several keys missing,
  // the error names the first one in order, so an empty object for submit_pin complains about pin
  // and not about confirmed.
  struct Row {
    const char* label;
    const char* name;
    json args;
    std::string error;
  } rows[] = {
      {"pin-dialog", "submit_pin", {{"confirmed", true}},
       "invalid args `pin` for command `submit_pin`: command submit_pin missing required key pin"},
      {"pin-dialog", "submit_pin", {{"pin", "1234"}},
       "invalid args `confirmed` for command `submit_pin`: command submit_pin missing required key confirmed"},
      {"pin-dialog", "submit_pin", {{"pin", "1234"}, {"confirmed", 1}},
       "invalid args `confirmed` for command `submit_pin`: invalid type: integer `1`, expected a boolean"},
      {"pin-dialog", "submit_pin", {{"pin", 1234}, {"confirmed", true}},
       "invalid args `pin` for command `submit_pin`: invalid type: integer `1234`, expected a string"},
      // The argument check comes before the window check.
      {"about", "submit_pin", json::object(),
       "invalid args `pin` for command `submit_pin`: command submit_pin missing required key pin"},
      {"cert-picker", "submit_cert", {{"thumbprint", {{"a", 1}}}},
       "invalid args `thumbprint` for command `submit_cert`: invalid type: map, expected a string"},
      {"pin-dialog", "switch_cert", {{"thumbprint", nullptr}},
       "invalid args `thumbprint` for command `switch_cert`: invalid type: null, expected a string"},
      {"about", "set_auto_update_enabled", {{"enabled", "true"}},
       "invalid args `enabled` for command `set_auto_update_enabled`: invalid type: string \"true\", expected a "
       "boolean"},
      {"about", "set_auto_update_enabled", json::array({true}),
       "invalid args `enabled` for command `set_auto_update_enabled`: command set_auto_update_enabled missing "
       "required key enabled"},
      {"sistem-kontrol", "open_help_url", {{"link", "x"}},
       "invalid args `url` for command `open_help_url`: command open_help_url missing required key url"},
      {"sistem-kontrol", "system_check_rerun", {{"id", 3}},
       "invalid args `id` for command `system_check_rerun`: invalid type: integer `3`, expected a string"},
  };
  for (auto& r : rows) {
    auto res = call(r.label, r.name, r.args);
    EXPECT_FALSE(res.success) << r.name << " " << r.args;
    EXPECT_EQ(res.value, json(r.error)) << r.name << " " << r.args;
  }
  // Must stand before the successful calls below, which do add to the record.
  EXPECT_TRUE(recorder.ran.empty());
  // Keys a command does not use are ignored, and commands without
  // arguments take any argument value.
  EXPECT_TRUE(call("pin-dialog", "submit_pin", {{"pin", "9"}, {"confirmed", true}, {"extra", 1}}).success);
  // An array and a null are no objects, yet they pass, since no key is looked up.
  EXPECT_TRUE(call("about", "about_info", json::array()).success);
  EXPECT_TRUE(call("about", "about_info", nullptr).success);
}

// Covers wrong case, a trailing space, a plugin-style name and the empty name. The expected text
// comes from unknown_command_text itself, so the test fixes which answer is given and not its
// wording.
TEST_F(DispatcherTest, UnknownNamesGetTheShellsOwnAnswer) {
  for (const char* name : {"Submit_pin", "submit_pin ", "plugin:process|exit", "", "eval"}) {
    auto r = call("pin-dialog", name, json::object());
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.value, json(ui::unknown_command_text(name)));
  }
  EXPECT_TRUE(recorder.ran.empty());
}

TEST_F(DispatcherTest, PinReachesTheBodyInTheWipedType) {
  auto r = call("pin-dialog", "submit_pin", {{"pin", "246810"}, {"confirmed", true}});
  ASSERT_TRUE(r.success);
  // Read without the lock, since the call has returned and no other body is running.
  EXPECT_EQ(recorder.last_pin, "246810");
}

// The exception must become a failed reply, or the page would wait for an answer that never comes.
// The reply names the command but leaves out the exception's own text, "boom".
TEST_F(DispatcherTest, ABodyThatThrowsStillAnswers) {
  ui::CommandBodies b = recorder.bodies();
  b.about_info = [](ui::CommandCall&) -> ui::CommandReply { throw std::runtime_error("boom"); };
  b.diagnose_pkcs11 = [](ui::CommandCall&) -> ui::CommandReply { throw std::runtime_error("boom"); };
  // Rebuilds the dispatcher around the changed bodies, replacing the one from SetUp.
  use(std::move(b));
  auto r = call("about", "about_info", json::object());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.value, json("internal error in about_info"));
  r = call("about", "diagnose_pkcs11", json::object());
  EXPECT_EQ(r.value, json("internal error in diagnose_pkcs11"));
}

TEST(Reply, ADroppedReplyAnswersSoNoPromiseHangs) {
  ui::FakeShell shell;
  shell.set_command_handler([](ui::Invocation& inv) {
    // Moves the reply into a local that dies when the handler returns. Its destruction sends the
    // failure, so a body that loses its reply on some path still answers.
    ui::Reply dropped = std::move(inv.reply);
    return true;
  });
  auto r = shell.call({"about", 1}, "about_info");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.value, json("command ended without a reply"));
}

// The first answer settles the call; both a later failure and a later success are dropped without
// an error.
TEST(Reply, OnlyTheFirstAnswerCounts) {
  ui::FakeShell shell;
  shell.set_command_handler([](ui::Invocation& inv) {
    inv.reply.ok(1);
    inv.reply.fail("late");
    inv.reply.ok(2);
    return true;
  });
  auto r = shell.call({"about", 1}, "about_info");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.value, json(1));
}

// --- default bodies ---------------------------------------------------------

class DefaultBodiesTest : public DispatcherTest {
 protected:
  void SetUp() override {
    // Points the configuration folder at this test's own temporary folder before any body runs,
    // which keeps the marker out of the user's real configuration.
    setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    use(ui::default_command_bodies());
  }
  // The file's presence means that automatic updates are off; enabling them removes it.
  std::filesystem::path marker() const { return home.path() / "ravlek-qes" / "auto-update-disabled"; }
  ravlek::test::TempDir home;
};

TEST_F(DefaultBodiesTest, UnbuiltFeaturesSayWhichFeatureIsMissing) {
  struct Row {
    const char* label;
    const char* name;
    const char* text;
  } rows[] = {
      // (The PIN dialog's three bodies come with the PIN window.)
      {"cert-picker", "submit_cert", "The certificate picker is not built yet."},
      {"cert-picker", "cancel_cert", "The certificate picker is not built yet."},
      {"about", "about_info", "The about window is not built yet."},
      {"cert-test", "diagnose_pkcs11", "The middleware test window is not built yet."},
      {"whatsnew", "changelog_entries", "The what's-new window is not built yet."},
      {"whatsnew", "mark_whatsnew_seen", "The what's-new window is not built yet."},
      {"about", "open_whatsnew", "The what's-new window is not built yet."},
      {"sistem-kontrol", "system_check_run", "The system check is not built yet."},
      {"sistem-kontrol", "set_manual_module_path", "The system check is not built yet."},
  };
  // Each row calls from a window that its guard admits and with valid arguments, so the text can
  // only come from the body.
  for (const auto& r : rows) {
    auto res = call(r.label, r.name, valid_args(r.name));
    EXPECT_FALSE(res.success) << r.name;
    EXPECT_EQ(res.value, json(r.text)) << r.name;
  }
  // Guards hold for unbuilt bodies too.
  EXPECT_EQ(call("about", "submit_pin", valid_args("submit_pin")).value, json("WRONG_WINDOW"));
  // Both windows are wrong for the command, and the guard's answer wins over the "not built yet"
  // text.
  EXPECT_EQ(call("about", "submit_cert", valid_args("submit_cert")).value, json("WRONG_WINDOW"));
  EXPECT_EQ(call("pin-dialog", "system_check_run", json::object()).value, json("Bu işlem bu pencereden yapılamaz."));
}

TEST_F(DefaultBodiesTest, SetAutoUpdateEnabledWritesAndRemovesTheMarker) {
  // Enabling with no marker present succeeds: there is nothing to delete, and that is no error.
  // Success carries null as its value.
  auto on = call("about", "set_auto_update_enabled", {{"enabled", true}});
  EXPECT_TRUE(on.success);
  EXPECT_EQ(on.value, json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(marker()));

  // The second round disables again with the marker already there, which must succeed and leave
  // the same content.
  for (int i = 0; i < 2; ++i) {
    auto off = call("about", "set_auto_update_enabled", {{"enabled", false}});
    EXPECT_TRUE(off.success);
    EXPECT_EQ(off.value, json(nullptr));
    EXPECT_EQ(ravlek::test::read_file(marker()), "1");
  }
  EXPECT_TRUE(call("about", "set_auto_update_enabled", {{"enabled", true}}).success);
  EXPECT_FALSE(std::filesystem::exists(marker()));

  // A string "true" is refused before anything changes.
  ravlek::test::write_file(marker(), "1");
  // Had the string been taken as true, the marker would be gone, so its survival shows that the
  // body did not run.
  auto bad = call("about", "set_auto_update_enabled", {{"enabled", "true"}});
  EXPECT_FALSE(bad.success);
  EXPECT_TRUE(std::filesystem::exists(marker()));
}

// Each failing step puts its own prefix before the error text: "mkdir: ", "write: " or "delete: ".
TEST_F(DefaultBodiesTest, SetAutoUpdateEnabledReportsFileSystemFailures) {
  // The config folder's place is taken by a file: the folder step fails.
  ravlek::test::write_file(home.path() / "ravlek-qes", "not a folder");
  auto off = call("about", "set_auto_update_enabled", {{"enabled", false}});
  EXPECT_FALSE(off.success);
  // rfind with position 0 matches only at the start, so this tests the prefix. The rest comes from
  // the system and may differ, so it is not compared.
  EXPECT_EQ(off.value.get<std::string>().rfind("mkdir: ", 0), 0u) << off.value;
  // Clears the way, since the next step needs a real folder at this path.
  std::filesystem::remove(home.path() / "ravlek-qes");

  // The marker's place is a folder with content: writing and deleting fail.
  std::filesystem::create_directories(marker() / "inner");
  off = call("about", "set_auto_update_enabled", {{"enabled", false}});
  EXPECT_EQ(off.value.get<std::string>().rfind("write: ", 0), 0u) << off.value;
  // The inner folder matters here: a plain delete can remove an empty folder but not one with
  // content.
  auto on = call("about", "set_auto_update_enabled", {{"enabled", true}});
  EXPECT_FALSE(on.success);
  EXPECT_EQ(on.value.get<std::string>().rfind("delete: ", 0), 0u) << on.value;
}

}  // namespace
