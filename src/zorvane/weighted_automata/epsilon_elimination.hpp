// Acyclic epsilon elimination and the token-determinism test of epsilon-free
// NWAs.
//
// `eliminate_acyclic_epsilons` folds every chain of epsilon edges into direct
// labelled edges and final weights: a state inherits what an epsilon target
// offers (its final weight and labelled edges), each restricted to the weight
// of the epsilon edge taken. The word weight of every word is kept. The
// result has the same state ids and start list; each label's list holds each
// target once (weights of one (label, target) united), targets ascending;
// empty weights are never stored.
//
// Errors (kind Compilation): "epsilon target out of range", "transition target
// out of range" (the first bad edge in state order, epsilons of a state before
// its labelled edges) and "epsilon elimination requires an acyclic NWA".
//
// Cost: linear in states and edges plus one intersection per (epsilon edge,
// inherited entry), memoised by operand identity for the call.
//
// Threads: runs on the caller's thread; the input is only read.
#pragma once

#include "zorvane/weighted_automata/error.hpp"
#include "zorvane/weighted_automata/nwa.hpp"

namespace zorvane::weighted_automata {

[[nodiscard]] Result<NWA> eliminate_acyclic_epsilons(const NWA& nwa);

// True when no state has an epsilon edge and, per state and label, the
// weights of the label's entries are pairwise disjoint (several targets under
// one label are fine when disjoint). True for an automaton without states.
bool is_token_deterministic_epsilon_free(const NWA& nwa);

}  // namespace zorvane::weighted_automata
