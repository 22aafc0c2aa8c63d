// ExprNFA: the language of one grammar rule as a nondeterministic automaton
// whose edge labels index the automaton's own table of grammar-expression
// symbols (label k reads one string of `symbols[k]`). It is the payload of
// the GrammarExpr variant `ExprNFA` and only valid as a rule's whole body.
//
// This header holds the value: its fields, equality, hashing and copying.
// Building (the interning builder) and determinisation live with the
// lowering, which is their only consumer besides the front ends.
//
// Invariants consumers rely on (lowering checks them and refuses the rule
// otherwise): every label is non-negative and below `symbols.size()`; every
// target, epsilon target and start state is a valid state id.
//
// Flags (each producer sets one combination):
//   is_minimized           `nfa` is the state-for-state copy of `minimized_dfa`
//   direct_emit            lowering emits the states directly as nonterminals
//   direct_regular_parser  lowering stores `nfa` as the flat grammar's
//                          direct-regular automaton (with direct_emit)
//
// Equality and hashing look at the states, the start states and the symbols
// only; state names, the cached DFA and the flags are ignored, so two
// automata differing only there are equal and hash alike.
//
// Ownership: owns everything, the cached DFA included; copying copies every
// field. Threads: a plain value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zorvane/finite_automata/dfa.hpp"
#include "zorvane/finite_automata/nfa.hpp"
#include "zorvane/grammar/model/grammar_expr.hpp"

namespace zorvane::grammar {

class ExprNFA {
 public:
  finite_automata::unweighted_u32::nfa::NFA nfa;
  std::vector<GrammarExpr> symbols;
  std::optional<std::vector<std::string>> state_names;
  std::optional<finite_automata::unweighted_u32::dfa::DFA> minimized_dfa;
  bool is_minimized = false;
  bool direct_emit = false;
  bool direct_regular_parser = false;

  ExprNFA() = default;
  ExprNFA(finite_automata::unweighted_u32::nfa::NFA nfa, std::vector<GrammarExpr> symbols)
      : nfa(std::move(nfa)), symbols(std::move(symbols)) {}

  // Sets `state_names` (replacing earlier ones); the count is not checked.
  ExprNFA with_state_names(std::vector<std::string> names) &&;

  ExprNFA clone() const { return *this; }

  friend bool operator==(const ExprNFA& a, const ExprNFA& b);

  // Feeds the state count; per state its accepting flag, its transitions
  // (count, then each label and its target list) and its epsilons; the start
  // states; the symbol count and each symbol.
  void hash_into(GrammarExprHashSink& sink) const;
  // The part of that feed before the symbol count (the automaton alone).
  void hash_automaton_into(GrammarExprHashSink& sink) const;
  uint64_t hash() const;
};

}  // namespace zorvane::grammar
