// The guards that entry points wrap around their work: they turn the two
// unwinding failures (invariant/invariant.hpp) into an Error whose kind the
// guard fixes, so the kind is set where the failure is caught and nobody
// downstream has to rebuild it from the text.
//
//   catch_internal_invariant  compile entries: a resource limit becomes
//                             Compilation("resource limit exceeded: {}"), an
//                             invariant violation InternalInvariant with its
//                             own message.
//   catch_grammar_unwinding   the grammar front end (lowering and terminal
//                             resolution): the same texts, both as
//                             GrammarParse, because every failure of turning a
//                             grammar into its flat form reaches the user as a
//                             grammar error.
//
// When the work itself returns a Result, the two levels are flattened so the
// work's own Error passes through unchanged. Any other exception continues to
// the caller.
#pragma once

#include <type_traits>

#include "zorvane/error/error.hpp"
#include "zorvane/invariant/invariant.hpp"

namespace zorvane::error {

// The kinds a guard gives the two unwinding failures.
struct UnwindKinds {
  ErrorKind resource_limit;
  ErrorKind invariant;
};

inline constexpr UnwindKinds kCompileUnwindKinds{ErrorKind::Compilation, ErrorKind::InternalInvariant};
inline constexpr UnwindKinds kGrammarUnwindKinds{ErrorKind::GrammarParse, ErrorKind::GrammarParse};

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {
  using Value = T;
};
}  // namespace detail

template <class F>
auto catch_unwinding(UnwindKinds kinds, F&& work) {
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
    return Out(std::unexpected(Error(kinds.resource_limit, "resource limit exceeded: " + outer.error())));
  }
  if (!*outer) {
    return Out(std::unexpected(Error(kinds.invariant, std::move(outer->error()))));
  }
  if constexpr (std::is_void_v<R>) {
    return Out();
  } else {
    return Out(std::move(**outer));
  }
}

template <class F>
auto catch_internal_invariant(F&& work) {
  return catch_unwinding(kCompileUnwindKinds, std::forward<F>(work));
}

template <class F>
auto catch_grammar_unwinding(F&& work) {
  return catch_unwinding(kGrammarUnwindKinds, std::forward<F>(work));
}

}  // namespace zorvane::error
