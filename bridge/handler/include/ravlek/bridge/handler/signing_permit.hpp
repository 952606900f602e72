#pragma once
// The one signing permit of the desktop process. The sign and verify-pin
// flows take it without waiting (a second PIN flow gets BUSY at once); work
// that must not overlap a PIN window or a signature (a restart, and later
// the certificate refresh and the updater) waits for it on the blocking
// pool and keeps it until it is done, so new PIN flows meanwhile get BUSY.
#include <chrono>
#include <cstddef>
#include <semaphore>

namespace ravlek::bridge {

inline constexpr std::ptrdiff_t SIGNING_PERMITS = 1;

class SigningPermit {
 public:
  // Free permits at the start: SIGNING_PERMITS, or 0 for one already taken.
  explicit SigningPermit(std::ptrdiff_t free = SIGNING_PERMITS) : sem_(free) {}
  SigningPermit(const SigningPermit&) = delete;
  SigningPermit& operator=(const SigningPermit&) = delete;

  // Takes the permit when it is free; never waits.
  bool try_acquire() noexcept { return sem_.try_acquire(); }
  // Waits until the permit is free and takes it. Blocking-pool threads only:
  // never on the event loop or an Asio thread.
  void acquire() { sem_.acquire(); }
  // As acquire, giving up after `wait`.
  template <class Rep, class Period>
  bool try_acquire_for(const std::chrono::duration<Rep, Period>& wait) {
    return sem_.try_acquire_for(wait);
  }
  void release() { sem_.release(); }

 private:
  std::counting_semaphore<SIGNING_PERMITS> sem_;
};

}  // namespace ravlek::bridge
