// Exclusion and intersection compile plans: the input of the product
// compiler (`compile_with_plan_internal_options`).
//
// A plan turns a list of visible terminal expressions into product groups:
// the materialised bases of the visible expressions first (group i is
// visible expression i), then every top-level branch operand as an internal
// group, visiting the visible expressions in order and, within one, its
// exclusion operands before its intersection operands. The maps tie each
// visible group to the groups that remove acceptance from it (exclusions) or
// that must accept too (intersections); empty sets are never stored.
// Nested group operations are already materialised into Dfa leaves, so the
// product compiler only sees operations at the top.
//
// Plans are plain values owned by their caller and consumed by the compiler.
// Building one may compile nested group operations (through the cache) and,
// for many large terminals, runs one task per expression on the current
// oneTBB arena; both roads give the same plan.
//
// Broken caller contracts (label count) and a group operation that survives
// materialisation unwind as internal invariant violations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/compiler/nested_group_ops.hpp"
#include "zorvane/lexer/compiler/product_component.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"

namespace zorvane::lexer {

struct ExclusionCompilePlan {
  // One expression per product group: visible bases, then branch operands.
  std::vector<Expr> groups;
  // One label per group when the caller gave labels; a label's `origin` is
  // "visible", "internal_exclusion" or "internal_intersection" and `shared`
  // tells whether the labelled expression holds a Shared node.
  std::optional<std::vector<ProductComponentProfileLabel>> labels;
  // Visible group -> its exclusion groups (non-empty sets only).
  GroupRelationTable exclusions;
  // Visible group -> its intersection groups (non-empty sets only).
  GroupRelationTable intersections;
  // Groups 0 .. visible_groups - 1 are visible.
  size_t visible_groups = 0;
  // Set only by the local small-product builder of the tokenizer builders.
  bool local_small_product = false;
};

// A fresh cache for the build; prints the nested_group_ops cache line when
// ZORVANE_PROFILE_TOKENIZER_TIMING is present and something was compiled.
ExclusionCompilePlan build_exclusion_compile_plan_with_labels(
    std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels);
// The same with the caller's cache; its counters grow by the work done.
ExclusionCompilePlan build_exclusion_compile_plan_with_labels_and_cache(
    std::span<const Expr> exprs, std::optional<std::span<const std::string>> labels,
    NestedGroupOpCache& cache);

// (exclusions, intersections) along the left spine at the top.
std::pair<size_t, size_t> outer_group_op_counts(const Expr& expr);
// The shape `base & other` with no further top-level group operation.
bool expression_supports_deferred_dense_runtime(const Expr& expr);

}  // namespace zorvane::lexer
