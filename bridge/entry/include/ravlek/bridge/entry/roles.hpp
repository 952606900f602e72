#pragma once
// The child-mode switch of the program's executable. Test programs call it
// first too, so that a test binary can act as its own child process.
#include <optional>

namespace ravlek::bridge {

// When one of the child-mode environment variables selects a child role, runs
// that role and returns its exit code; otherwise returns nothing.
std::optional<int> run_child_role_if_requested();

}  // namespace ravlek::bridge
