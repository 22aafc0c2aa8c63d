// The guard of every decode entry point (commit, mask, acceptance, forced,
// start, clone): failures that unwind deep inside the parser, the commit
// engine or the mask engine become the system's Error instead of escaping to
// the caller. A broken internal invariant becomes InternalInvariant with its
// own message; a resource limit (the parser's control-closure budgets)
// becomes State("parser resource limit: {}"), the text a guarded commit
// reports. Any other exception passes through unchanged.
// Cost: one try block; nothing when nothing is thrown.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "zorvane/error/error.hpp"
#include "zorvane/invariant/invariant.hpp"

namespace zorvane::runtime {

namespace detail {
template <class T>
struct DecodeResultOf {
  using type = Result<T>;
};
template <class T>
struct DecodeResultOf<std::expected<T, Error>> {
  using type = std::expected<T, Error>;
};
}  // namespace detail

inline std::string parser_resource_limit_message(std::string_view message) {
  return "parser resource limit: " + std::string(message);
}

// Runs `work` (returning T or Result<T>) and returns Result<T>.
template <class F>
auto decode_guard(F&& work) -> typename detail::DecodeResultOf<std::invoke_result_t<F>>::type {
  using R = std::invoke_result_t<F>;
  using Out = typename detail::DecodeResultOf<R>::type;
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(work)();
      return Out();
    } else {
      return Out(std::forward<F>(work)());
    }
  } catch (invariant::InternalInvariantViolation& violation) {
    return Out(std::unexpected(Error::internal_invariant(std::move(violation.message))));
  } catch (invariant::CompilationResourceLimit& limit) {
    return Out(std::unexpected(Error::state(parser_resource_limit_message(limit.message))));
  }
}

}  // namespace zorvane::runtime
