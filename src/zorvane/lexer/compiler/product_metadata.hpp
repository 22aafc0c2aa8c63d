// Finalizer and possible-future group sets of product states.
//
// From a tuple: each live coordinate contributes its component's (accepting,
// live) flags to every group it serves (groups at or above the group count
// are dropped). For the single visible group: group 0 is final when it
// accepts, no group of its exclusion entry accepts and every group of its
// intersection entry accepts. For single-group products the futures come from
// reachability over the finished class graph: a state is live when a path of
// one or more transitions reaches an accepting state.
//
// Errors: only internal invariant failures (target ids out of range, epoch
// overflow). Threads: sequential; the CSR form yields cooperatively to the
// pool every k steps when given an interval k > 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/lexer/compiler/product_classes.hpp"
#include "zorvane/lexer/compiler/product_component.hpp"
#include "zorvane/lexer/compiler/product_state_store.hpp"
#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/ds/bit_set.hpp"

namespace zorvane::lexer {

// (finalizers, futures), both of bit length g.
std::pair<BitSet, BitSet> product_state_metadata_with_layout(
    std::span<const ProductComponent> components,
    const std::vector<std::vector<size_t>>& coordinate_groups, size_t g,
    const ProductStateTuple& tuple);

// Finalizer set of bit length 1 for the single visible group 0.
BitSet product_state_single_visible_finalizer_with_layout(
    std::span<const ProductComponent> components,
    const std::vector<std::vector<size_t>>& coordinate_groups, size_t g,
    const ProductStateTuple& tuple, const GroupRelationTable& exclusions,
    const GroupRelationTable& intersections);

// Rewrites the future set of every state 0..rows.size()-1 of `dfa`.
void set_single_group_futures_from_class_graph(DFA& dfa, const std::vector<ClassRow>& rows);

// One live flag per state.
std::vector<bool> compute_single_group_futures_from_class_graph_csr(
    std::span<const bool> accepting, std::span<const uint32_t> offsets,
    std::span<const uint32_t> targets, size_t yield_interval);

void set_single_group_futures_from_class_graph_csr(DFA& dfa, std::span<const uint32_t> offsets,
                                                   std::span<const uint32_t> targets,
                                                   size_t yield_interval);

}  // namespace zorvane::lexer
