// Start at login as an XDG autostart entry: Exec quoting, and query, enable
// and disable on real files.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ravlek/bridge/desktop/autostart.hpp"
#include "ravlek/test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ravlek::bridge::desktop;

TEST(Autostart, ExecValueQuotesEveryArgument) {
  struct Case {
    std::string exe;
    std::string expected;
  };
  // The expected values are raw strings, so in the last row the input holds a real line break and
  // the result holds a backslash and an n. In the third row one quote mark becomes two backslashes
  // and the quote, and one backslash becomes four. A percent sign is doubled because a single one
  // starts a field code in Exec.
  const Case cases[] = {
      {"/usr/bin/ravlek-qes-helper", R"("/usr/bin/ravlek-qes-helper" "--hidden")"},
      {"/opt/Ravlek Rire/bin/helper", R"("/opt/Ravlek Rire/bin/helper" "--hidden")"},
      // ", `, $ and \ get a backslash inside the quotes; the string escapes
      // then double every backslash once more.
      {"/opt/a\"b`c$d\\e/helper", R"("/opt/a\\"b\\`c\\$d\\\\e/helper" "--hidden")"},
      {"/opt/100%/helper", R"("/opt/100%%/helper" "--hidden")"},
      {"/opt/line\nbreak/helper", R"("/opt/line\nbreak/helper" "--hidden")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_value(c.exe, {"--hidden"}), c.expected) << c.exe;
}

// Each test gets an empty configuration folder of its own, so enabling and disabling never touch
// the real login entries of whoever runs the tests.
class AutostartEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // An unset variable leaves saved empty, so TearDown removes it again instead of leaving it set
    // to an empty string.
    if (old) saved = old;
    setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved) setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
  }
  fs::path entry() const { return home.path() / "autostart" / "example.test.desktop"; }
  ravlek::test::TempDir home;
  std::optional<std::string> saved;
  // Built with the fixture, before SetUp changes XDG_CONFIG_HOME, so the path check in
  // EnableQueryDisable passes only if the folder is looked up at call time. The space in the path
  // makes the written Exec line depend on quoting.
  Autostart autostart{"example.test", "Ravlek Rire Varir", fs::path("/opt/Ravlek/helper bin")};
};

TEST_F(AutostartEntry, EnableQueryDisable) {
  EXPECT_EQ(*autostart.entry_path(), entry());
  // The result has two layers: it tests true when the query itself worked, and dereferencing it
  // tells whether autostart is on.
  ASSERT_TRUE(autostart.query());
  EXPECT_FALSE(*autostart.query());  // no folder, no entry
  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(*autostart.query());
  EXPECT_EQ(ravlek::test::read_file(entry()),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Ravlek Rire Varir\n"
            "Exec=\"/opt/Ravlek/helper bin\" \"--hidden\"\nTerminal=false\nNoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n");
  ASSERT_TRUE(autostart.enable());  // again: same entry, no leftovers
  // The entry must be the only file in the folder; a temporary file left by the second write would
  // make this 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()), 1);
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(*autostart.query());
  EXPECT_TRUE(autostart.disable());  // nothing to remove
}

TEST_F(AutostartEntry, AnEntrySwitchedOffCountsAsDisabled) {
  const char* texts[] = {"[Desktop Entry]\nExec=x\nHidden=true\n",
                         "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n"};
  for (const char* t : texts) {
    ravlek::test::write_file(entry(), t);
    EXPECT_FALSE(*autostart.query()) << t;
  }
  // The keys count only in the main group.
  ravlek::test::write_file(entry(), "[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n");
  EXPECT_TRUE(*autostart.query());
}

TEST_F(AutostartEntry, FailuresNameTheEntry) {
  // A folder in this place makes reading and replacing fail even for root, which permission bits
  // would not.
  fs::create_directories(entry());  // a folder where the entry should be
  auto q = autostart.query();
  ASSERT_FALSE(q);
  // rfind with position 0 is a starts-with test; the text after the prefix is left open.
  EXPECT_EQ(display(q.error()).rfind("autostart entry " + entry().string() + ": ", 0), 0u) << display(q.error());
  auto e = autostart.enable();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, AutostartErrorKind::Io);
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(autostart.disable());

  Autostart not_utf8{"example.test", "n", fs::path("/opt/\xFF/helper")};
  // With the folder gone nothing blocks the write any more, so the failure below can come only
  // from the byte 0xFF, which never occurs in UTF-8.
  fs::remove(entry());
  auto bad = not_utf8.enable();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, AutostartErrorKind::NotUtf8);
  EXPECT_FALSE(fs::exists(entry()));
}

}  // namespace
