// Result<T>: the value of a fallible operation or the AppError that stopped it.
//
//   Result<Config> load();
//   auto config = load();
//   if (!config) return config.error();      // propagate
//   use(*config);
//
// Result<void> (alias Status) carries only success or an error; `ok()` builds
// the success value.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/app_error.h"

namespace quorvel {

// Holds a T at index 0 or an AppError at index 1 of one variant, and has_value() tests that index.
// The accessors check the state only through assert, so they are checked only in builds without
// NDEBUG.
template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, AppError>, "Result<AppError> is ambiguous");

 public:
  using value_type = T;

  Result(const T& value) : state_(std::in_place_index<0>, value) {}
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(AppError error) : state_(std::in_place_index<1>, std::move(error)) {}
  // Converting constructor for anything T can be built from, e.g. a string literal for
  // Result<std::string>. T itself, AppError and Result are excluded, so those go to the exact
  // overloads and to copy and move.
  template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, AppError> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(state_); }
  const T& value() const& { assert(has_value()); return std::get<0>(state_); }
  // The rvalue overloads move out of the variant, so `*load()` hands the value over without
  // copying it.
  T&& value() && { assert(has_value()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const AppError& error() const& { assert(!has_value()); return std::get<1>(state_); }
  AppError&& error() && { assert(!has_value()); return std::get<1>(std::move(state_)); }

  template <typename U>
  T value_or(U&& fallback) const& {
    // Returns a copy of the held value, or the fallback converted to T; the AppError is never
    // read.
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, AppError> state_;
};

// Success is an empty optional, which is what a default-constructed Result<void> holds and what
// ok() returns.
template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(AppError error) : error_(std::move(error)) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  const AppError& error() const& { assert(!has_value()); return *error_; }
  AppError&& error() && { assert(!has_value()); return std::move(*error_); }

 private:
  std::optional<AppError> error_;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace quorvel
