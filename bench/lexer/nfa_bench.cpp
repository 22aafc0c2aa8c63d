// Subset construction and minimisation of lexer automata with a few thousand
// states.
#include <benchmark/benchmark.h>

#include <random>

#include "zorvane/lexer/nfa/minimize.hpp"
#include "zorvane/lexer/nfa/nfa.hpp"

namespace zorvane::lexer {
namespace {

// `words` random keywords of length 4..10 over a-z, each its own chain of
// states hung off the start by an epsilon edge, one group per keyword class
// (word index mod `groups`), plus an identifier loop [a-z]+ in group
// `groups`. Roughly 8 states per word.
NFA keyword_nfa(uint32_t words, uint32_t groups) {
  std::mt19937 rng(42);
  NFA nfa;
  nfa.states = build_states(1);
  for (uint32_t w = 0; w < words; ++w) {
    const uint32_t len = 4 + rng() % 7;
    uint32_t prev = static_cast<uint32_t>(nfa.states.size());
    nfa.states.emplace_back();
    nfa.states[0].epsilon_targets.push_back(prev);
    for (uint32_t i = 0; i < len; ++i) {
      const uint32_t next = static_cast<uint32_t>(nfa.states.size());
      nfa.states.emplace_back();
      nfa.states[prev].transitions.emplace_back(
          U8Set::from_bytes({static_cast<uint8_t>('a' + rng() % 26)}), next);
      prev = next;
    }
    nfa.states[prev].finalizers.insert(w % groups);
  }
  const uint32_t ident = static_cast<uint32_t>(nfa.states.size());
  nfa.states.emplace_back();
  nfa.states[0].transitions.emplace_back(U8Set::from_range('a', 'z'), ident);
  nfa.states[ident].transitions.emplace_back(U8Set::from_range('a', 'z'), ident);
  nfa.states[ident].finalizers.insert(groups);
  return nfa;
}

// A random complete-ish DFA over 4 bytes with `n` states and self-loops.
DFA random_dfa(uint32_t n, uint64_t groups) {
  std::mt19937 rng(7);
  DFA dfa = DFA::new_(n);
  dfa.ensure_group_capacity(groups);
  for (uint32_t s = 0; s < n; ++s) {
    for (uint8_t b = 0; b < 4; ++b) {
      if (rng() % 5 != 0) dfa.add_transition(s, 'a' + b, static_cast<uint32_t>(rng() % n));
    }
    BitSet fin(groups);
    if (rng() % 4 == 0) fin.set(rng() % groups);
    dfa.overwrite_state_metadata(s, std::move(fin), BitSet(groups));
  }
  return dfa;
}

void BM_Determinize(benchmark::State& state) {
  NFA nfa = keyword_nfa(static_cast<uint32_t>(state.range(0)), 8);
  nfa.condense_epsilon_sccs();
  size_t dfa_states = 0;
  for (auto _ : state) {
    auto result = nfa.determinize_impl();
    dfa_states = result.first.states().size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["nfa_states"] = static_cast<double>(nfa.states.size());
  state.counters["dfa_states"] = static_cast<double>(dfa_states);
}
BENCHMARK(BM_Determinize)->Arg(250)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_ToMinimizedDfa(benchmark::State& state) {
  NFA nfa = keyword_nfa(static_cast<uint32_t>(state.range(0)), 8);
  nfa.condense_epsilon_sccs();
  size_t states = 0;
  for (auto _ : state) {
    DFA dfa = nfa.to_minimized_dfa();
    states = dfa.states().size();
    benchmark::DoNotOptimize(dfa);
  }
  state.counters["min_states"] = static_cast<double>(states);
}
BENCHMARK(BM_ToMinimizedDfa)->Arg(250)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_MinimizeRandomDfa(benchmark::State& state) {
  const DFA dfa = random_dfa(static_cast<uint32_t>(state.range(0)), 3);
  for (auto _ : state) benchmark::DoNotOptimize(minimize_with_state_mapping(dfa));
}
BENCHMARK(BM_MinimizeRandomDfa)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

void BM_MinimizePreserveUnreachable(benchmark::State& state) {
  const DFA dfa = random_dfa(static_cast<uint32_t>(state.range(0)), 1);
  for (auto _ : state) {
    DFA copy = dfa;
    benchmark::DoNotOptimize(minimize_with_state_mapping_preserve_unreachable(std::move(copy)));
  }
}
BENCHMARK(BM_MinimizePreserveUnreachable)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

// The keyword automaton's determinised form, minimised: acyclic apart from
// the identifier loop.
void BM_MinimizeKeywordDfa(benchmark::State& state) {
  NFA nfa = keyword_nfa(static_cast<uint32_t>(state.range(0)), 8);
  nfa.condense_epsilon_sccs();
  const DFA dfa = nfa.determinize_impl().first;
  for (auto _ : state) benchmark::DoNotOptimize(minimize(dfa));
  state.counters["states"] = static_cast<double>(dfa.states().size());
}
BENCHMARK(BM_MinimizeKeywordDfa)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorvane::lexer
BENCHMARK_MAIN();
