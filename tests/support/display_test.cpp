/*
 * Points a test's environment at its own Xvfb display and home directory, and saves screenshots of
 * such a display as PNG files.
 */
#include "ravlek/test/display_test.hpp"

#include <cstdlib>
#include <filesystem>

namespace ravlek::test {

void DisplayTest::SetUp() {
  // A failed assertion leaves SetUp here, before the environment is changed.
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
  setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  // No accessibility bus runs beside an Xvfb: GTK would only warn about it.
  setenv("NO_AT_BRIDGE", "1", 1);
}

bool keep_screenshot(const std::string& display, std::string_view area, std::string_view name) {
  const auto dir = std::filesystem::path(RAVLEK_BIN_DIR).parent_path() / "test-artefacts" / area;
  std::filesystem::create_directories(dir);
  const auto png = dir / (std::string(name) + ".png");
  // The root window is captured, so the picture shows the whole screen. A command that cannot run
  // or exits nonzero gives false.
  const auto done = run_to_end({"/usr/bin/import", "-display", display, "-window", "root", png.string()});
  return done && done->exit_code == 0;
}

}  // namespace ravlek::test
