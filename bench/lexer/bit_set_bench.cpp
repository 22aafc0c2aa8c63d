// Kernels of the byte and bit sets: membership, in-place union and
// iteration over group-sized sets, and the byte-row lookup.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "zorvane/lexer/ds/bit_set.hpp"
#include "zorvane/lexer/ds/char_transitions.hpp"
#include "zorvane/lexer/ds/u8_set.hpp"

namespace zorvane::lexer {
namespace {

BitSet random_set(uint64_t len, uint64_t seed, int one_in) {
  std::mt19937_64 rng(seed);
  std::vector<uint32_t> positions;
  for (uint64_t p = 0; p < len; ++p) {
    if (rng() % one_in == 0) positions.push_back(static_cast<uint32_t>(p));
  }
  return BitSet::from_sparse_u32(len, positions);
}

void BM_BitSetContains(benchmark::State& state) {
  uint64_t len = static_cast<uint64_t>(state.range(0));
  BitSet s = random_set(len, 1, 4);
  uint64_t hits = 0;
  for (auto _ : state) {
    for (uint64_t p = 0; p < len + 8; ++p) hits += s.contains(p);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(len + 8));
}
BENCHMARK(BM_BitSetContains)->Arg(64)->Arg(1024)->Arg(65536);

void BM_BitSetUnionWith(benchmark::State& state) {
  uint64_t len = static_cast<uint64_t>(state.range(0));
  BitSet a = random_set(len, 2, 8);
  BitSet b = random_set(len, 3, 8);
  for (auto _ : state) {
    a.union_with(b);
    benchmark::DoNotOptimize(a.words().data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(8 * a.word_count()));
}
BENCHMARK(BM_BitSetUnionWith)->Arg(64)->Arg(1024)->Arg(65536);

void BM_BitSetIterOnes(benchmark::State& state) {
  uint64_t len = static_cast<uint64_t>(state.range(0));
  BitSet s = random_set(len, 4, static_cast<int>(state.range(1)));
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint64_t p : s.iter_ones()) sum += p;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.count_ones()));
}
BENCHMARK(BM_BitSetIterOnes)->Args({65536, 2})->Args({65536, 64});

void BM_BitSetNewSmall(benchmark::State& state) {
  for (auto _ : state) {
    BitSet s(40);
    s.set(7);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_BitSetNewSmall);

void BM_U8SetIter(benchmark::State& state) {
  U8Set s = U8Set::from_range(32, 126).union_(U8Set::from_range(192, 223));
  for (auto _ : state) {
    unsigned sum = 0;
    for (uint8_t b : s) sum += b;
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_U8SetIter);

void BM_CharTransitionsGet(benchmark::State& state) {
  CharTransitions<uint32_t> row;
  for (int b = 0; b < 256; b += static_cast<int>(state.range(0))) {
    row.insert(static_cast<uint8_t>(b), static_cast<uint32_t>(b));
  }
  for (auto _ : state) {
    uint64_t sum = 0;
    for (int b = 0; b < 256; ++b) {
      if (const uint32_t* t = row.get(static_cast<uint8_t>(b))) sum += *t;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_CharTransitionsGet)->Arg(1)->Arg(16);

}  // namespace
}  // namespace zorvane::lexer

BENCHMARK_MAIN();
