// The table passes on a 200-rule grammar: the legacy table straight from the
// builder (passes off) against the same table after the pass pipeline
// (passes on, and on without the unit-reduction inlining or without the
// suffix quotient), with the state counts, and the row merge, the inlining
// and the suffix quotient alone.
#include <benchmark/benchmark.h>

#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/glr/table/core_merged.hpp"
#include "zorvane/glr/table/lr1.hpp"
#include "zorvane/glr/table/pass_pipeline.hpp"
#include "zorvane/glr/table/row_merge.hpp"
#include "zorvane/glr/table/suffix_quotient.hpp"
#include "zorvane/glr/table/unit_inline.hpp"

#include <cstdlib>

namespace zorvane::glr {
namespace {

// 200 rules over 40 nonterminals in layers (precedence-climbing shape with
// brackets back to the top) and 24 terminals.
AnalyzedGrammar layered_grammar() {
  constexpr uint32_t kLayers = 40, kTerminals = 24;
  auto T = [](uint32_t id) { return Symbol::terminal(id); };
  auto N = [](uint32_t id) { return Symbol::nonterminal(id); };
  std::vector<Rule> r;
  for (uint32_t i = 0; i < kLayers; ++i) {
    const uint32_t next = i + 1 < kLayers ? i + 1 : 0;
    const uint32_t op = i % 20;
    if (i + 1 < kLayers) {
      r.push_back({i, {N(i), T(op), N(next)}});
      r.push_back({i, {N(next)}});
      r.push_back({i, {T(20), N(i), T(21)}});
      r.push_back({i, {N(next), T(22), N(next)}});
      r.push_back({i, {T(23), T(op)}});
    } else {
      r.push_back({i, {T(20), N(0), T(21)}});
      r.push_back({i, {T(22)}});
      r.push_back({i, {T(23)}});
      r.push_back({i, {T(op), N(0)}});
      r.push_back({i, {T(op)}});
    }
  }
  grammar::GrammarDef def;
  def.rules = std::move(r);
  def.start = 0;
  for (uint32_t t = 0; t < kTerminals; ++t) {
    def.terminals.push_back(grammar::Terminal::literal(t, {static_cast<uint8_t>('a' + t)}));
  }
  return AnalyzedGrammar::from_grammar_def(def);
}

const AnalyzedGrammar& grammar() {
  static const AnalyzedGrammar g = layered_grammar();
  return g;
}

// Arg 0: builder only; arg 1: builder and the pass pipeline; arg 2: the
// pipeline without the inlining; arg 3: the pipeline without the quotient.
void BM_Layered200LegacyTablePasses(benchmark::State& state) {
  const bool passes = state.range(0) != 0;
  const char* off = state.range(0) == 2   ? "ZORVANE_DISABLE_UNIT_REDUCTION_INLINING"
                    : state.range(0) == 3 ? "ZORVANE_DISABLE_RECOGNIZER_SUFFIX_QUOTIENT"
                                          : nullptr;
  if (off) setenv(off, "1", 1);
  uint32_t built = 0, states = 0;
  for (auto _ : state) {
    LR1Automaton a = build_lr1_item_sets_with_preclosure_reuse(grammar(), true);
    GLRTable table = build_legacy_row_bisim_table(grammar(), a.item_sets, a.transitions);
    built = table.num_states;
    if (passes) {
      PipelineTimings timings{std::chrono::steady_clock::now(), 0, 0, table.num_states};
      run_table_pass_pipeline(table, BitSet(table.num_terminals), timings);
    }
    states = table.num_states;
    benchmark::DoNotOptimize(table);
  }
  if (off) unsetenv(off);
  static const char* const kLabels[] = {"passes off", "passes on", "passes on, no inlining", "passes on, no quotient"};
  state.SetLabel(kLabels[state.range(0)]);
  state.counters["built_states"] = built;
  state.counters["states"] = states;
}

// The merged table through the unit-reduction inlining alone, then the
// suffix quotient alone (on the inlined table, where stack shifts exist).
void BM_Layered200InliningAndQuotient(benchmark::State& state) {
  LR1Automaton a = build_lr1_item_sets_with_preclosure_reuse(grammar(), true);
  GLRTable merged = build_legacy_row_bisim_table(grammar(), a.item_sets, a.transitions);
  merge_identical_rows(merged);
  merged.rebuild_advance_rows_from_actions();
  const bool quotient = state.range(0) != 0;
  GLRTable inlined = merged;
  (void)collapse_sr_unit_reductions_with_compatible_gotos_except(inlined, BitSet(inlined.num_terminals));
  inlined.extend_advance_rows_from_actions();
  uint64_t changed = 0;
  uint32_t states = 0;
  for (auto _ : state) {
    state.PauseTiming();
    GLRTable table = quotient ? inlined : merged;
    state.ResumeTiming();
    if (quotient) {
      changed = quotient_recognizer_stack_suffixes_except(table, BitSet(table.num_terminals)).changed_cells;
    } else {
      changed = collapse_sr_unit_reductions_with_compatible_gotos_except(table, BitSet(table.num_terminals))
                    .changed_states.size();
    }
    states = table.num_states;
    benchmark::DoNotOptimize(table);
  }
  state.SetLabel(quotient ? "suffix quotient" : "unit inlining");
  state.counters["input_states"] = quotient ? inlined.num_states : merged.num_states;
  state.counters["states"] = states;
  state.counters["changed"] = static_cast<double>(changed);
}

// The full row merge alone on the built table.
void BM_Layered200RowMerge(benchmark::State& state) {
  LR1Automaton a = build_lr1_item_sets_with_preclosure_reuse(grammar(), true);
  const GLRTable built = build_legacy_row_bisim_table(grammar(), a.item_sets, a.transitions);
  uint32_t states = 0;
  for (auto _ : state) {
    state.PauseTiming();
    GLRTable table = built;
    state.ResumeTiming();
    merge_identical_rows(table);
    states = table.num_states;
    benchmark::DoNotOptimize(table);
  }
  state.counters["built_states"] = built.num_states;
  state.counters["states"] = states;
}

BENCHMARK(BM_Layered200LegacyTablePasses)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Layered200InliningAndQuotient)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Layered200RowMerge)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorvane::glr

BENCHMARK_MAIN();
