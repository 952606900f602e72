#pragma once
#include <unistd.h>

#include <gtest/gtest.h>

#include "ravlek/test/processes.hpp"

namespace ravlek::test {

// A fixture for tests that start children: each test ends with no child
// process of the test binary, alive or a zombie.
class NoChildLeft : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(child_pids_of(getpid()).empty()) << "a child process outlived the test";
  }
};

}  // namespace ravlek::test
