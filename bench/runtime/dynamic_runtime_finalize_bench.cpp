// Dynamic runtime preparation of a JSON grammar with the Llama-3 vocabulary
// (128k tokens): the compile-time cost of turning a freshly compiled dynamic
// constraint into its runtime form (vocabulary trie, fast tokenizer table,
// JSON-string slices, eager containment quotients, observation classes).
// Runs on a pool of 1 thread and of the machine's default size.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/task_arena.h>

#include "test_support/dynamic_constraint_fixture.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"

namespace {

using namespace zorvane;  // NOLINT

const runtime::Constraint* json_template() {
  static const auto c = testing::dynamic_lane_constraint_from_zorv(testing::kZorvJsonGrammar, testing::llama3_vocab());
  return c ? &*c : nullptr;
}

void BM_RebuildDynamicRuntimeCachesJsonLlama3(benchmark::State& state) {
  if (json_template() == nullptr) {
    state.SkipWithError("the JSON grammar did not compile");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  tbb::task_arena arena(threads > 0 ? threads : tbb::task_arena::automatic);
  for (auto _ : state) {
    state.PauseTiming();
    runtime::Constraint c = *json_template();
    state.ResumeTiming();
    Result<void> r;
    arena.execute([&] { r = c.rebuild_dynamic_runtime_caches(); });
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(c.dynamic_mask().dynamic_mask_vocab.trie);
    state.PauseTiming();
    c = runtime::Constraint();  // the 128k-token tables are freed outside the timing
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RebuildDynamicRuntimeCachesJsonLlama3)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
