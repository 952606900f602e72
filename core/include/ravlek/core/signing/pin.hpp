#pragma once
// The one type that carries a PIN through this program: from the PIN
// window's message, through the worker request, to the write on the
// sign-worker's standard input (and inside sign-worker, from its standard
// input to C_Login). Its bytes live in one heap buffer of its own, never in a
// std::string whose short-string buffer a move would copy, and are
// overwritten with zeros (sodium_memzero) before the buffer is released, when
// a value is moved from, and on wipe(). It cannot be copied; clone() makes an
// explicit copy that is wiped the same way.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ravlek::core {

class SecretPin {
 public:
  SecretPin() noexcept = default;
  // Copies the bytes of the text; the caller wipes its own source (or uses take).
  explicit SecretPin(std::string_view text);
  // Takes the PIN out of a std::string and wipes the string's whole buffer
  // (length and capacity), leaving it empty.
  static SecretPin take(std::string& text);

  SecretPin(const SecretPin&) = delete;
  SecretPin& operator=(const SecretPin&) = delete;
  // The moved-from value is left empty; its buffer now belongs to the target.
  SecretPin(SecretPin&& other) noexcept;
  SecretPin& operator=(SecretPin&& other) noexcept;
  ~SecretPin();

  // An explicit second copy (for a retry of the same PIN); wiped like any other.
  SecretPin clone() const;

  // Zeros every byte of the buffer (first the bytes in use, then the whole
  // capacity), releases it and leaves the value empty. Safe to call twice.
  void wipe() noexcept;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // The PIN's bytes, for the pipe write and C_Login only. Never log them.
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data_), size_};
  }

  // Test seam: called with the buffer and its capacity right after it was
  // zeroed and just before it is freed, so a test can see that every byte
  // is zero without reading freed memory. Null (the default) in production.
  using ReleaseObserver = void (*)(const std::uint8_t* buffer, std::size_t capacity);
  static void set_release_observer(ReleaseObserver observer) noexcept;

  // Never prints the PIN: "SecretPin(len=4)".
  friend std::string debug(const SecretPin& pin);

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

std::string debug(const SecretPin& pin);

}  // namespace ravlek::core
