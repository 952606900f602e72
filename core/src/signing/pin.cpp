/*
 * Holds a PIN in a heap buffer with a single owner and overwrites it with zeros before the memory
 * is freed. Moves hand the buffer over and leave the source empty, while a copy is made only
 * through clone.
 */
#include "ravlek/core/signing/pin.hpp"

#include <sodium.h>

#include <atomic>
#include <cstring>
#include <new>

namespace ravlek::core {
namespace {

std::atomic<SecretPin::ReleaseObserver> g_release_observer{nullptr};

}  // namespace

// Empty text allocates nothing, so data_ stays null.
SecretPin::SecretPin(std::string_view text) {
  if (text.empty()) return;
  data_ = new std::uint8_t[text.size()];
  capacity_ = text.size();
  size_ = text.size();
  std::memcpy(data_, text.data(), text.size());
}

// The copy must exist before the caller's string is zeroed.
SecretPin SecretPin::take(std::string& text) {
  SecretPin pin{std::string_view(text)};
  // capacity() does not count the terminating zero the buffer also holds.
  sodium_memzero(text.data(), text.capacity());
  text.clear();
  return pin;
}

SecretPin::SecretPin(SecretPin&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = 0;
  other.capacity_ = 0;
}

SecretPin& SecretPin::operator=(SecretPin&& other) noexcept {
  if (this != &other) {
    // The PIN held so far must be erased before its pointer is overwritten.
    wipe();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

SecretPin::~SecretPin() { wipe(); }

SecretPin SecretPin::clone() const { return SecretPin(view()); }

void SecretPin::wipe() noexcept {
  if (data_ == nullptr) {
    size_ = 0;
    capacity_ = 0;
    return;
  }
  sodium_memzero(data_, size_);
  sodium_memzero(data_, capacity_);
  // Runs after zeroing and before the delete, so the observer can still read the buffer and finds
  // zeros.
  if (auto observer = g_release_observer.load()) observer(data_, capacity_);
  delete[] data_;
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void SecretPin::set_release_observer(ReleaseObserver observer) noexcept {
  g_release_observer.store(observer);
}

std::string debug(const SecretPin& pin) {
  // Shows the length only, never the PIN.
  return "SecretPin(len=" + std::to_string(pin.size()) + ")";
}

}  // namespace ravlek::core
