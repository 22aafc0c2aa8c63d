// Commit programs for every terminal of a precedence-ladder expression table:
// the fused native compiler against the established road (pattern NFA,
// determinisation, minimisation, DEFAULT specialisation, commit split).
#include <benchmark/benchmark.h>

#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/glr/table/table_driver.hpp"
#include "zorvane/parser_dwa/templates/characterize/characterize.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/commit_split.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/default_specialization.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/template_automata.hpp"
#include "zorvane/parser_dwa/templates/native/program/program_compiler.hpp"

namespace zorvane::parser_dwa::templates {
namespace {

using characterize::TerminalCharacterization;

// E_i -> E_i op_i E_{i+1} | E_{i+1} for i < levels; E_levels -> ( E_0 ) | id.
// Terminals: op_0 .. op_{levels-1}, '(', ')', id.
std::vector<TerminalCharacterization> ladder_characterizations(uint32_t levels) {
  using glr::Symbol;
  std::vector<glr::Rule> rules;
  for (uint32_t i = 0; i < levels; ++i) {
    rules.push_back({i, {Symbol::nonterminal(i), Symbol::terminal(i), Symbol::nonterminal(i + 1)}});
    rules.push_back({i, {Symbol::nonterminal(i + 1)}});
  }
  rules.push_back({levels, {Symbol::terminal(levels), Symbol::nonterminal(0), Symbol::terminal(levels + 1)}});
  rules.push_back({levels, {Symbol::terminal(levels + 2)}});
  grammar::GrammarDef def;
  def.rules = std::move(rules);
  def.start = 0;
  for (uint32_t t = 0; t < levels + 3; ++t) def.terminals.push_back(grammar::Terminal::literal(t, {uint8_t(t)}));
  auto table = glr::build_table_with_direct_regular_policy(glr::AnalyzedGrammar::from_grammar_def(def),
                                                          glr::GlrTableConstruction::Lalr, false);
  std::vector<TerminalCharacterization> out;
  if (!table) return out;
  const auto index = characterize::build_characterization_index_for_terminal_count(*table, levels + 3);
  for (uint32_t t = 0; t < levels + 3; ++t) {
    if (auto c = characterize::try_characterize_terminal(*table, index, t)) out.push_back(std::move(*c));
  }
  return out;
}

void native(benchmark::State& state) {
  const auto cs = ladder_characterizations(static_cast<uint32_t>(state.range(0)));
  const native::program::ProgramCompiler compiler{false, true};
  size_t pop_states = 0;
  for (auto _ : state) {
    pop_states = 0;
    for (const auto& c : cs) pop_states += compiler.compile(c)->pop.states.size();
  }
  state.counters["terminals"] = static_cast<double>(cs.size());
  state.counters["pop_states"] = static_cast<double>(pop_states);
}

void established(benchmark::State& state) {
  const auto cs = ladder_characterizations(static_cast<uint32_t>(state.range(0)));
  size_t pop_states = 0;
  for (auto _ : state) {
    pop_states = 0;
    for (const auto& c : cs) {
      auto dfas = compile_dfa::Templates::dfas_from_characterizations({{0, c}});
      auto split = compile_dfa::try_split_commit_template_dfas(
          compile_dfa::specialize_template_dfa_defaults_for_commit_split_input(dfas.at(0)));
      pop_states += split->pop.states.size();
    }
  }
  state.counters["terminals"] = static_cast<double>(cs.size());
  state.counters["pop_states"] = static_cast<double>(pop_states);
}

BENCHMARK(native)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(established)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorvane::parser_dwa::templates
BENCHMARK_MAIN();
