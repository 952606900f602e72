/*
 * Carries a value or an error out of a function. A returned plain value converts to success, while
 * fail() wraps the error in Unexpected, which selects the error constructor. Accessors only assert
 * the state, so callers test has_value() first.
 */
#pragma once
// Project-wide result type: a value or a typed error. GCC 12 offers
// std::expected only under C++23, so this is a small stand-in with the same
// shape (has_value, value, error, operator bool, *, ->).
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace ravlek {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // The exclusions keep this template from capturing copies and moves of Result, and leave
  // Unexpected<E> to the constructor below.
  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, Result> &&
                                 !std::is_same_v<std::decay_t<U>, Unexpected<E>>,
                             int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  // G may differ from E: fail("bad") gives Unexpected<const char*>, which can build a std::string
  // error. Storing by index keeps Result<std::string, std::string> unambiguous.
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  // Moves the value out; has_value() stays true afterwards.
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  E& error() & { assert(!has_value()); return std::get<1>(v_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    // Copies the stored value, so T must be copyable; the fallback argument is evaluated even on
    // success.
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Unexpected<G> u) : err_(std::move(u.error)), ok_(false) {}

  bool has_value() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  void value() const { assert(ok_); }
  E& error() & { assert(!ok_); return err_; }
  const E& error() const& { assert(!ok_); return err_; }
  E&& error() && { assert(!ok_); return std::move(err_); }

 private:
  // Default-constructed on success too, so E needs a default constructor. With NesRejection it
  // then holds 0, NO_QC_STATEMENTS, which means nothing while ok_ is true.
  E err_{};
  bool ok_ = true;
};

// Success value for Result<void, E>.
inline constexpr struct Ok {
  // E is deduced from the function's return type, so "return ok;" fits different error types.
  template <class E>
  operator Result<void, E>() const { return Result<void, E>{}; }
} ok{};

}  // namespace ravlek
