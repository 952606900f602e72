#pragma once
// A thread with a stack of a chosen size (std::thread cannot set one).
#include <cstddef>
#include <functional>

namespace ravlek::platform {

// Runs `body` on a new thread of `stack_bytes` stack named `name` (at most 15
// characters are kept) and waits for it to end. Returns 0, or the errno of
// the failed thread creation (the body then never runs).
int run_on_thread_with_stack(std::size_t stack_bytes, const char* name, const std::function<void()>& body);

}  // namespace ravlek::platform
