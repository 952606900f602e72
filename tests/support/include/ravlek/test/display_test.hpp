#pragma once
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "ravlek/test/processes.hpp"
#include "ravlek/test/temp_dir.hpp"

namespace ravlek::test {

// A fixture for tests that open windows in this process: an Xvfb of the
// test's own at `screen`, with GTK and WebKit pointed at it and at a profile
// of the test's own (HOME and the runtime, cache and data folders under
// `home`), so that nothing of the real user's session or profile is touched.
class DisplayTest : public ::testing::Test {
 protected:
  explicit DisplayTest(const std::string& screen) : xvfb(screen) {}
  void SetUp() override;

  Xvfb xvfb;
  TempDir home;
};

// Keeps a PNG of the whole screen of `display` as
// <build>/test-artefacts/<area>/<name>.png, for a person to look at; false
// when it could not be taken.
bool keep_screenshot(const std::string& display, std::string_view area, std::string_view name);

}  // namespace ravlek::test
