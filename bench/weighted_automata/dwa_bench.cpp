// Kernels of the DWA model: word evaluation, exact row sharing and pooling.
#include <benchmark/benchmark.h>

#include <vector>

#include "zorvane/weight/weight.hpp"
#include "zorvane/weighted_automata/dwa.hpp"

namespace zw = zorvane::weighted_automata;
using zorvane::weight::RangeSet;
using zorvane::weight::Weight;

namespace {

// A layered DWA: `n` states, each with `fanout` labels to later states; rows
// repeat with period 64 so that sharing and pooling find duplicates.
zw::DWA layered(uint32_t n, uint32_t fanout, std::vector<Weight>& keep) {
  keep.clear();
  for (uint32_t i = 0; i < 64; ++i) {
    keep.push_back(Weight::from_uniform(0, 7, RangeSet::range(i, i + 100)));
  }
  zw::DWA d;
  for (uint32_t i = 1; i < n; ++i) d.add_state();
  for (uint32_t s = 0; s < n; ++s) {
    for (uint32_t l = 0; l < fanout; ++l) {
      d.add_transition(s, static_cast<int32_t>(l), std::min(n - 1, s + 1 + (s + l) % 64 / 32),
                       keep[(s + l) % 64]);
    }
    if (s % 8 == 0) d.set_final_weight(s, keep[s % 64]);
  }
  return d;
}

void BM_EvalWord(benchmark::State& state) {
  std::vector<Weight> keep;
  const zw::DWA d = layered(4096, 4, keep);
  std::vector<int32_t> word(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) benchmark::DoNotOptimize(d.eval_word(word));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EvalWord)->Arg(16)->Arg(256);

void BM_ShareExactTransitionRows(benchmark::State& state) {
  std::vector<Weight> keep;
  const zw::DWA base = layered(static_cast<uint32_t>(state.range(0)), 8, keep);
  for (auto _ : state) {
    state.PauseTiming();
    zw::DWA d = base;
    state.ResumeTiming();
    benchmark::DoNotOptimize(std::move(d).share_exact_transition_rows_owned());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ShareExactTransitionRows)->Arg(1024)->Arg(65536);

void BM_PackedPooledParts(benchmark::State& state) {
  std::vector<Weight> keep;
  zw::DWA d = layered(static_cast<uint32_t>(state.range(0)), 8, keep);
  if (state.range(1) != 0) d = std::move(d).share_exact_transition_rows_owned();
  for (auto _ : state) benchmark::DoNotOptimize(d.packed_pooled_parts());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PackedPooledParts)->Args({65536, 0})->Args({65536, 1});

}  // namespace

BENCHMARK_MAIN();
