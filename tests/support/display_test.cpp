#include "ravlek/test/display_test.hpp"

#include <cstdlib>

namespace ravlek::test {

void DisplayTest::SetUp() {
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_RUNTIME_DIR", home.path().c_str(), 1);
  setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  // No accessibility bus runs beside an Xvfb: GTK would only warn about it.
  setenv("NO_AT_BRIDGE", "1", 1);
}

}  // namespace ravlek::test
