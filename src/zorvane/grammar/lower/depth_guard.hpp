// A nesting guard for the recursive walks of lowering over grammar
// expressions and over chains of rule references.
//
// Grammars come from users (zorv text, Lark, EBNF, JSON Schemas), so the
// depth of an expression tree, and the length of a chain of references that
// a walk follows from rule to rule, are chosen by the input. Each recursive
// walk opens one guard per level. The guard measures the native stack used
// since the outermost open guard on this thread (frame addresses) and fails
// past kMaxLoweringStackBytes, whatever the frame sizes of the walks on the
// way (sanitizer builds have much larger frames); the walk then returns the
// grammar error "grammar expression nesting is too deep to lower" instead of
// overflowing the stack. The entries also refuse trees deeper than
// kMaxLoweringDepth levels up front (`check_grammar_expr_nesting`).
//
// Cost: one thread-local update and a subtraction per level.
#pragma once

#include <cstdint>

#include "zorvane/error/error.hpp"

namespace zorvane::grammar::detail {

inline constexpr uint32_t kMaxLoweringDepth = 1000;
// Below the smallest stack a lowering may run on (pool workers: 4 MiB).
inline constexpr uintptr_t kMaxLoweringStackBytes = uintptr_t{2} << 20;

class LoweringDepthGuard {
 public:
  __attribute__((always_inline)) LoweringDepthGuard() {
    State& st = state();
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (st.depth++ == 0) st.base = here;
    const uintptr_t used = st.base > here ? st.base - here : here - st.base;
    ok_ = used <= kMaxLoweringStackBytes;
  }
  ~LoweringDepthGuard() { --state().depth; }
  LoweringDepthGuard(const LoweringDepthGuard&) = delete;
  LoweringDepthGuard& operator=(const LoweringDepthGuard&) = delete;

  bool ok() const { return ok_; }

  static Error error() {
    return Error::grammar_parse("grammar expression nesting is too deep to lower");
  }
  static Error tree_error() {
    return Error::grammar_parse("grammar expression nesting is deeper than 1000 levels");
  }

 private:
  struct State {
    uint32_t depth = 0;
    uintptr_t base = 0;
  };
  static State& state() {
    thread_local State s;
    return s;
  }
  bool ok_;
};

}  // namespace zorvane::grammar::detail

// Opens a guard for the current level; returns the nesting error from the
// enclosing function (whose result type is a Result) when it is too deep.
#define ZORVANE_LOWERING_DEPTH_GUARD()                                                \
  ::zorvane::grammar::detail::LoweringDepthGuard zorvane_depth_guard_;                \
  if (!zorvane_depth_guard_.ok()) {                                                   \
    return std::unexpected(::zorvane::grammar::detail::LoweringDepthGuard::error()); \
  }
