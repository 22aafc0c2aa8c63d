// Determinisation of a terminal-shaped NWA: every vocabulary token spells a
// short word of terminal labels from the start state, under a point weight
// (its tokenizer state, itself), the way a token-to-terminal automaton looks
// before determinisation.
#include <benchmark/benchmark.h>

#include <vector>

#include "zorvane/weight/weight.hpp"
#include "zorvane/weighted_automata/determinize.hpp"

namespace zw = zorvane::weighted_automata;
using zorvane::weight::RangeSet;
using zorvane::weight::Weight;

namespace {

uint32_t mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  return x ^ (x >> 16);
}

// `tokens` tokens over `tsids` tokenizer states and `labels` terminals; token
// v spells 1 + v % 3 labels.
zw::NWA terminal_shaped(uint32_t tokens, uint32_t tsids, int32_t labels) {
  zw::NWA n;
  n.add_state();
  for (uint32_t v = 0; v < tokens; ++v) {
    Weight w = Weight::from_token_set_for_tsid(v % tsids, RangeSet::single(v));
    uint32_t len = 1 + v % 3;
    zw::StateId at = 0;
    for (uint32_t i = 0; i < len; ++i) {
      zw::StateId next = n.add_state();
      auto label = static_cast<int32_t>(mix(v * 4 + i) % static_cast<uint32_t>(labels));
      n.add_transition(at, label, next, i == 0 ? w : Weight::all());
      at = next;
    }
    n.set_final_weight(at, Weight::all());
  }
  n.set_start_states({0});
  return n;
}

void BM_DeterminizeTerminalShaped(benchmark::State& state) {
  const zw::NWA nwa = terminal_shaped(static_cast<uint32_t>(state.range(0)), 16, 24);
  size_t dwa_states = 0;
  for (auto _ : state) {
    auto dwa = zw::determinize(nwa);
    if (!dwa) state.SkipWithError(dwa.error().display().c_str());
    dwa_states = dwa ? dwa->num_states() : 0;
  }
  state.counters["nwa_states"] = static_cast<double>(nwa.num_states());
  state.counters["dwa_states"] = static_cast<double>(dwa_states);
}
BENCHMARK(BM_DeterminizeTerminalShaped)->Arg(4096)->Arg(131072)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
