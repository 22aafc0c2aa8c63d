// Minimisation of acyclic DWAs shaped like terminal DWAs: a trie of random
// words over a small label alphabet whose transitions carry token sets over a
// few tokenizer states, with many suffixes behaving alike so that merging
// has work to do. Reports input and output state counts as counters. The
// largest size (215k states) has heights of thousands of classes that all
// clash, where grouping them must stay near-linear.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "zorvane/weight/weight.hpp"
#include "zorvane/weighted_automata/minimize.hpp"

namespace zw = zorvane::weighted_automata;
using zorvane::weight::RangeSet;
using zorvane::weight::Weight;

namespace {

// `words` random words of length 2..12 over 24 labels, inserted into a trie;
// weights from a palette of 256 weights over 16 TSIDs, finals at word ends.
zw::DWA random_trie(uint32_t words, std::vector<Weight>& palette) {
  std::mt19937 rng(12345);
  palette.clear();
  for (uint32_t i = 0; i < 256; ++i) {
    // Every two palette weights overlap (TSIDs 3..12, tokens 1000..20000), so
    // most words keep a non-empty weight.
    const uint32_t first = rng() % 4;
    const uint32_t last = 12 + rng() % 4;
    const uint32_t lo = rng() % 1000;
    palette.push_back(Weight::from_uniform(first, last, RangeSet::range(lo, 20000 + rng() % 10000)));
  }
  zw::DWA d;
  std::vector<std::map<int32_t, uint32_t>> children(1);
  for (uint32_t w = 0; w < words; ++w) {
    uint32_t s = 0;
    const uint32_t len = 2 + rng() % 11;
    for (uint32_t k = 0; k < len; ++k) {
      const int32_t label = static_cast<int32_t>(rng() % 24);
      auto it = children[s].find(label);
      if (it == children[s].end()) {
        const uint32_t t = d.add_state();
        children.emplace_back();
        children[s].emplace(label, t);
        d.add_transition(s, label, t, palette[(s * 31 + static_cast<uint32_t>(label)) % 256]);
        s = t;
      } else {
        s = it->second;
      }
    }
    d.set_final_weight(s, palette[rng() % 256]);
  }
  return d;
}

void BM_MinimizeTrie(benchmark::State& state) {
  std::vector<Weight> palette;
  const zw::DWA base = random_trie(static_cast<uint32_t>(state.range(0)), palette);
  size_t out_states = 0;
  for (auto _ : state) {
    state.PauseTiming();
    zw::DWA d = base;
    state.ResumeTiming();
    zw::DWA out = zw::minimize_owned(std::move(d));
    out_states = out.num_states();
    benchmark::DoNotOptimize(out);
  }
  state.counters["input_states"] = static_cast<double>(base.num_states());
  state.counters["output_states"] = static_cast<double>(out_states);
}
BENCHMARK(BM_MinimizeTrie)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
