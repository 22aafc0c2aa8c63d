// Nested group operations: the Intersect and Exclude nodes of a terminal
// expression that do not sit on the left spine at its top.
//
// The product compiler builds the top-level chain of group operations as a
// product of component automata; every other group operation must become a
// finished `Dfa` leaf before the expression reaches the byte NFA builder,
// which refuses group operations. This header holds the tree walks that
// find, count and split group operations, two structural rewrites used by
// the structural expression pairs, and the materialisation pass.
//
// Limits: materialisation refuses an input nested deeper than the walk guard
// before copying anything, and a cache whose entries outgrow their budget
// (see `held_transitions`) unwinds as a resource limit.
//
// Walk rules shared by every function: Repeat -> body, Shared -> held
// expression, Seq/Choice -> items in order, group operation -> left then
// right operand; U8Seq, U8Class, Dfa and Epsilon are leaves.
//
// `NestedGroupOpCache` belongs to one compile task (never shared between
// threads); a group operation met twice under one cache is compiled once.
// Materialisation recurses through the compile plan and the product
// compiler with the same cache. Walks are depth guarded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"

namespace zorvane::lexer {

// Expression -> count; keys hashed and compared structurally.
using ExprCountMap = absl::flat_hash_map<Expr, uint64_t>;

struct NestedGroupOpCache {
  // Every group operation this cache has materialised, keyed by the whole
  // subtree (operands included).
  absl::flat_hash_map<Expr, std::shared_ptr<const DFA>> entries;
  // Group operations answered from `entries`.
  uint64_t hits = 0;
  // Group operations compiled here.
  uint64_t misses = 0;
  // Total and longest single miss, in milliseconds.
  double compiled_ms = 0.0;
  double max_compile_ms = 0.0;
  // What `entries` holds: byte transitions of its DFAs and expression nodes
  // of its keys. Every nested level keeps its own DFA and subtree, so a
  // hostile nesting holds depth times size; past kMaxNestedGroupOpTransitions
  // or kMaxNestedGroupOpKeyNodes the compile unwinds as a resource limit
  // instead of exhausting memory.
  uint64_t held_transitions = 0;
  uint64_t held_key_nodes = 0;
};

inline constexpr uint64_t kMaxNestedGroupOpTransitions = uint64_t{1} << 28;
inline constexpr uint64_t kMaxNestedGroupOpKeyNodes = uint64_t{1} << 24;

// (base, exclusion operands, intersection operands), operands in the order
// met from the innermost operation outwards.
struct SplitGroupOps {
  Expr base;
  std::vector<Expr> exclusions;
  std::vector<Expr> intersections;
};

bool expr_contains_group_op(const Expr& expr);
// Intersect and Exclude nodes reachable by the walk rules, nested ones included.
size_t group_op_node_count(const Expr& expr);
// Adds one per reachable group operation (key: a copy of its subtree) and
// continues into both operands.
void count_nested_group_ops(const Expr& expr, ExprCountMap& counts);
// Splits the left spine of group operations (looking through Shared nodes
// that hold one). ((a & b) - c) & d gives base a, exclusions [c],
// intersections [b, d].
SplitGroupOps split_top_level_group_ops(const Expr& expr);
// For a Seq with exactly one intersection element X & Y (directly or held by
// one Shared level): Intersect(seq with X, seq with Y), each optimized.
std::optional<Expr> lift_single_nested_intersection(const Expr& expr);
// One visible group built from plan-shaped pieces: component 0 with every
// exclusion applied, then every intersection; each component used exactly
// once. Absent when the pieces do not have that shape.
std::optional<Expr> rebuild_single_visible_group_expression(std::span<const Expr> components,
                                                            const GroupRelationTable& exclusions,
                                                            const GroupRelationTable& intersections);
// Replaces every group operation the walk reaches by a Dfa leaf, compiled
// once per distinct subtree through `cache`.
Expr materialize_nested_group_ops(Expr expr, NestedGroupOpCache& cache);

}  // namespace zorvane::lexer
