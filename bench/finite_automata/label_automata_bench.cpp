// Determinisation and minimisation of label automata at the sizes grammar
// transforms and templates produce (hundreds to tens of thousands of states).
#include <benchmark/benchmark.h>

#include <random>

#include "zorvane/finite_automata/determinize.hpp"
#include "zorvane/finite_automata/minimize_acyclic.hpp"
#include "zorvane/finite_automata/minimize_cyclic.hpp"

namespace {

namespace ua = zorvane::finite_automata::unweighted_u32;

// A layered acyclic NFA: `layers` layers of `width` states, each state with a
// few labelled edges and an occasional epsilon into the next layer.
ua::nfa::NFA layered_nfa(size_t layers, size_t width, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> label(-8, 8);
  std::uniform_int_distribution<size_t> pick(0, width - 1);
  std::uniform_int_distribution<int> pct(0, 99);
  ua::nfa::NFA n;
  n.states.resize(layers * width);
  n.start_states = {0};
  for (size_t l = 0; l + 1 < layers; ++l) {
    for (size_t i = 0; i < width; ++i) {
      const auto s = static_cast<ua::StateId>(l * width + i);
      for (int e = 0; e < 3; ++e) {
        n.add_transition(s, label(rng), static_cast<ua::StateId>((l + 1) * width + pick(rng)));
      }
      if (pct(rng) < 10) n.add_epsilon(s, static_cast<ua::StateId>((l + 1) * width + pick(rng)));
    }
  }
  for (size_t i = 0; i < width; ++i) n.states[(layers - 1) * width + i].is_accepting = pct(rng) < 50;
  return n;
}

// A trie of random words: acyclic, many mergeable suffixes.
ua::dfa::DFA word_trie(size_t words, size_t max_len, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> label(0, 5);
  std::uniform_int_distribution<size_t> len(1, max_len);
  ua::dfa::DFA d = ua::dfa::DFA::new_();
  for (size_t w = 0; w < words; ++w) {
    ua::StateId s = d.start_state;
    const size_t l = len(rng);
    for (size_t k = 0; k < l; ++k) {
      const int a = label(rng);
      auto it = d.states[s].transitions.find(a);
      if (it == d.states[s].transitions.end()) {
        const ua::StateId t = d.add_state();
        d.add_transition(s, a, t);
        s = t;
      } else {
        s = it->second;
      }
    }
    d.states[s].is_accepting = true;
  }
  return d;
}

ua::dfa::DFA random_cyclic(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> any(0, static_cast<uint32_t>(n - 1));
  std::uniform_int_distribution<int> pct(0, 99);
  ua::dfa::DFA d;
  d.states.resize(n);
  for (auto& s : d.states) {
    s.is_accepting = pct(rng) < 20;
    for (int a = 0; a < 4; ++a) {
      if (pct(rng) < 70) s.transitions[a] = any(rng);
    }
  }
  return d;
}

void BM_Determinize(benchmark::State& state) {
  const auto n = layered_nfa(static_cast<size_t>(state.range(0)), 6, 1);
  size_t out_states = 0;
  for (auto _ : state) {
    auto d = ua::determinize::determinize(n);
    out_states = d.states.size();
    benchmark::DoNotOptimize(d);
  }
  state.counters["nfa_states"] = static_cast<double>(n.states.size());
  state.counters["dfa_states"] = static_cast<double>(out_states);
}
BENCHMARK(BM_Determinize)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);

void BM_MinimizeAcyclic(benchmark::State& state) {
  const auto d = word_trie(static_cast<size_t>(state.range(0)), 12, 2);
  for (auto _ : state) benchmark::DoNotOptimize(ua::minimize_acyclic::minimize_acyclic(d));
  state.counters["states"] = static_cast<double>(d.states.size());
}
BENCHMARK(BM_MinimizeAcyclic)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_ReindexMinimizedAcyclic(benchmark::State& state) {
  const auto m = ua::minimize_acyclic::minimize_acyclic(word_trie(static_cast<size_t>(state.range(0)), 12, 2));
  for (auto _ : state) benchmark::DoNotOptimize(ua::minimize_acyclic::reindex_minimized_acyclic_dfa(m));
  state.counters["states"] = static_cast<double>(m.states.size());
}
BENCHMARK(BM_ReindexMinimizedAcyclic)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_MinimizeCyclic(benchmark::State& state) {
  const auto d = random_cyclic(static_cast<size_t>(state.range(0)), 3);
  for (auto _ : state) benchmark::DoNotOptimize(ua::minimize_cyclic::minimize_cyclic(d));
  state.counters["states"] = static_cast<double>(d.states.size());
}
BENCHMARK(BM_MinimizeCyclic)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
