// Union and intersection of large weights: the run merges with and without
// the per-thread memo, and the multiway merge of many inputs.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "zorvane/weight/multiway_merge.hpp"
#include "zorvane/weight/op_memo.hpp"
#include "zorvane/weight/weight.hpp"

namespace zorvane::weight {
namespace {

// A weight of `runs` runs over a pool of 32 token sets, TSIDs spread with
// gaps; `seed` changes the layout so two weights overlap partially.
Weight large_weight(uint32_t runs, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<SharedTokenSet> pool;
  for (uint32_t k = 0; k < 32; ++k) {
    uint32_t lo = (k * 97) % 5000;
    pool.push_back(shared_rangeset(RangeSet::from_ranges({{lo, lo + 40 + k}, {lo + 200, lo + 210}})));
  }
  std::vector<Run> out;
  uint32_t t = rng() % 4;
  for (uint32_t i = 0; i < runs; ++i) {
    uint32_t len = 1 + rng() % 6;
    out.push_back({t, t + len - 1, pool[rng() % pool.size()]});
    t += len + rng() % 3;
  }
  return Weight::from_tsid_runs_shared(std::span<const Run>(out));
}

void BM_UnionUncached(benchmark::State& state) {
  Weight a = large_weight(static_cast<uint32_t>(state.range(0)), 1);
  Weight b = large_weight(static_cast<uint32_t>(state.range(0)), 2);
  for (auto _ : state) benchmark::DoNotOptimize(Weight::union_uncached(a, b));
  state.SetItemsProcessed(state.iterations() * (a.run_count() + b.run_count()));
}
BENCHMARK(BM_UnionUncached)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_IntersectionUncached(benchmark::State& state) {
  Weight a = large_weight(static_cast<uint32_t>(state.range(0)), 1);
  Weight b = large_weight(static_cast<uint32_t>(state.range(0)), 2);
  for (auto _ : state) benchmark::DoNotOptimize(Weight::intersection_uncached_impl(a, b));
  state.SetItemsProcessed(state.iterations() * (a.run_count() + b.run_count()));
}
BENCHMARK(BM_IntersectionUncached)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_DifferenceUncached(benchmark::State& state) {
  Weight a = large_weight(static_cast<uint32_t>(state.range(0)), 1);
  Weight b = large_weight(static_cast<uint32_t>(state.range(0)), 2);
  for (auto _ : state) benchmark::DoNotOptimize(Weight::difference_uncached(a, b));
  state.SetItemsProcessed(state.iterations() * (a.run_count() + b.run_count()));
}
BENCHMARK(BM_DifferenceUncached)->Arg(10000);

// Repeated pairs: answered from the per-thread memos.
void BM_UnionMemoHit(benchmark::State& state) {
  Weight a = large_weight(10000, 1), b = large_weight(10000, 2);
  Weight keep = Weight::union_(a, b);
  for (auto _ : state) benchmark::DoNotOptimize(Weight::union_(a, b));
}
BENCHMARK(BM_UnionMemoHit);

void BM_IntersectionMemoHit(benchmark::State& state) {
  Weight a = large_weight(10000, 1), b = large_weight(10000, 2);
  Weight keep = Weight::intersection(a, b);
  for (auto _ : state) benchmark::DoNotOptimize(Weight::intersection(a, b));
}
BENCHMARK(BM_IntersectionMemoHit);

void BM_IntersectionWithIndex(benchmark::State& state) {
  Weight big = large_weight(100000, 3);
  WeightIntersectionIndex index = Weight::intersection_index(big);
  std::vector<Weight> small;
  for (uint32_t k = 0; k < 64; ++k) small.push_back(large_weight(8, 100 + k));
  detail::set_thread_op_memos_enabled(false);
  for (auto _ : state)
    for (const Weight& w : small) benchmark::DoNotOptimize(Weight::intersection_with_index(w, index));
  detail::set_thread_op_memos_enabled(true);
  state.SetItemsProcessed(state.iterations() * small.size());
}
BENCHMARK(BM_IntersectionWithIndex);

// Many inputs: the multiway sweep against a pairwise fold.
void BM_UnionAllMultiway(benchmark::State& state) {
  std::vector<Weight> ws;
  for (int k = 0; k < state.range(0); ++k) ws.push_back(large_weight(1000, 10 + k));
  std::vector<const Weight*> refs;
  for (const Weight& w : ws) refs.push_back(&w);
  for (auto _ : state) benchmark::DoNotOptimize(union_all_multiway(refs));
}
BENCHMARK(BM_UnionAllMultiway)->Arg(8)->Arg(64);

void BM_UnionAllPairwiseFold(benchmark::State& state) {
  std::vector<Weight> ws;
  for (int k = 0; k < state.range(0); ++k) ws.push_back(large_weight(1000, 10 + k));
  detail::set_thread_op_memos_enabled(false);
  for (auto _ : state) {
    Weight acc = ws[0];
    for (size_t i = 1; i < ws.size(); ++i) acc = Weight::union_(acc, ws[i]);
    benchmark::DoNotOptimize(acc);
  }
  detail::set_thread_op_memos_enabled(true);
}
BENCHMARK(BM_UnionAllPairwiseFold)->Arg(8)->Arg(64);

}  // namespace
}  // namespace zorvane::weight

BENCHMARK_MAIN();
