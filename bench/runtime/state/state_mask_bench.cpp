// Mask time per decoding step through a constraint state: a JSON document,
// tokenized greedily with the Llama-3 vocabulary, is committed token by
// token; after every commit the state's mask is filled twice. The first fill
// misses the state's cache (the engine's shared cache may still answer when
// a situation repeats; every benchmark run starts from a fresh constraint);
// the second answers from the state's cache. p50 and p99 of both per-step
// times are reported as counters in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "json_document.hpp"
#include "test_support/constraint_fixture.hpp"
#include "zorvane/runtime/state/constraint_state.hpp"
#include "zorvane/util/timing.hpp"

namespace {

using namespace zorvane;

void report(benchmark::State& state, const char* prefix, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  state.counters[std::string(prefix) + "_p50_ms"] = at(0.50);
  state.counters[std::string(prefix) + "_p99_ms"] = at(0.99);
}

void BM_StateFillMaskJson(benchmark::State& state) {
  const vocab::Vocab& v = testing::llama3_vocab();
  if (v.entries().empty()) {
    state.SkipWithError("Llama-3 vocabulary not found");
    return;
  }
  const std::vector<uint32_t> tokens = bench::greedy_tokenize(v, bench::json_document(12));
  std::vector<double> uncached;
  std::vector<double> cached;
  for (auto _ : state) {
    state.PauseTiming();
    auto c = testing::constraint_from_zorv(testing::kZorvJsonGrammar, v);
    if (!c || !c->rebuild_dynamic_runtime_caches()) {
      state.SkipWithError("constraint build failed");
      return;
    }
    auto constraint = std::make_shared<const runtime::Constraint>(std::move(*c));
    auto s = runtime::start(constraint);
    if (!s) {
      state.SkipWithError("start failed");
      return;
    }
    std::vector<uint32_t> words(constraint->mask_len());
    state.ResumeTiming();
    for (size_t i = 0; i <= tokens.size(); ++i) {
      auto t0 = std::chrono::steady_clock::now();
      if (!s->fill_mask(words)) state.SkipWithError("fill failed");
      uncached.push_back(util::ms_since(t0));
      t0 = std::chrono::steady_clock::now();
      if (!s->fill_mask(words)) state.SkipWithError("fill failed");
      cached.push_back(util::ms_since(t0));
      benchmark::DoNotOptimize(words.data());
      if (i < tokens.size() && !s->commit_token(tokens[i])) {
        state.SkipWithError("document rejected");
        return;
      }
    }
  }
  state.counters["steps"] = static_cast<double>(tokens.size() + 1);
  report(state, "uncached", std::move(uncached));
  report(state, "cached", std::move(cached));
}
BENCHMARK(BM_StateFillMaskJson)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
