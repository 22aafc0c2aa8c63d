// The product DFA: n >= 2 terminal expressions run at once. Each expression
// becomes a product component; a product state is a tuple of component
// states (one per live coordinate), expanded per shared byte class and
// expanded to bytes at the end.
//
// Numbering: states are numbered breadth-first from the start tuple (state
// 0); the successors of one state in first-touch class order. Class numbering
// is deterministic, so the numbering depends on nothing but the input (not on
// hashing, pointers or the thread count).
//
// Direct mode (v = 1 with group operations): the product carries group 0 only,
// evaluates the operations per state and reports ops_applied.
//
// Errors: internal invariant failures, and a product that passes 2^22 states
// unwinds as a resource limit (reported as a Compilation error) instead of
// exhausting memory. Threads: components, DFA class
// rows and the byte expansion run on the current pool; results are collected
// in input order. Environment switches are read on every call.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/compiler/product_component.hpp"
#include "zorvane/lexer/compiler/product_state_store.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"

namespace zorvane::lexer {

struct ProductDfaResult {
  DFA dfa;
  // The DFA already reflects the group operations and holds only group 0.
  bool ops_applied = false;
  std::optional<ProductBuildTrace> trace;
};

ProductDfaResult build_product_dfa(
    const std::vector<Expr>& exprs,
    const std::optional<std::vector<ProductComponentProfileLabel>>& labels, size_t visible,
    const GroupRelationTable& exclusions, const GroupRelationTable& intersections,
    bool want_trace, bool serial_small_product, bool compact_trace);

}  // namespace zorvane::lexer
