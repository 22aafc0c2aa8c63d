// The residual runtime on giant bounded repeats: construction cost against
// the bound (it should not grow with it) and the cost of stepping inside.
#include <benchmark/benchmark.h>

#include "zorvane/lexer/ast/expr.hpp"
#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/runtime_residual/residual_runtime.hpp"

namespace zorvane::lexer {
namespace {

constexpr uint32_t kPhysical = 2;
constexpr uint32_t kRoot = 1;

VirtualResidualRuntimeParams params(bool coordinate) {
  return {.terminal = 0,
          .terminal_count = 1,
          .physical_state_count = kPhysical,
          .root_state = kRoot,
          .state_allocator = std::make_shared<VirtualStateAllocator>(kPhysical),
          .state_owners = *VirtualRuntimeStateOwners::new_(kPhysical, std::vector<uint32_t>{kRoot}),
          .want_coordinate_runtime = coordinate};
}

// [a-z]{0,N}: no oracle (not an intersection).
Expr letters(uint64_t n) { return Expr::repeat(parse_regex("[a-z]", false), 0, n); }
// A JSON-like string of at most N letters that also avoids "zz": an oracle.
Expr quoted(uint64_t n) {
  return Expr::intersect(
      Expr::seq({Expr::u8seq("\""), Expr::repeat(parse_regex("[a-z]", false), 0, n),
                 Expr::u8seq("\"")}),
      parse_regex("([^z]|z[^z])*z?", false));
}

void BM_CompileLetters(benchmark::State& state) {
  const Expr e = letters(static_cast<uint64_t>(state.range(0)));
  size_t nodes = 0;
  for (auto _ : state) {
    auto rt = VirtualResidualRuntime::new_impl(e, params(false));
    nodes = (*rt)->arena_size();
    benchmark::DoNotOptimize(rt);
  }
  // Residuals held after construction: the memory does not grow with the bound.
  state.counters["arena_nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_CompileLetters)->Arg(4096)->Arg(1 << 20)->Arg(1000000000)->Unit(benchmark::kMicrosecond);

void BM_CompileQuotedWithOracle(benchmark::State& state) {
  const Expr e = quoted(static_cast<uint64_t>(state.range(0)));
  size_t oracle_bytes = 0;
  for (auto _ : state) {
    auto rt = VirtualResidualRuntime::new_impl(e, params(true));
    if (!rt || !(*rt)->has_bounded_code_liveness_oracle()) state.SkipWithError("no oracle");
    benchmark::DoNotOptimize(rt);
    if (rt && oracle_bytes == 0) oracle_bytes = (*rt)->serialized_bounded_code_oracle()->size();
  }
  // The stored oracle grows with log2 of the bound (one power per bit).
  state.counters["oracle_bytes"] = static_cast<double>(oracle_bytes);
}
BENCHMARK(BM_CompileQuotedWithOracle)
    ->Arg(4096)->Arg(1 << 20)->Arg(1000000000)->Unit(benchmark::kMicrosecond);

// Steps that create a state each (every count is a new residual), then the
// same walk again through the cached rows.
void BM_StepLettersFresh(benchmark::State& state) {
  const Expr e = letters(1000000000);
  constexpr int kBytes = 4096;
  for (auto _ : state) {
    state.PauseTiming();
    auto rt = *VirtualResidualRuntime::new_impl(e, params(false));
    state.ResumeTiming();
    uint32_t s = kRoot;
    for (int i = 0; i < kBytes; ++i) s = **rt->step(s, static_cast<uint8_t>('a' + i % 26));
    benchmark::DoNotOptimize(s);
    state.PauseTiming();
    rt.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_StepLettersFresh)->Unit(benchmark::kMicrosecond);

void BM_StepLettersCached(benchmark::State& state) {
  auto rt = *VirtualResidualRuntime::new_impl(letters(1000000000), params(false));
  constexpr int kBytes = 4096;
  uint32_t s = kRoot;
  for (int i = 0; i < kBytes; ++i) s = **rt->step(s, 'a');
  for (auto _ : state) {
    s = kRoot;
    for (int i = 0; i < kBytes; ++i) s = **rt->step(s, 'a');
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_StepLettersCached)->Unit(benchmark::kMicrosecond);

// Coordinate mode with the oracle: steps and exact futures.
void BM_StepQuotedCoordinates(benchmark::State& state) {
  auto rt = *VirtualResidualRuntime::new_impl(quoted(1000000000), params(true));
  constexpr int kBytes = 4096;
  for (auto _ : state) {
    uint32_t s = **rt->step(kRoot, '"');
    for (int i = 0; i < kBytes; ++i) {
      s = **rt->step(s, static_cast<uint8_t>('a' + i % 25));
      benchmark::DoNotOptimize(rt->exact_has_future(s));
    }
  }
  state.SetItemsProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_StepQuotedCoordinates)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zorvane::lexer

BENCHMARK_MAIN();
