#include "zorvane/glr/analysis/analyzed_grammar.hpp"

#include <deque>

#include <fmt/format.h>

#include "zorvane/lexer/ds/dense_set_budget.hpp"

namespace zorvane::glr {

namespace {

std::vector<std::vector<uint32_t>> group_rules_by_lhs(const std::vector<Rule>& rules, uint32_t n) {
  std::vector<std::vector<uint32_t>> by_lhs(n);
  for (uint32_t i = 0; i < rules.size(); ++i) {
    if (rules[i].lhs < n) by_lhs[rules[i].lhs].push_back(i);
  }
  return by_lhs;
}

void analyse(AnalyzedGrammar& g, uint32_t n, uint32_t start) {
  lexer::check_dense_set_family(uint64_t{n} * 2, uint64_t{g.num_terminals} + 1, "FIRST and FOLLOW sets");
  g.nullable = compute_nullable(g.rules, n);
  g.first = compute_first(g.rules, n, g.num_terminals, g.nullable);
  g.follow = compute_follow(g.rules, n, g.num_terminals, start, g.first, g.nullable);
  g.rules_by_lhs = group_rules_by_lhs(g.rules, n);
}

}  // namespace

AnalyzedGrammar AnalyzedGrammar::from_grammar_def(const grammar::GrammarDef& def) {
  AnalyzedGrammar g;
  g.num_terminals = static_cast<uint32_t>(def.terminals.size());
  g.special_token_terminals = BitSet(g.num_terminals);
  for (const grammar::Terminal& t : def.terminals) {
    if (t.kind() == grammar::TerminalKind::SpecialToken) g.special_token_terminals.set(t.id());
  }
  g.terminal_names.reserve(g.num_terminals);
  for (uint32_t i = 0; i < g.num_terminals; ++i) {
    g.terminal_names.push_back(def.terminal_display_name(i));
  }
  g.residual_isolation_classes = def.residual_isolation_classes;
  g.requires_global_terminal_observation = def.requires_global_terminal_observation;
  if (def.direct_regular_automaton) {
    g.direct_regular_automaton = def.direct_regular_automaton;
    return g;
  }
  const uint32_t n = def.num_nonterminals();
  check_nonterminal_id(n);
  g.rules.reserve(def.rules.size() + 1);
  g.rules.push_back(Rule{n, {nonterminal_symbol(def.start)}});
  g.rules.insert(g.rules.end(), def.rules.begin(), def.rules.end());
  g.num_nonterminals = n + 1;
  analyse(g, n + 1, n);
  g.nonterminal_names.reserve(n + 1);
  for (uint32_t i = 0; i <= n; ++i) {
    if (i == n) {
      g.nonterminal_names.push_back("<augmented-start>");
    } else if (auto it = def.nonterminal_names.find(i); it != def.nonterminal_names.end()) {
      g.nonterminal_names.push_back(it->second);
    } else {
      g.nonterminal_names.push_back(fmt::format("N{}", i));
    }
  }
  return g;
}

AnalyzedGrammar AnalyzedGrammar::from_composed_rules(std::vector<Rule> rules,
                                                     uint32_t num_terminals,
                                                     std::vector<std::string> terminal_names,
                                                     std::vector<std::string> nonterminal_names,
                                                     uint32_t start) {
  AnalyzedGrammar g;
  g.rules = std::move(rules);
  g.num_terminals = num_terminals;
  g.terminal_names = std::move(terminal_names);
  g.num_nonterminals = static_cast<uint32_t>(nonterminal_names.size());
  g.nonterminal_names = std::move(nonterminal_names);
  g.special_token_terminals = BitSet(num_terminals);
  g.requires_global_terminal_observation = true;
  analyse(g, g.num_nonterminals, start);
  return g;
}

std::set<uint32_t> AnalyzedGrammar::reachable_nonterminals() const {
  std::set<uint32_t> reached;
  std::deque<uint32_t> queue;
  const uint32_t start = analysis_start();
  reached.insert(start);
  queue.push_back(start);
  while (!queue.empty()) {
    const uint32_t a = queue.front();
    queue.pop_front();
    if (a >= rules_by_lhs.size()) continue;
    for (uint32_t pos : rules_by_lhs[a]) {
      for (const Symbol& s : rules[pos].rhs) {
        if (is_nonterminal(s) && reached.insert(s.id).second) queue.push_back(s.id);
      }
    }
  }
  return reached;
}

}  // namespace zorvane::glr
