// Commit time per token: a JSON document tokenized greedily with the
// Llama-3 vocabulary is committed token by token from a fresh state map,
// through the commit cascade (token commit) and through the general
// full-width path alone.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "test_support/constraint_fixture.hpp"
#include "zorvane/runtime/commit/commit.hpp"
#include "zorvane/runtime/commit/full_width.hpp"

namespace {

using namespace zorvane;

std::string document() {
  std::string s = "{\n  \"items\": [\n";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) s += ",\n";
    s += "    {\"id\": " + std::to_string(i * 37) + ", \"name\": \"item number " + std::to_string(i) +
         "\", \"price\": " + std::to_string(i) + ".25, \"tags\": [\"a\", \"b\\n\"], \"ok\": " +
         (i % 2 == 0 ? "true" : "false") + ", \"note\": null}";
  }
  return s + "\n  ],\n  \"count\": 40\n}\n";
}

std::vector<uint32_t> tokenize(const vocab::Vocab& v, const std::string& text) {
  std::map<std::string, uint32_t> by_bytes;
  size_t max_len = 0;
  for (const vocab::VocabEntry e : v.entries()) {
    if (e.bytes.empty()) continue;
    std::string s(e.bytes.begin(), e.bytes.end());
    by_bytes.emplace(s, e.id);
    max_len = std::max(max_len, s.size());
  }
  std::vector<uint32_t> out;
  for (size_t i = 0; i < text.size();) {
    for (size_t n = std::min(max_len, text.size() - i); n > 0; --n) {
      if (auto it = by_bytes.find(text.substr(i, n)); it != by_bytes.end()) {
        out.push_back(it->second);
        i += n;
        break;
      }
    }
  }
  return out;
}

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
  const std::vector<uint32_t> tokens = tokenize(v, document());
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
