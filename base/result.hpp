#pragma once
// A value or an Error, in the manner of std::expected (which g++ 12 only
// offers in C++23 mode). Failures cross task boundaries as these, never as
// exceptions.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.hpp"

namespace veltrok {

// Returned from a function to fail any Result<T>: `return fail("...")`.
struct Failure {
  Error error;
};

inline Failure fail(Error e) { return Failure{std::move(e)}; }
inline Failure fail(std::string message) { return Failure{make_error(std::move(message))}; }
inline Failure fail(std::string message, std::string cause) {
  return Failure{make_error(std::move(message), std::move(cause))};
}

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Failure>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT: implicit by design
  Result(Failure f) : state_(std::in_place_index<1>, std::move(f.error)) {}     // NOLINT
  // Asio default-constructs a coroutine's result before assigning the real
  // one; an unassigned Result reads as a failure, never as a made-up value.
  Result() : state_(std::in_place_index<1>, make_error("sem resultado")) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Failure f) : error_(std::move(f.error)) {}  // NOLINT: implicit by design

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }

  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

inline Result<void> ok() { return {}; }

}  // namespace veltrok
