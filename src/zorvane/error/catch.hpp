// The guard that compile entry points wrap around their work: a resource limit
// becomes Compilation("resource limit exceeded: {}"), an invariant violation
// becomes InternalInvariant with its own message. When the work itself returns
// a Result, the two levels are flattened so the work's own Error passes
// through unchanged. Any other exception continues to the caller.
#pragma once

#include <type_traits>

#include "zorvane/error/error.hpp"
#include "zorvane/invariant/invariant.hpp"

namespace zorvane::error {

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {
  using Value = T;
};
}  // namespace detail

template <class F>
auto catch_internal_invariant(F&& work) {
  using R = std::invoke_result_t<F>;
  using Out = std::conditional_t<detail::IsResult<R>::value, R, Result<R>>;
  using Inner = std::expected<R, std::string>;
  auto outer = invariant::catch_compilation_resource_limit([&]() -> Inner {
    try {
      if constexpr (std::is_void_v<R>) {
        std::forward<F>(work)();
        return {};
      } else {
        return std::forward<F>(work)();
      }
    } catch (invariant::InternalInvariantViolation& violation) {
      return std::unexpected(std::move(violation.message));
    }
  });
  if (!outer) {
    return Out(std::unexpected(Error::compilation("resource limit exceeded: " + outer.error())));
  }
  if (!*outer) {
    return Out(std::unexpected(Error::internal_invariant(std::move(outer->error()))));
  }
  if constexpr (std::is_void_v<R>) {
    return Out();
  } else {
    return Out(std::move(**outer));
  }
}

}  // namespace zorvane::error
