// Building expression automata (`ExprNFA`) and turning them into minimal
// deterministic automata over their symbol labels.
//
// `ExprNfaBuilder` interns symbols: an expression equal (GrammarExpr
// equality) to one interned before gets the earlier label, so labels are 0,
// 1, 2, ... in order of first interning and two labels never denote equal
// expressions. Callers set accepting flags and start states on `nfa`
// directly. Edges need a valid source state (an invalid one is a broken
// internal invariant); targets are not checked.
//
// `determinize_and_minimize` gives the minimal DFA of the automaton's label
// language (expr_nfa_determinize.hpp): from the cached DFA when the
// automaton is marked minimised and the cache is acyclic, else computed.
// `into_determinized_and_minimized` re-encodes an automaton as that DFA,
// keeping the symbols and caching the DFA.
//
// Threads: a builder belongs to one thread; the conversions only read their
// input and may run concurrently on different automata.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorvane/grammar/lower/expr_nfa_determinize.hpp"
#include "zorvane/grammar/model/expr_nfa.hpp"

namespace zorvane::grammar {

class ExprNfaBuilder {
 public:
  // One non-accepting state 0, start states [0], no symbols.
  ExprNfaBuilder();

  LabelNfa nfa;

  uint32_t add_state();
  // The label of `expr`, interning it when new. More than 2147483647
  // symbols is a broken internal invariant ("ExprNFA symbol table exceeded
  // i32 labels").
  int32_t add_symbol(GrammarExpr expr);
  int32_t add_transition(uint32_t source, GrammarExpr expr, uint32_t target);
  void add_labeled_transition(uint32_t source, int32_t label, uint32_t target);
  void add_epsilon(uint32_t source, uint32_t target);

  const std::vector<GrammarExpr>& symbols() const { return symbols_; }

  // No state names, no cached DFA, all flags clear.
  ExprNFA build() &&;
  std::pair<LabelNfa, std::vector<GrammarExpr>> into_nfa_and_symbols() &&;

 private:
  std::vector<GrammarExpr> symbols_;
  std::unordered_map<GrammarExpr, int32_t> symbol_ids_;
};

LabelDfa determinize_and_minimize(const ExprNFA& automaton);
ExprNFA into_determinized_and_minimized(ExprNFA automaton);

}  // namespace zorvane::grammar
