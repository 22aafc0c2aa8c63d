// A precedence-ladder expression table shared by the benchmarks that
// characterise or prepare a table whose size grows with one parameter:
// E_i -> E_i op_i E_{i+1} | E_{i+1} for i < levels; E_levels -> ( E_0 ) | id.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/glr/table/table_driver.hpp"

namespace zorvane::bench {

inline glr::GLRTable ladder_table(uint32_t levels) {
  using glr::Symbol;
  grammar::GrammarDef def;
  for (uint32_t i = 0; i < levels; ++i) {
    def.rules.push_back({i, {Symbol::nonterminal(i), Symbol::terminal(i), Symbol::nonterminal(i + 1)}});
    def.rules.push_back({i, {Symbol::nonterminal(i + 1)}});
  }
  def.rules.push_back({levels, {Symbol::terminal(levels), Symbol::nonterminal(0), Symbol::terminal(levels + 1)}});
  def.rules.push_back({levels, {Symbol::terminal(levels + 2)}});
  def.start = 0;
  for (uint32_t t = 0; t < levels + 3; ++t) def.terminals.push_back(grammar::Terminal::literal(t, {uint8_t(t)}));
  auto table = glr::build_table_with_direct_regular_policy(glr::AnalyzedGrammar::from_grammar_def(def),
                                                          glr::GlrTableConstruction::Lalr, false);
  if (!table) std::abort();
  return std::move(*table);
}

}  // namespace zorvane::bench
