#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "foundation/core_error.h"

namespace ptm {

// A value or the CoreError that prevented it.
//
//   auto block = parse_tile_block(bytes);
//   if (!block) return block.error();
//   use(*block);
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(CoreError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, CoreError> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  CoreError& error() & { return std::get<1>(state_); }
  const CoreError& error() const& { return std::get<1>(state_); }
  CoreError&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, CoreError> state_;
};

// Nothing on success, or the CoreError.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(CoreError error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  CoreError& error() & { return *error_; }
  const CoreError& error() const& { return *error_; }
  CoreError&& error() && { return std::move(*error_); }

 private:
  std::optional<CoreError> error_;
};

using Status = Result<void>;

}  // namespace ptm
