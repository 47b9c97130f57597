/*
 * Carries the outcome of a call as either a value or an error. fail() wraps an error in
 * Unexpected, whose type sets it apart from a value, and the wrapper converts to the Result of the
 * enclosing function. Callers test ok() before taking either side, since the accessors only assert
 * it. ORVANE_TRY hands a failure upward the same way.
 */
#pragma once
// Result<T, E>: a value or an error. Fallible functions of every module return it;
// exceptions never cross a module's edge.
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/app_error.h"

namespace orvane {

template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}

// The variant is addressed by index, 0 for the value and 1 for the error, so the two stay distinct
// even in Result<std::string, std::string>.
template <class T, class E = AppError>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U>
  Result(Unexpected<U> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}
  // Left out when T and E are the same type, where it would clash with the value constructor; such
  // a Result gets its error through fail().
  Result(E e) requires(!std::is_same_v<T, E>) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Result of an operation with no value.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  // Success is the default state, which is what `return {};` yields.
  Result() = default;
  template <class U>
  Result(Unexpected<U> e) : err_(E(std::move(e.error))), failed_(true) {}
  Result(E e) : err_(std::move(e)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { assert(failed_); return err_; }
  E&& error() && { assert(failed_); return std::move(err_); }

 private:
  // Exists on success too, so E must be default constructible.
  E err_{};
  bool failed_ = false;
};

template <class E = AppError>
using Status = Result<void, E>;

}  // namespace orvane

// Returns the error of `expr` from the enclosing function when it failed.
#define ORVANE_TRY(expr)                                  \
  do {                                                    \
    auto&& orvane_try_r_ = (expr);                        \
    if (!orvane_try_r_.ok())                              \
      return ::orvane::fail(std::move(orvane_try_r_).error()); \
  } while (0)
