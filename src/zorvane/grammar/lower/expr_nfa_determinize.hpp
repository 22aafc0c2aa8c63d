// Determinisation and minimisation of the label automata under expression
// automata (`ExprNFA`): the automaton's labels index its symbol table, and the
// result is the minimal deterministic automaton over the same labels.
//
// `determinize_label_nfa` copies an automaton that is already deterministic
// (one start state, no epsilon edge, at most one target per label) state by
// state in breadth-first order; anything else goes through a subset
// construction. Both number DFA states in breadth-first discovery order from
// the start (state 0), labels ascending within a state, so the result depends
// only on the input. Out-of-range start states, labelled targets and epsilon
// targets are ignored; an automaton without states or start states gives one
// non-accepting state.
//
// `determinize_and_minimize_label_nfa` then minimises: acyclic results with
// the acyclic minimiser (start state last, canonical post-order numbering),
// cyclic ones with the cyclic minimiser (start state 0). An automaton that is
// marked as already minimal only gets the canonical renumbering when acyclic.
//
// Limits: the subset construction stops with a compilation resource limit
// (unwinding; the compile entry turns it into an Error) past
// kMaxExprNfaSubsetStates DFA states, so a hostile automaton cannot exhaust
// memory.
//
// Cost: O(subsets x (members + edges)); closures reuse one stamp array.
// Threads: pure functions over const inputs; any number may run at once.
#pragma once

#include <cstddef>
#include <optional>

#include "zorvane/finite_automata/dfa.hpp"
#include "zorvane/finite_automata/nfa.hpp"

namespace zorvane::grammar {

using LabelNfa = finite_automata::unweighted_u32::nfa::NFA;
using LabelDfa = finite_automata::unweighted_u32::dfa::DFA;

inline constexpr size_t kMaxExprNfaSubsetStates = size_t{1} << 21;

LabelDfa determinize_label_nfa(const LabelNfa& nfa);

// `minimized_dfa` is the automaton's cached minimal DFA when it carries one;
// `is_minimized` says the NFA is a state-for-state copy of it.
LabelDfa determinize_and_minimize_label_nfa(const LabelNfa& nfa, bool is_minimized,
                                            const std::optional<LabelDfa>& minimized_dfa);

}  // namespace zorvane::grammar
