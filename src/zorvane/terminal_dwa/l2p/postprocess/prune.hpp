// Shared primitives of the L2P terminal NWA post-processing passes: compact
// renumbering of a chosen subset of states, the Kahn topological order, the
// reachable and co-reachable prunes and the longest labelled path to a final
// state.
//
// Edge terms: an edge is one entry of a state's epsilon list or of one of its
// per-label lists; an edge's weight is empty when `Weight::is_empty` says so.
//
// Every function runs on the caller's thread in time linear in states plus
// edges (plus the ordered label walks) and keeps nothing between calls. A
// rewriting function that returns true has replaced the state list and the
// start list, which empties the NWA's cached facts; one that returns false
// has not touched the NWA, and allocates nothing before it knows.
//
// Broken preconditions unwind as internal invariant violations: `keep`
// shorter than the state count while some entry is false, a start state
// outside the state range where a pass must read it, and an edge target
// outside the range in the order, the co-reachable prune and the depth.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "zorvane/weighted_automata/nwa.hpp"

namespace zorvane::terminal_dwa::l2p::postprocess {

using weighted_automata::NWA;
using weighted_automata::StateId;

// Keeps the states whose `keep` entry is true, renumbered 0, 1, ... in their
// old order; edges and start entries into removed states go, a label whose
// list empties goes, an emptied epsilon list stays. With
// `drop_empty_weights` surviving edges with empty weights go too, but only
// when some state is removed. Returns true when the NWA was rewritten (false
// for an empty `keep` or one that keeps everything).
bool retain_nwa_states(NWA& nwa, std::span<const bool> keep, bool drop_empty_weights);

// Kahn's order over every edge (weights ignored), ties first in first out
// from the states of in-degree 0 in increasing id. Shorter than the state
// count exactly when the NWA has a cycle.
std::vector<StateId> topological_order(const NWA& nwa);

// Drops the states that no edge path from a start state reaches (edges with
// empty weights count). True when states were removed.
bool prune_unreachable_states(NWA& nwa);

// Drops the states from which no state with a present, non-empty final
// weight is reached along edges with non-empty weights; when anything is
// dropped, surviving edges with empty weights are dropped as well. True when
// states were removed.
bool prune_non_coreachable_states(NWA& nwa);

// The largest number of labelled edges on a path of non-empty weights from a
// start state to a state with a non-empty final weight (epsilon edges count
// zero). Absent when the NWA is cyclic or no such path exists.
std::optional<size_t> max_structural_label_depth_to_final(const NWA& nwa);

}  // namespace zorvane::terminal_dwa::l2p::postprocess
