#include <gtest/gtest.h>

#include "ravlek/bridge/entry/roles.hpp"

int main(int argc, char** argv) {
  // A test that spawns "its own executable" as a child lands here first.
  if (auto code = ravlek::bridge::run_child_role_if_requested()) return *code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
