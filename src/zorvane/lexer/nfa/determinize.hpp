// Group sets for the subset construction of the lexer NFA.
//
// `compute_reachable_groups` gives every NFA state the groups accepted
// somewhere reachable from it (zero or more steps over byte and epsilon
// edges); it runs once per construction, linear in states plus edges (times
// the group-set width for two or more groups). `compute_subset_metadata`
// gives one subset its (finalizers, possible futures); it runs once per DFA
// state and allocates only its two results. With exactly one group both take
// a single-group road over flags and state bitmaps.
//
// Every set has the group count g as its length. Pure functions on the
// caller's thread; inputs are read-only.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/lexer/nfa/compressed_state_set.hpp"
#include "zorvane/lexer/nfa/nfa.hpp"

namespace zorvane::lexer {

// Subset construction is exponential in the worst case ('[ab]*a[ab]{24}').
// Past either budget it stops with a compilation resource limit, which the
// compile entry reports as an Error, instead of exhausting memory: at most
// this many DFA states, at most this many (word, bits) pairs held by all
// subsets together (16 bytes each), and at most this many closure words
// or-ed into target sets (a few seconds of work).
inline constexpr size_t kMaxSubsetDfaStates = size_t{1} << 22;
inline constexpr size_t kMaxSubsetPairs = size_t{1} << 25;
inline constexpr uint64_t kMaxSubsetWork = uint64_t{1} << 32;

namespace detail {
// Lowers the DFA-state budget so tests can reach it cheaply; 0 restores it.
void set_subset_state_budget_for_testing(size_t states);
}  // namespace detail

// One set of length g per state, in state order.
std::vector<BitSet> compute_reachable_groups(std::span<const NFAState> states, uint64_t g);

// (finalizers, futures) of the subset given by `pairs`. For g = 1 the two
// single-group masks (bit s: state s has a finalizer / reaches group 0) are
// required; a missing one is a broken invariant ("single-group finalizer mask
// missing", "single-group future mask missing"). Members or words outside the
// given arrays are a broken invariant.
std::pair<BitSet, BitSet> compute_subset_metadata(std::span<const NFAState> states,
                                                  std::span<const StateWord> pairs, uint64_t g,
                                                  std::span<const BitSet> reachable_groups,
                                                  const std::vector<uint64_t>* single_final_mask,
                                                  const std::vector<uint64_t>* single_future_mask);

// The direct road: an epsilon-free NFA with pairwise disjoint labels per
// state, copied state for state (start first, the others in ascending order),
// rows keyed by byte.
DFA determinize_epsilon_free_deterministic(const NFA& nfa, uint64_t g,
                                           std::span<const BitSet> reachable_groups);

}  // namespace zorvane::lexer
