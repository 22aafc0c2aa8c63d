// Minimisation of the byte-level lexer DFA, with state mappings.
//
// Two states are merged when they have equal `finalizers` (BitSet equality:
// same words and length) and, for every byte, either both lack a transition
// or both move to merged states. A missing transition is a dead end of its
// own. Possible futures play no part; they are recomputed for the result. A
// cheaper topology pass may settle the result first and then leaves some
// equivalent states on cycles apart (see `topology_prerefine_partition`).
// Automata with epsilon edges are not minimised.
//
// Numbering: result state j is block j after the block holding state 0 has
// been swapped to the front, so the start state is always result state 0.
// Callers rely on the exact numbering.
//
// State mapping: one u32 per input state; entry i is the result state that
// stands for input state i, or kDroppedState for a removed state. Mappings
// of successive steps compose entry by entry (`compose_mappings`).
//
// These are free functions over `DFA` (the automaton type lives in its own
// module); the borrowed entry points never change their input and may run
// concurrently on one automaton, the owned ones reuse its storage. Targets
// at or past the state count are a broken invariant (unwinds as
// InternalInvariantViolation). Scratch is local to each call.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/nfa/hopcroft.hpp"

namespace zorvane::lexer {

inline constexpr uint32_t kDroppedState = 0xFFFFFFFFu;

using StateMapping = std::vector<uint32_t>;

// ---- Entry points ----
// A new minimal automaton; an automaton with epsilon edges comes back as an
// exact copy.
DFA minimize(const DFA& dfa);
// The same with the mapping (identity for an automaton with epsilon edges).
std::pair<DFA, StateMapping> minimize_with_state_mapping(const DFA& dfa);
// Consumes the automaton and minimises it without removing unreachable
// states; with epsilon edges or fewer than 2 states only its possible
// futures are recomputed.
DFA minimize_owned_reachable(DFA dfa);
// Keeps unreachable states (they may merge with reachable ones) and numbers
// the result canonically: result states ordered by their smallest input
// state. The mapping is total. Acyclic one-group automata take a one-pass
// fast path unless ZORVANE_DISABLE_FINITE_MASK_ACYCLIC_MINIMIZE is present.
// Prints one timing line when ZORVANE_PROFILE_TOKENIZER_TIMING is present.
std::pair<DFA, StateMapping> minimize_with_state_mapping_preserve_unreachable(DFA dfa);

// ---- Steps (exposed for the other minimisation variants and for tests) ----
// Input without epsilon edges: removes states unreachable from 0 (mapped to
// kDroppedState), then minimises.
std::pair<DFA, StateMapping> minimize_impl(const DFA& dfa);

// Blocks by equal `finalizers`, in order of their first state; states
// ascending within a block.
StatePartition partition_by_finalizers(const DFA& dfa);

// Outcome of the topology pre-refinement.
struct TopologyFinal {
  std::vector<StateBlock> blocks;  // one state each
};
struct TopologyRefined {
  StatePartition partition;  // some block holds two or more states
};
struct TopologyUnusable {};  // every state alone, but there is a self-loop
using TopologyPrerefinement = std::variant<TopologyFinal, TopologyRefined, TopologyUnusable>;

TopologyPrerefinement topology_prerefine_partition(const DFA& dfa,
                                                   std::span<const uint32_t> state_to_block);

// Per state, its distinct byte-transition targets, ascending.
std::vector<std::vector<size_t>> dedup_adjacency(const DFA& dfa);

// Zeroes the possible-future words within the group count's word prefix.
void clear_possible_futures_for_minimization(DFA& dfa);

// Keeps the states reachable from `roots` over byte transitions, renumbered
// ascending; returns the automaton untouched with the identity mapping when
// every state is reachable.
std::pair<DFA, StateMapping> remove_unreachable_states_with_roots_with_mapping(
    DFA dfa, std::span<const uint32_t> roots);

// A new automaton with one state per non-empty block (block of state 0
// first), taken from each block's first state; possible futures recomputed.
// The mapping sends every state to its block's number.
std::pair<DFA, StateMapping> rebuild_from_blocks_with_mapping(const DFA& dfa,
                                                              std::vector<StateBlock> blocks);

// The same, reusing the consumed automaton's states. With a live mask (one
// flag per old state) each result state's possible futures become the
// one-bit set "some byte target is live" and are not recomputed. A block
// without representative is a broken invariant ("partition representative
// missing").
std::pair<DFA, StateMapping> rebuild_owned_from_blocks_with_mapping_impl(
    DFA dfa, std::vector<StateBlock> blocks, const std::vector<uint8_t>* live_mask);

// Entry i = second[first[i]], or kDroppedState where first[i] is.
StateMapping compose_mappings(std::span<const uint32_t> first, std::span<const uint32_t> second);

}  // namespace zorvane::lexer
