// A nesting guard for the recursive walks of the lexer compiler over
// terminal expressions.
//
// Expressions arrive from grammars, JSON Schemas and saved records, so their
// depth is chosen by the input. Every recursive walk in this folder opens a
// guard per level; past kMaxExprNestingDepth levels on one thread the compile
// unwinds as a resource limit (reported at the compile entry as a Compilation
// error) instead of overflowing the stack.
//
// Walks that copy a subtree before descending into it (the nested group-op
// pass copies operands and keeps subtree keys) would copy a hostile tree once
// per level before the guard trips; their entries check the whole tree first
// with `check_expr_nesting_depth`, an explicit-stack walk that fails the same
// way, so a deep input costs one linear pass instead of a quadratic amount of
// copies.
//
// Cost: one thread-local increment and decrement per level. The count is per
// thread; a pool worker that runs a nested task while it waits adds that
// task's levels to its own, which can only make the guard stricter, exactly
// like the real stack it protects.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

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

// Fails exactly as ExprDepthGuard would when some path of `expr` nests
// deeper than kMaxExprNestingDepth (every node counts, Shared included).
// Linear in the nodes reached; no recursion. An expression held by several
// Shared handles is walked again only when met deeper than before.
template <class E>
void check_expr_nesting_depth(const E& expr) {
  std::unordered_map<const E*, uint32_t> shared_depth;
  std::vector<std::pair<const E*, uint32_t>> stack;
  stack.emplace_back(&expr, 1);
  while (!stack.empty()) {
    auto [e, depth] = stack.back();
    stack.pop_back();
    if (depth > kMaxExprNestingDepth) {
      invariant::fail_compilation_resource_limit(
          "terminal expression nesting is deeper than 2048 levels");
    }
    const uint32_t next = depth + 1;
    if (auto* n = e->template as<typename E::SeqNode>()) {
      for (const E& item : n->items) stack.emplace_back(&item, next);
    } else if (auto* c = e->template as<typename E::ChoiceNode>()) {
      for (const E& item : c->items) stack.emplace_back(&item, next);
    } else if (auto* r = e->template as<typename E::RepeatNode>()) {
      stack.emplace_back(r->expr.get(), next);
    } else if (auto* i = e->template as<typename E::IntersectNode>()) {
      stack.emplace_back(i->expr.get(), next);
      stack.emplace_back(i->intersect.get(), next);
    } else if (auto* x = e->template as<typename E::ExcludeNode>()) {
      stack.emplace_back(x->expr.get(), next);
      stack.emplace_back(x->exclude.get(), next);
    } else if (auto* sh = e->template as<typename E::SharedNode>()) {
      auto [it, fresh] = shared_depth.try_emplace(sh->expr.get(), next);
      if (!fresh && it->second >= next) continue;
      it->second = next;
      stack.emplace_back(sh->expr.get(), next);
    }
  }
}

// Follows Shared wrappers down to the first other node.
template <class E>
const E& strip_shared(const E& e) {
  const E* cur = &e;
  while (auto* s = cur->template as<typename E::SharedNode>()) cur = s->expr.get();
  return *cur;
}

}  // namespace zorvane::lexer::detail
