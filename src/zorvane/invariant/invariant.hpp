// Unwinding for the two failures that cannot travel as returned values: a
// compile that exceeds a resource limit and a broken internal invariant. Both
// arise deep in compile code, often on a pool worker; the pool carries the
// exception back to the waiting thread and the compile entry turns it into an
// Error (see error/catch.hpp).
//
// The payload types deliberately derive from nothing, so `catch (const
// std::exception&)` in ordinary code never swallows them. Raising prints
// nothing. Payloads own their message and move freely between threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zorvane::invariant {

struct CompilationResourceLimit {
  std::string message;
};

struct InternalInvariantViolation {
  std::string message;
};

[[noreturn]] void fail_internal_invariant(std::string message);
[[noreturn]] void fail_compilation_resource_limit(std::string message);
[[noreturn]] void fail_compilation_resource_limit(std::string_view message);
[[noreturn]] inline void fail_compilation_resource_limit(const char* message) {
  fail_compilation_resource_limit(std::string_view(message));
}

// Runs `work` and returns its value, or the message of a resource limit that
// left it. Every other exception (an invariant violation included) continues.
template <class F>
auto catch_compilation_resource_limit(F&& work)
    -> std::expected<std::invoke_result_t<F>, std::string> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::forward<F>(work)();
      return {};
    } else {
      return std::forward<F>(work)();
    }
  } catch (CompilationResourceLimit& limit) {
    return std::unexpected(std::move(limit.message));
  }
}

}  // namespace zorvane::invariant
