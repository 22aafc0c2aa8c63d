// A nesting guard for the recursive walks of lowering over grammar
// expressions and over chains of rule references.
//
// Grammars come from users (zorv text, Lark, EBNF, JSON Schemas), so the
// depth of an expression tree, and the length of a chain of references that
// a walk follows from rule to rule, are chosen by the input. Each recursive
// walk opens one guard per level; past kMaxLoweringDepth open guards on one
// thread the guard reports failure and the walk returns the grammar error
// "grammar expression nesting is deeper than 1000 levels" instead of
// overflowing the stack.
//
// Cost: one thread-local increment and decrement per level.
#pragma once

#include <cstdint>

#include "zorvane/error/error.hpp"

namespace zorvane::grammar::detail {

inline constexpr uint32_t kMaxLoweringDepth = 1000;

class LoweringDepthGuard {
 public:
  LoweringDepthGuard() : ok_(++depth() <= kMaxLoweringDepth) {}
  ~LoweringDepthGuard() { --depth(); }
  LoweringDepthGuard(const LoweringDepthGuard&) = delete;
  LoweringDepthGuard& operator=(const LoweringDepthGuard&) = delete;

  bool ok() const { return ok_; }

  static Error error() {
    return Error::grammar_parse("grammar expression nesting is deeper than 1000 levels");
  }

 private:
  static uint32_t& depth() {
    thread_local uint32_t d = 0;
    return d;
  }
  bool ok_;
};

}  // namespace zorvane::grammar::detail

// Opens a guard for the current level; returns the nesting error from the
// enclosing function (whose result type is a Result) when it is too deep.
#define ZORVANE_LOWERING_DEPTH_GUARD()                                   \
  ::zorvane::grammar::detail::LoweringDepthGuard zorvane_depth_guard_;   \
  if (!zorvane_depth_guard_.ok()) {                                      \
    return std::unexpected(::zorvane::grammar::detail::LoweringDepthGuard::error()); \
  }
