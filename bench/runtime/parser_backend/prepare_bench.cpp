// Preparing the template parser of a precedence-ladder expression table
// through the full road: the terminals' programs, the completion and the
// metadata (embedding and link grammar with stack effects) as fork-join
// parts, against the same parts one after the other, and the metadata part
// alone.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/glr/table/table_driver.hpp"
#include "zorvane/parser_dwa/templates/native/native_table_index.hpp"
#include "zorvane/parser_dwa/templates/native/program/program_compiler.hpp"
#include "zorvane/runtime/parser_backend/prepare.hpp"

namespace zorvane::runtime::parser_backend {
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
  auto table = glr::build_table_with_direct_regular_policy(glr::AnalyzedGrammar::from_grammar_def(def),
                                                          glr::GlrTableConstruction::Lalr, false);
  if (!table) std::abort();
  return std::move(*table);
}

void run_full_road(benchmark::State& state, bool sequential) {
  const glr::GLRTable table = ladder_table(static_cast<uint32_t>(state.range(0)));
  if (sequential) {
    setenv("ZORVANE_DISABLE_MACRO_PARALLELISM", "1", 1);
  } else {
    unsetenv("ZORVANE_DISABLE_MACRO_PARALLELISM");
  }
  for (auto _ : state) {
    auto prepared = from_compiler_parts(table, nullptr, {}, std::nullopt, false, false);
    if (!prepared || !prepared->parser->embedding) std::abort();
    benchmark::DoNotOptimize(prepared);
  }
  unsetenv("ZORVANE_DISABLE_MACRO_PARALLELISM");
  state.counters["states"] = table.num_states;
  state.counters["terminals"] = table.num_terminals;
}

void full_road(benchmark::State& state) { run_full_road(state, false); }
void full_road_sequential(benchmark::State& state) { run_full_road(state, true); }

void metadata_alone(benchmark::State& state) {
  const glr::GLRTable table = ladder_table(static_cast<uint32_t>(state.range(0)));
  auto index = parser_dwa::templates::native::NativeTableIndex::create(table,
                                                                       std::vector<bool>(table.num_terminals, true));
  if (!index) std::abort();
  const auto compiler = parser_dwa::templates::native::program::ProgramCompiler::default_();
  for (auto _ : state) {
    auto meta = metadata(*index, compiler, std::nullopt);
    if (!meta || !meta->embedding) std::abort();
    benchmark::DoNotOptimize(meta);
  }
}

BENCHMARK(full_road)->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(full_road_sequential)->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(metadata_alone)->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zorvane::runtime::parser_backend
BENCHMARK_MAIN();
