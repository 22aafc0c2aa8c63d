// Id compaction of a terminal-DWA-sized artifact: planning (with and without
// the expensive layouts) and application, on synthetic weights shaped like a
// JSON lexer's over a Llama-3-sized vocabulary (128256 tokens). Token sets
// are unions of scattered ranges (tokens sharing a first-byte class are not
// contiguous in a BPE vocabulary), tsid runs are short. Counters report the
// stored token ranges before and after and the peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <random>
#include <vector>

#include "zorvane/artifact/compaction/compaction_plan.hpp"

namespace zorvane::artifact::compaction {
namespace {

using weight::RangeSet;
using weight::Run;
using weight::SharedTokenSet;
using weight::Weight;

constexpr uint32_t kTokens = 128256;
constexpr uint32_t kTsids = 2048;

struct Artifact {
  std::vector<Weight> weights;
  InternalIdMap id_map;
};

ManyToOneIdMap identity_classes(uint32_t n) {
  std::vector<uint32_t> o2i(n), reps(n);
  for (uint32_t i = 0; i < n; ++i) o2i[i] = reps[i] = i;
  return ManyToOneIdMap::from_original_to_internal_with_representatives(o2i, n, reps);
}

Artifact make_artifact(uint32_t weights, uint32_t seed) {
  std::mt19937 rng(seed);
  // 96 token "classes" (first-byte classes), each a scattered union of ranges.
  std::vector<uint32_t> class_of(kTokens);
  for (uint32_t t = 0; t < kTokens; ++t) class_of[t] = (t / (1 + rng() % 64)) * 2654435761u % 96;
  std::vector<SharedTokenSet> pool;
  for (int k = 0; k < 400; ++k) {
    const uint32_t a = rng() % 96, b = rng() % 96, c = rng() % 96;
    std::vector<uint32_t> members;
    for (uint32_t t = 0; t < kTokens; ++t)
      if (class_of[t] == a || class_of[t] == b || (k % 3 == 0 && class_of[t] == c)) members.push_back(t);
    pool.push_back(weight::shared_rangeset(RangeSet::from_values(members)));
  }
  Artifact out;
  for (uint32_t i = 0; i < weights; ++i) {
    std::vector<Run> runs;
    uint32_t t = rng() % 16;
    for (int r = 0; r < 12 && t < kTsids; ++r) {
      const uint32_t len = 1 + rng() % 24;
      runs.push_back({t, std::min(kTsids - 1, t + len - 1), pool[rng() % pool.size()]});
      t += len + rng() % 40;
    }
    out.weights.push_back(Weight::from_tsid_runs_shared(std::span<const Run>(runs)));
  }
  out.id_map.tokenizer_states = identity_classes(kTsids);
  out.id_map.vocab_tokens = identity_classes(kTokens);
  return out;
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_PlanAndApply(benchmark::State& state) {
  const bool expensive = state.range(1) != 0;
  const Artifact source = make_artifact(static_cast<uint32_t>(state.range(0)), 7);
  std::vector<const Weight*> refs;
  for (const Weight& w : source.weights) refs.push_back(&w);
  const StorageCounts before = count_unique_storage_for_weight_refs(refs);
  StorageCounts after;
  for (auto _ : state) {
    const CompactPlan plan =
        plan_compaction_for_weight_refs(refs, source.id_map, expensive, true, false, false);
    state.PauseTiming();
    Artifact copy = source;
    std::vector<Weight*> mut;
    for (Weight& w : copy.weights) mut.push_back(&w);
    state.ResumeTiming();
    apply_compaction_plan_to_weight_refs(mut, copy.id_map, false, plan);
    state.PauseTiming();
    std::vector<const Weight*> out(mut.begin(), mut.end());
    after = count_unique_storage_for_weight_refs(out);
    state.ResumeTiming();
  }
  state.counters["ranges_before"] = static_cast<double>(before.token_ranges);
  state.counters["ranges_after"] = static_cast<double>(after.token_ranges);
  state.counters["entries_before"] = static_cast<double>(before.entries);
  state.counters["entries_after"] = static_cast<double>(after.entries);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_PlanAndApply)
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace zorvane::artifact::compaction
BENCHMARK_MAIN();
