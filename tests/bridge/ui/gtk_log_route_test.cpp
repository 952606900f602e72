// GLib's own log records (GTK, WebKitGTK) reach the shell's log with their
// level and a "glib::<domain>" target once the GTK shell is loaded.
#define G_LOG_DOMAIN "RavlekProbe"
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "ravlek/bridge/ui/gtk_shell.hpp"
#include "ravlek/core/base/log.hpp"
#include "ravlek/test/processes.hpp"
#include "ravlek/test/temp_dir.hpp"

namespace {

namespace ui = ravlek::bridge::ui;
using ravlek::log::Level;

struct Seen {
  int level;
  std::string target;
  std::string message;
};

// Outlives the test: GLib keeps the writer for the rest of the process.
struct Captured {
  // Guards records, because GLib code on other threads may log while the test thread is reading.
  std::mutex mutex;
  std::vector<Seen> records;
  bool has(Level level, const std::string& target, const std::string& message) {
    std::lock_guard lock(mutex);
    for (const auto& r : records)
      if (r.level == static_cast<int>(level) && r.target == target && r.message == message) return true;
    return false;
  }
};
// Allocated once and never deleted, so a record GLib writes during process exit still finds a live
// object instead of a destroyed static.
Captured& captured() {
  static Captured* c = new Captured;
  return *c;
}

TEST(GtkShellLog, GlibRecordsPassIntoTheShellLog) {
  ravlek::test::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  ravlek::test::TempDir home;
  // These must be set before load_gtk_shell, since GTK picks its display while it starts up. HOME
  // and the runtime directory point into the temporary directory, which keeps the user's own files
  // out of the test.
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);

  ui::ShellConfig config;
  config.log = [](int level, std::string_view target, std::string_view message) {
    std::lock_guard lock(captured().mutex);
    captured().records.push_back({level, std::string(target), std::string(message)});
  };
  auto shell = ui::load_gtk_shell(std::move(config));
  ASSERT_TRUE(shell) << ui::display(shell.error());

  // The macros take their domain from G_LOG_DOMAIN, so each target becomes "glib::RavlekProbe".
  // has() compares whole strings, so the format must already be expanded to "probe 7".
  g_warning("probe %d", 7);
  g_message("a message");
  g_critical("a critical one");
  // GLib's default writer drops debug records unless G_MESSAGES_DEBUG asks for them, so this one
  // arrives only through the shell's writer.
  g_debug("a detail");
  EXPECT_TRUE(captured().has(Level::Warn, "glib::RavlekProbe", "probe 7"));
  EXPECT_TRUE(captured().has(Level::Info, "glib::RavlekProbe", "a message"));
  EXPECT_TRUE(captured().has(Level::Error, "glib::RavlekProbe", "a critical one"));
  EXPECT_TRUE(captured().has(Level::Debug, "glib::RavlekProbe", "a detail"));
}

}  // namespace
