// Characterising every terminal of a precedence-ladder expression table:
// the reference driver against the native index and context, on one thread
// and on four.
#include <benchmark/benchmark.h>

#include <oneapi/tbb/task_arena.h>

#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/glr/table/table_driver.hpp"
#include "zorvane/parser_dwa/templates/characterize/drivers.hpp"
#include "zorvane/parser_dwa/templates/native/native_table_index.hpp"

namespace zorvane::parser_dwa::templates {
namespace {

// E_i -> E_i op_i E_{i+1} | E_{i+1} for i < levels; E_levels -> ( E_0 ) | id.
glr::GLRTable ladder_table(uint32_t levels) {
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
  return *glr::build_table_with_direct_regular_policy(glr::AnalyzedGrammar::from_grammar_def(def),
                                                     glr::GlrTableConstruction::Lalr, false);
}

void reference(benchmark::State& state) {
  const glr::GLRTable table = ladder_table(static_cast<uint32_t>(state.range(0)));
  tbb::task_arena arena(static_cast<int>(state.range(1)));
  size_t records = 0;
  for (auto _ : state) {
    auto p = arena.execute([&] { return characterize::characterize_terminals_profiled(table, table.num_terminals); });
    records = p.characterizations.size();
  }
  state.counters["states"] = table.num_states;
  state.counters["records"] = static_cast<double>(records);
}

void native_index(benchmark::State& state) {
  const glr::GLRTable table = ladder_table(static_cast<uint32_t>(state.range(0)));
  tbb::task_arena arena(static_cast<int>(state.range(1)));
  size_t entries = 0;
  for (auto _ : state) {
    arena.execute([&] {
      auto ix = native::NativeTableIndex::create(table, std::vector<bool>(table.num_terminals, true));
      entries = 0;
      for (const auto& group : ix->action_groups()) entries += ix->characterize_terminal(group.front())->escapes.size();
    });
  }
  state.counters["states"] = table.num_states;
  state.counters["escapes"] = static_cast<double>(entries);
}

BENCHMARK(reference)->Args({32, 1})->Args({32, 4})->Args({128, 1})->Args({128, 4})->Unit(benchmark::kMillisecond);
BENCHMARK(native_index)->Args({32, 1})->Args({32, 4})->Args({128, 1})->Args({128, 4})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorvane::parser_dwa::templates
BENCHMARK_MAIN();
