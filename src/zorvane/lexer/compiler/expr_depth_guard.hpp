// A nesting guard for the recursive walks of the lexer compiler over
// terminal expressions.
//
// Expressions arrive from grammars, JSON Schemas and saved records, so their
// depth is chosen by the input. Every recursive walk in this folder opens a
// guard per level; past kMaxExprNestingDepth levels on one thread the compile
// unwinds as a resource limit (reported at the compile entry as a Compilation
// error) instead of overflowing the stack.
//
// Cost: one thread-local increment and decrement per level. The count is per
// thread; a pool worker that runs a nested task while it waits adds that
// task's levels to its own, which can only make the guard stricter, exactly
// like the real stack it protects.
#pragma once

#include <cstdint>

#include "zorvane/invariant/invariant.hpp"

namespace zorvane::lexer::detail {

inline constexpr uint32_t kMaxExprNestingDepth = 2048;

class ExprDepthGuard {
 public:
  ExprDepthGuard() {
    if (++depth() > kMaxExprNestingDepth) {
      --depth();
      invariant::fail_compilation_resource_limit(
          "terminal expression nesting is deeper than 2048 levels");
    }
  }
  ~ExprDepthGuard() { --depth(); }
  ExprDepthGuard(const ExprDepthGuard&) = delete;
  ExprDepthGuard& operator=(const ExprDepthGuard&) = delete;

 private:
  static uint32_t& depth() {
    thread_local uint32_t d = 0;
    return d;
  }
};

// Follows Shared wrappers down to the first other node.
template <class E>
const E& strip_shared(const E& e) {
  const E* cur = &e;
  while (auto* s = cur->template as<typename E::SharedNode>()) cur = s->expr.get();
  return *cur;
}

}  // namespace zorvane::lexer::detail
