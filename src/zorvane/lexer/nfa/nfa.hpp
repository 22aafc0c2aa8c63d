// The lexer NFA: the lexer compiler's intermediate byte automaton, and the
// road from it to a minimal byte-keyed lexer DFA.
//
// An NFA state has byte-set labelled transitions (labels may overlap, repeat
// or be empty), epsilon edges (duplicates and self-loops allowed) and the
// terminal groups it accepts. A state's id is its position in `states`.
// The compiler builds an NFA from `build_states(1)` with start 0, fills the
// three lists directly, calls `condense_epsilon_sccs` and then
// `to_minimized_dfa`, and drops the NFA.
//
// Invariants every operation relies on: every transition and epsilon target
// and `start` lie below the state count (so there is at least one state). A
// violation is a programming error: the operation unwinds as a broken
// internal invariant (InternalInvariantViolation) and yields nothing.
//
// Group count: one more than the largest finalizer id, or 0 without any
// finalizer; every group set produced here has that length.
//
// Cost: determinisation is linear in the produced subsets times their
// per-class work (the alphabet is cut to byte classes); past the budgets in
// determinize.hpp it stops with a compilation resource limit. Condensation is linear in states plus epsilon
// edges.
//
// Threads: plain values; every operation runs on the caller's thread and
// shares nothing, so different NFAs may be processed concurrently. The
// profile switch ZORVANE_PROFILE_TOKENIZER_TIMING (presence) is read afresh
// on every call.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/lexer/dfa/dfa.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"

namespace zorvane::lexer {

struct NFAState {
  // (label, target) in insertion order.
  std::vector<std::pair<U8Set, uint32_t>> transitions;
  // In insertion order; duplicates and self-loops allowed.
  std::vector<uint32_t> epsilon_targets;
  // Terminal groups accepted here, iterated ascending.
  std::set<uint32_t> finalizers;

  friend bool operator==(const NFAState&, const NFAState&) = default;
};

// For each byte class (by id), its bytes in ascending order.
using ByteClassTable = std::vector<std::vector<uint8_t>>;

struct NFA {
  std::vector<NFAState> states;
  uint32_t start = 0;

  // Merges every strongly connected component of the epsilon graph into one
  // state. After a rebuild every epsilon edge leads to a lower-numbered state
  // and no state has an epsilon self-loop; when every component is a single
  // state the NFA is left exactly as it was. Never leaves the NFA
  // half-changed.
  void condense_epsilon_sccs();

  // Subset construction. On the direct road (no epsilon edges, pairwise
  // disjoint labels per state) the rows are keyed by byte and no class table
  // is returned; on the general road the rows are keyed by byte-class id and
  // the class table is returned. DFA state 0 is the start subset.
  std::pair<DFA, std::optional<ByteClassTable>> determinize_impl() const;

  // Determinises, minimises and expands class rows back to byte rows.
  DFA to_minimized_dfa() const;

  friend bool operator==(const NFA&, const NFA&) = default;
};

// n states with no transitions, no epsilon targets and no finalizers.
std::vector<NFAState> build_states(size_t n);

// One byte-keyed row per state of a class-keyed DFA, in state order. A class
// id at or past the table's size is a broken invariant.
std::vector<CharTransitions<uint32_t>> expand_byte_class_transitions(
    std::span<const DFAState> states, const ByteClassTable& class_bytes);

// The flat epsilon table of the subset construction: the epsilon targets of
// state s are targets[offsets[s] .. offsets[s + 1]).
struct EpsilonTable {
  std::vector<uint32_t> offsets;
  std::vector<uint32_t> targets;
};

// Depth-first post-order over epsilon edges from `u`, appending each visited
// state with at least one epsilon edge after all its epsilon targets. Uses an
// explicit stack; the visiting order is that of the recursive definition.
// Out-of-range ids are a broken invariant.
void dfs_selective_post_order(uint32_t u, const EpsilonTable& eps,
                              std::span<const uint32_t> eps_count, std::vector<uint8_t>& visited,
                              std::vector<uint32_t>& out);

}  // namespace zorvane::lexer
