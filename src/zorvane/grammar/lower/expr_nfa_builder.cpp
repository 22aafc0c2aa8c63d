#include "zorvane/grammar/lower/expr_nfa_builder.hpp"

#include <limits>

#include "zorvane/invariant/invariant.hpp"

namespace zorvane::grammar {

ExprNfaBuilder::ExprNfaBuilder() : nfa(LabelNfa::new_()) {}

uint32_t ExprNfaBuilder::add_state() { return nfa.add_state(); }

int32_t ExprNfaBuilder::add_symbol(GrammarExpr expr) {
  if (auto it = symbol_ids_.find(expr); it != symbol_ids_.end()) return it->second;
  if (symbols_.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    invariant::fail_internal_invariant("ExprNFA symbol table exceeded i32 labels");
  }
  const auto label = static_cast<int32_t>(symbols_.size());
  symbols_.push_back(expr);
  symbol_ids_.emplace(std::move(expr), label);
  return label;
}

int32_t ExprNfaBuilder::add_transition(uint32_t source, GrammarExpr expr, uint32_t target) {
  const int32_t label = add_symbol(std::move(expr));
  nfa.add_transition(source, label, target);
  return label;
}

void ExprNfaBuilder::add_labeled_transition(uint32_t source, int32_t label, uint32_t target) {
  nfa.add_transition(source, label, target);
}

void ExprNfaBuilder::add_epsilon(uint32_t source, uint32_t target) {
  nfa.add_epsilon(source, target);
}

ExprNFA ExprNfaBuilder::build() && { return ExprNFA(std::move(nfa), std::move(symbols_)); }

std::pair<LabelNfa, std::vector<GrammarExpr>> ExprNfaBuilder::into_nfa_and_symbols() && {
  return {std::move(nfa), std::move(symbols_)};
}

LabelDfa determinize_and_minimize(const ExprNFA& automaton) {
  return determinize_and_minimize_label_nfa(automaton.nfa, automaton.is_minimized,
                                            automaton.minimized_dfa);
}

ExprNFA into_determinized_and_minimized(ExprNFA automaton) {
  LabelDfa m = determinize_and_minimize(automaton);
  LabelNfa nfa;
  nfa.states.resize(m.states.size());
  if (!m.states.empty()) nfa.start_states.push_back(m.start_state);
  for (size_t s = 0; s < m.states.size(); ++s) {
    nfa.states[s].is_accepting = m.states[s].is_accepting;
    for (const auto& [label, target] : m.states[s].transitions) {
      nfa.states[s].transitions[label].push_back(target);
    }
  }
  ExprNFA out(std::move(nfa), std::move(automaton.symbols));
  out.minimized_dfa = std::move(m);
  out.is_minimized = true;
  return out;
}

}  // namespace zorvane::grammar
