// Which possible-match collector runs, and which vocabulary-equivalence
// mode, from the lexer's shape, the sizes of the demand and the switches
// (read on every call):
//   batched demand  ZORVANE_PM_BATCHED_DEMAND_COLLECT (untrimmed 0/false in
//                   any case: off; other values on; unset: on exactly with
//                   scalar dispatch), only with scalar dispatch or no epsilon
//                   edges, and only for 1 to 128 demanded terminals (its
//                   masks hold no more);
//   NFA powerset    only with epsilon edges and no scalar dispatch;
//                   ZORVANE_PM_NFA_POWERSET_COLLECT (trimmed 0/false off,
//                   other values on; unset: relevant <= 65536 and terminals
//                   <= 256, or relevant <= 12000);
//   sparse root     always with epsilon edges and no scalar dispatch; else
//                   unless ZORVANE_PM_SPARSE_ROOT_COLLECT is untrimmed 0/false
//                   and within the query-state and terminal limits;
//   interval trie   otherwise.
// The first that applies runs, in that order.
#pragma once

#include <cstdint>
#include <string_view>

namespace zorvane::compiler::constraint_possible_matches {

enum class PossibleMatchCollector : uint8_t { BatchedDemand, NfaPowerset, SparseRoot, IntervalTrie };

PossibleMatchCollector choose_possible_match_collector(bool scalar_dispatch, bool epsilon_edges, uint64_t query_states,
                                                       uint64_t demanded_terminals, uint64_t relevant_states);

// "nfa_exact" with epsilon edges; else "naive" when ZORVANE_PM_VOCAB_EQUIV_NAIVE
// is untrimmed 1 or true in any case; else "fast".
std::string_view pm_vocab_equivalence_mode(bool epsilon_edges);

// ZORVANE_PM_VOCAB_EQUIV: trimmed 0 or false in any case is off, any other
// value (empty too) on; unset is off.
bool pm_vocab_equivalence_enabled();

}  // namespace zorvane::compiler::constraint_possible_matches
