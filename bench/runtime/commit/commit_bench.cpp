// Commit time per token: a JSON document tokenized greedily with the
// Llama-3 vocabulary is committed token by token from a fresh state map,
// through the commit cascade (token commit) and through the general
// full-width path alone.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "json_document.hpp"
#include "test_support/constraint_fixture.hpp"
#include "zorvane/runtime/commit/commit.hpp"
#include "zorvane/runtime/commit/full_width.hpp"

namespace {

using namespace zorvane;

template <bool kGeneralOnly>
void BM_CommitJsonDocument(benchmark::State& state) {
  const vocab::Vocab& v = testing::llama3_vocab();
  if (v.entries().empty()) {
    state.SkipWithError("Llama-3 vocabulary not found");
    return;
  }
  auto c = testing::constraint_from_zorv(testing::kZorvJsonGrammar, v);
  if (!c) {
    state.SkipWithError(c.error().display().c_str());
    return;
  }
  const std::vector<uint32_t> tokens = bench::greedy_tokenize(v, bench::json_document(40));
  runtime::CommitBuffers buffers = runtime::CommitBuffers::with_flat_frontier_preallocation(256);
  for (auto _ : state) {
    runtime::ParserStateMap map = runtime::initial_state_map(*c);
    for (uint32_t t : tokens) {
      bool ok = false;
      if constexpr (kGeneralOnly) {
        ok = runtime::commit::commit_full_width(*c, map, *runtime::commit::token_bytes_for_id(*c, t), buffers)
                 .has_value();
      } else {
        ok = runtime::commit::commit_token_impl(*c, map, buffers, t).has_value();
      }
      if (!ok) {
        state.SkipWithError("document rejected");
        return;
      }
    }
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * tokens.size()));
  state.counters["tokens"] = static_cast<double>(tokens.size());
}
BENCHMARK(BM_CommitJsonDocument<false>)->Name("BM_CommitJsonDocument/cascade")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitJsonDocument<true>)->Name("BM_CommitJsonDocument/general_path")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
