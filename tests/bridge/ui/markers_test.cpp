// Marker files on real temporary folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ravlek/bridge/ui/markers.hpp"
#include "ravlek/test/temp_dir.hpp"

namespace ui = ravlek::bridge::ui;
namespace fs = std::filesystem;
using ravlek::test::read_file;
using ravlek::test::write_file;

namespace {

// Google Test builds a new fixture object for each test, so home is a fresh folder every time, and
// SetUp points XDG_CONFIG_HOME at it before the body runs.
class MarkerTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("XDG_CONFIG_HOME", home.path().c_str(), 1); }
  // Computes the path without creating it; the write test depends on the folder being absent at
  // first.
  fs::path dir() const { return home.path() / "ravlek-qes"; }
  ravlek::test::TempDir home;
};

TEST_F(MarkerTest, ReadTrimsAndTreatsBlankOrBrokenAsAbsent) {
  struct Row {
    std::string content;
    std::optional<std::string> read;
  } rows[] = {
      {"0.3.13\n", "0.3.13"},
      {"  0.3.13 \r\n", "0.3.13"},
      {"\xC2\xA0" "2026-11-06\xE2\x80\x83", "2026-11-06"},  // Unicode white space trims too
      {"\n", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"1\xff", std::nullopt},  // not UTF-8
      {"a b", "a b"},
  };
  // The rows reuse one file name, so a read has to reflect the content just written, not an
  // earlier row.
  for (const auto& r : rows) {
    write_file(dir() / "last-version-seen", r.content);
    EXPECT_EQ(ui::read_marker("last-version-seen"), r.read) << r.content;
  }
  EXPECT_EQ(ui::read_marker("install-date"), std::nullopt);
  fs::create_directories(dir() / "welcome-shown");
  // A folder has no text to read, so reading gives nothing although the presence check on the next
  // line succeeds.
  EXPECT_EQ(ui::read_marker("welcome-shown"), std::nullopt);
  EXPECT_TRUE(ui::marker_present("welcome-shown"));  // a folder counts as present
  EXPECT_EQ(ui::read_marker_in(std::nullopt, "install-date"), std::nullopt);
}

TEST_F(MarkerTest, WriteCreatesTheFolderAndWritesExactly) {
  ASSERT_FALSE(fs::exists(dir()));
  ASSERT_TRUE(ui::write_marker("install-date", "2026-12-19"));
  EXPECT_EQ(read_file(dir() / "install-date"), "2026-12-19");
  // Truncates, adds no line end.
  ASSERT_TRUE(ui::write_marker("install-date", "x"));
  EXPECT_EQ(read_file(dir() / "install-date"), "x");
  ASSERT_TRUE(ui::write_marker("welcome-shown", ""));
  EXPECT_TRUE(ui::marker_present("welcome-shown"));
  EXPECT_EQ(ui::read_marker("welcome-shown"), std::nullopt);
}

TEST_F(MarkerTest, WriteFailuresNameTheirStep) {
  auto none = ui::write_marker_in(std::nullopt, "install-date", "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(ui::display(none.error()), "config dir unavailable");

  // A regular file at the folder's own path makes creating the folder fail, before the marker
  // itself is touched.
  write_file(dir(), "a file where the folder goes");
  auto mkdir = ui::write_marker("install-date", "x");
  ASSERT_FALSE(mkdir);
  EXPECT_EQ(mkdir.error().kind, ui::MarkerErrorKind::Mkdir);
  // rfind with start 0 can match only at position 0, so this checks the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(ui::display(mkdir.error()).rfind("mkdir: ", 0), 0u);
  fs::remove(dir());

  // The marker folder now exists, so the folder step passes; the marker's name is taken by a
  // directory, which cannot be opened for writing.
  fs::create_directories(dir() / "install-date");
  auto write = ui::write_marker("install-date", "x");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, ui::MarkerErrorKind::Write);
  EXPECT_EQ(ui::display(write.error()).rfind("write: ", 0), 0u);
}

TEST_F(MarkerTest, AutoUpdateIsOffExactlyWhenTheMarkerIsPresent) {
  EXPECT_TRUE(ui::auto_update_enabled());
  write_file(dir() / "auto-update-disabled", "");
  EXPECT_FALSE(ui::auto_update_enabled());  // an empty file is present
  fs::remove(dir() / "auto-update-disabled");
  fs::create_directories(dir() / "auto-update-disabled");
  EXPECT_FALSE(ui::auto_update_enabled());  // so is a folder
  // With no config folder there is no marker to find, and updates stay on.
  EXPECT_TRUE(ui::auto_update_enabled_in(std::nullopt));
}

TEST_F(MarkerTest, RemoveToleratesAMissingMarker) {
  // Nothing has been written yet: removing an absent marker is a success, unlike removing with no
  // config folder, which fails at the end.
  EXPECT_TRUE(ui::remove_marker("auto-update-disabled"));
  write_file(dir() / "auto-update-disabled", "1");
  EXPECT_TRUE(ui::remove_marker("auto-update-disabled"));
  EXPECT_FALSE(fs::exists(dir() / "auto-update-disabled"));
  EXPECT_FALSE(ui::remove_marker_in(std::nullopt, "auto-update-disabled"));
}

}  // namespace
