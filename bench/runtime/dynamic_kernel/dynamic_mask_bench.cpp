// Mask time per decoding step: a JSON document tokenized greedily with the
// Llama-3 vocabulary is committed token by token, and the dynamic mask of
// every state on the way is computed; p50 and p99 of the per-state times
// are reported as counters (milliseconds). "CacheOff" walks every state
// (over lexer configurations; "CommitStepping": the commit-engine reference);
// "CacheOn" goes through the driver with the vocabulary's mask cache, first
// on a cold cache (one pass), then warm.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "json_document.hpp"
#include "test_support/constraint_fixture.hpp"
#include "zorvane/runtime/commit/commit.hpp"
#include "zorvane/runtime/dynamic_kernel/dynamic_mask_driver.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_router.hpp"

namespace {

using namespace zorvane;
using runtime::ParserStateMap;

struct Fixture {
  std::shared_ptr<runtime::Constraint> constraint;
  std::vector<ParserStateMap> states;  // the state before every token
};

// A fresh constraint per call, so every caller starts with a cold cache.
std::optional<Fixture> make_fixture(benchmark::State& state) {
  const vocab::Vocab& v = testing::llama3_vocab();
  if (v.entries().empty()) {
    state.SkipWithError("Llama-3 vocabulary not found");
    return std::nullopt;
  }
  auto c = testing::constraint_from_zorv(testing::kZorvJsonGrammar, v);
  if (!c || !c->rebuild_dynamic_runtime_caches()) {
    state.SkipWithError("constraint build failed");
    return std::nullopt;
  }
  Fixture f;
  f.constraint = std::make_shared<runtime::Constraint>(std::move(*c));
  runtime::CommitBuffers buffers = runtime::CommitBuffers::with_flat_frontier_preallocation(256);
  ParserStateMap map = runtime::initial_state_map(*f.constraint);
  for (uint32_t t : bench::greedy_tokenize(v, bench::json_document(12))) {
    f.states.push_back(map);
    if (!runtime::commit::commit_token_impl(*f.constraint, map, buffers, t)) {
      state.SkipWithError("document rejected");
      return std::nullopt;
    }
  }
  f.states.push_back(map);
  return f;
}

void report(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  state.counters["states"] = static_cast<double>(ms.size());
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = ms.back();
}

template <class F>
std::vector<double> time_states(const Fixture& f, F&& mask) {
  std::vector<double> ms;
  std::vector<uint32_t> words(f.constraint->mask_len());
  for (size_t i = 0; i < f.states.size(); ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    mask(f.states[i], i, words);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(words.data());
  }
  return ms;
}

void cache_off(benchmark::State& state, runtime::dynamic_kernel::FullWalkStepping stepping) {
  auto f = make_fixture(state);
  if (!f) return;
  const auto& vocab = runtime::dynamic_mask_vocab_for_runtime(*f->constraint);
  std::vector<double> all;
  for (auto _ : state) {
    auto ms = time_states(*f, [&](const ParserStateMap& s, size_t i, std::vector<uint32_t>& w) {
      if (!runtime::dynamic_kernel::try_full_walk_mask(*f->constraint, vocab, s, w, i, stepping)) {
        state.SkipWithError("walk failed");
      }
    });
    all.insert(all.end(), ms.begin(), ms.end());
  }
  report(state, std::move(all));
}
void BM_DynamicMaskCacheOff(benchmark::State& state) {
  cache_off(state, runtime::dynamic_kernel::FullWalkStepping::kConfigurations);
}
// The same walk stepped by the commit engine (the reference road).
void BM_DynamicMaskCacheOffCommitStepping(benchmark::State& state) {
  cache_off(state, runtime::dynamic_kernel::FullWalkStepping::kCommitReference);
}
BENCHMARK(BM_DynamicMaskCacheOff)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DynamicMaskCacheOffCommitStepping)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DynamicMaskCacheOn(benchmark::State& state) {
  auto f = make_fixture(state);
  if (!f) return;
  std::vector<double> all;
  for (auto _ : state) {
    auto ms = time_states(*f, [&](const ParserStateMap& s, size_t i, std::vector<uint32_t>& w) {
      if (!runtime::dynamic_kernel::fill_mask_dynamic_impl({*f->constraint, s, i}, w, false, std::nullopt)) {
        state.SkipWithError("fill failed");
      }
    });
    all.insert(all.end(), ms.begin(), ms.end());
  }
  report(state, std::move(all));
}
// One pass is a cold cache (repeated situations of the document hit); three
// passes are mostly warm.
BENCHMARK(BM_DynamicMaskCacheOn)->Unit(benchmark::kMillisecond)->Iterations(1)->Name("BM_DynamicMaskCacheOnCold");
BENCHMARK(BM_DynamicMaskCacheOn)->Unit(benchmark::kMillisecond)->Iterations(3)->Name("BM_DynamicMaskCacheOnWarm");

}  // namespace

BENCHMARK_MAIN();
