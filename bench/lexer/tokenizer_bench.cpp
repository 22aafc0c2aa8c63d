// Stepping a tokenizer over 1 MB of token-shaped input: the scalar road
// (`step` on a flat automaton, restarting from state 0 at each dead end) and
// the set road (`step_all` on the same terminals merged under an epsilon
// root, restarting from the initial byte frontiers).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::lexer {
namespace {

// Terminal classes: identifiers, numbers, blanks, single punctuation.
const U8Set kClasses[4] = {U8Set::from_range('a', 'z'), U8Set::from_range('0', '9'),
                           U8Set::from_bytes({' ', '\n'}),
                           U8Set::from_bytes({'{', '}', '[', ']', ',', ':'})};

// One terminal per class: 0 -c-> 1, and 1 -c-> 1 unless it is punctuation.
DFA class_dfa(const U8Set& cls, bool loops) {
  DFA dfa = DFA::new_(2);
  dfa.ensure_group_capacity(1);
  for (uint8_t b : cls) {
    dfa.add_transition(0, b, 1);
    if (loops) dfa.add_transition(1, b, 1);
  }
  dfa.overwrite_state_metadata(0, BitSet(1), BitSet::from_sparse_u32(1, std::vector<uint32_t>{0}));
  BitSet fin = BitSet::from_sparse_u32(1, std::vector<uint32_t>{0});
  dfa.overwrite_state_metadata(1, fin, loops ? fin : BitSet(1));
  dfa.set_group_u8set(0, cls);
  return dfa;
}

// All four terminals in one automaton without epsilon edges.
Tokenizer flat_tokenizer() {
  DFA dfa = DFA::new_(5);
  dfa.ensure_group_capacity(4);
  for (uint32_t g = 0; g < 4; ++g) {
    for (uint8_t b : kClasses[g]) {
      dfa.add_transition(0, b, g + 1);
      if (g != 3) dfa.add_transition(g + 1, b, g + 1);
    }
    dfa.set_group_u8set(g, kClasses[g]);
  }
  dfa.recompute_possible_futures();
  for (uint32_t g = 0; g < 4; ++g) {
    dfa.overwrite_state_metadata(g + 1, BitSet::from_sparse_u32(4, std::vector<uint32_t>{g}),
                                 dfa.states()[g + 1].possible_future_group_ids);
  }
  return Tokenizer::from_parts(std::move(dfa), 4, nullptr);
}

std::shared_ptr<const Tokenizer> rooted_tokenizer() {
  std::vector<TokenizerPart> parts;
  for (uint32_t g = 0; g < 4; ++g) {
    parts.emplace_back(
        std::make_shared<const Tokenizer>(Tokenizer::from_parts(class_dfa(kClasses[g], g != 3), 1, nullptr)),
        g);
  }
  return Tokenizer::disjoint_union_with_terminal_offsets(parts).tokenizer;
}

std::vector<uint8_t> token_input(size_t size) {
  std::mt19937 rng(7);
  std::vector<uint8_t> out;
  out.reserve(size + 16);
  while (out.size() < size) {
    const U8Set& cls = kClasses[rng() % 4];
    std::vector<uint8_t> members;
    for (uint8_t b : cls) members.push_back(b);
    size_t len = 1 + rng() % 8;
    for (size_t i = 0; i < len; ++i) out.push_back(members[rng() % members.size()]);
  }
  out.resize(size);
  return out;
}

constexpr size_t kInputSize = 1 << 20;

void BM_TokenizerStepScalar(benchmark::State& state) {
  const Tokenizer t = flat_tokenizer();
  const std::vector<uint8_t> input = token_input(kInputSize);
  uint64_t tokens = 0;
  for (auto _ : state) {
    uint32_t s = 0;
    for (uint8_t b : input) {
      std::optional<uint32_t> next = t.step(s, b);
      if (!next) {
        ++tokens;
        next = t.step(0, b);
      }
      s = next.value_or(0);
    }
    benchmark::DoNotOptimize(s);
  }
  benchmark::DoNotOptimize(tokens);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_TokenizerStepScalar)->Unit(benchmark::kMillisecond);

void BM_TokenizerStepAllRooted(benchmark::State& state) {
  auto t = rooted_tokenizer();
  const std::vector<uint8_t> input = token_input(kInputSize);
  auto frontiers = t->initial_byte_frontiers();
  uint64_t tokens = 0;
  for (auto _ : state) {
    StateIdList cur = t->epsilon_closure_states(std::vector<uint32_t>{0});
    for (uint8_t b : input) {
      StateIdList next = t->step_all(cur, b);
      if (next.empty()) {
        ++tokens;
        next = (*frontiers)[b];
      }
      cur = std::move(next);
    }
    benchmark::DoNotOptimize(cur.data());
  }
  benchmark::DoNotOptimize(tokens);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_TokenizerStepAllRooted)->Unit(benchmark::kMillisecond);

void BM_TokenizerExecuteToken(benchmark::State& state) {
  // Longest-match runs over short tokens, as vocabulary analyses do.
  const Tokenizer t = flat_tokenizer();
  const std::vector<uint8_t> input = token_input(kInputSize);
  for (auto _ : state) {
    size_t matched = 0;
    for (size_t at = 0; at + 8 <= input.size(); at += 8) {
      auto r = t.execute_from_state(std::span<const uint8_t>(input).subspan(at, 8), 0);
      matched += r.matches.size();
    }
    benchmark::DoNotOptimize(matched);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_TokenizerExecuteToken)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorvane::lexer

BENCHMARK_MAIN();
