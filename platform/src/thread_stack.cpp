/*
 * Runs a callable on a new thread with a chosen stack size and blocks until it ends, so the start
 * record can live on the caller's stack.
 */
#include "ravlek/platform/thread_stack.hpp"

#include <pthread.h>

#include <string>

namespace ravlek::platform {

namespace {
struct Start {
  const std::function<void()>* body;
  std::string name;
};

void* trampoline(void* arg) {
  auto* start = static_cast<Start*>(arg);
  // Linux takes at most 15 bytes plus the NUL; a longer name would be refused and not set.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  (*start->body)();
  return nullptr;
}
}  // namespace

int run_on_thread_with_stack(std::size_t stack_bytes, const char* name, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr)) return err;
  int err = pthread_attr_setstacksize(&attr, stack_bytes);
  Start start{&body, name ? name : ""};
  pthread_t thread;
  if (err == 0) err = pthread_create(&thread, &attr, trampoline, &start);
  pthread_attr_destroy(&attr);
  if (err) return err;
  return pthread_join(thread, nullptr);
}

}  // namespace ravlek::platform
