// Push, pop and merge on leveled GSS graphs of depth 1,000 with 100
// branches at the top (100 stacks over one shared bottom run).
#include <benchmark/benchmark.h>

#include "zorvane/glr/gss/leveled_gss.hpp"

namespace zorvane::glr {
namespace {

using TD = TerminalsDisallowed;
using G = LeveledGSS<TD>;

constexpr uint32_t kDepth = 1000;
constexpr uint32_t kBranches = 100;

// 100 stacks of `kDepth` states that share their bottom `kDepth - 10`
// states (one run, as parsing leaves them); `distinct_accs` spreads them over
// four accumulators (a Branch root), otherwise they share one (an Interface
// root). `shared_bottom` false gives every stack its own copy of the bottom
// run instead, which the merges must compare state by state.
G build(uint32_t salt, bool distinct_accs, bool shared_bottom = true) {
  std::vector<uint32_t> bottom(kDepth - 10);
  for (uint32_t i = 0; i < bottom.size(); ++i) bottom[i] = i % 50;
  G base = G::from_single_stack(bottom, TD());
  G g;
  for (uint32_t b = 0; b < kBranches; ++b) {
    TD acc = distinct_accs ? TD().with_insert(b % 4, 1) : TD();
    G branch;
    if (shared_bottom) {
      branch = *base.with_uniform_accumulator(acc);
      for (uint32_t k = 0; k < 10; ++k) branch = branch.push(1000 + salt + b * 10 + k);
    } else {
      std::vector<uint32_t> s = bottom;
      for (uint32_t k = 0; k < 10; ++k) s.push_back(1000 + salt + b * 10 + k);
      branch = G::from_single_stack(std::move(s), acc);
    }
    g = G::merge(g, branch);
  }
  return g;
}

void BM_GssPush(benchmark::State& state) {
  G g = build(0, state.range(0) != 0);
  for (auto _ : state) {
    G p = g.push(7);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_GssPush)->Arg(0)->Arg(1);

void BM_GssPopOne(benchmark::State& state) {
  G g = build(0, state.range(0) != 0);
  for (auto _ : state) {
    G p = g.popn(1);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_GssPopOne)->Arg(0)->Arg(1);

void BM_GssPopTwenty(benchmark::State& state) {
  G g = build(0, state.range(0) != 0);
  for (auto _ : state) {
    G p = g.popn(20);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_GssPopTwenty)->Arg(0)->Arg(1);

void BM_GssMerge(benchmark::State& state) {
  bool distinct = state.range(0) != 0;
  G a = build(0, distinct);
  G b = build(5000, distinct);
  for (auto _ : state) {
    G m = G::merge(a, b);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_GssMerge)->Arg(0)->Arg(1);

// The same merge when every stack holds its own copy of the bottom run.
void BM_GssMergeUnsharedBottoms(benchmark::State& state) {
  bool distinct = state.range(0) != 0;
  G a = build(0, distinct, false);
  G b = build(5000, distinct, false);
  for (auto _ : state) {
    G m = G::merge(a, b);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_GssMergeUnsharedBottoms)->Arg(0)->Arg(1);

void BM_GssPopUnsharedBottoms(benchmark::State& state) {
  G g = build(0, state.range(0) != 0, false);
  for (auto _ : state) {
    G p = g.popn(20);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_GssPopUnsharedBottoms)->Arg(0)->Arg(1);

void BM_GssPushPopCycle(benchmark::State& state) {
  G g = build(0, state.range(0) != 0);
  for (auto _ : state) {
    G p = g.push(7).push(8).popn(2);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_GssPushPopCycle)->Arg(0)->Arg(1);

}  // namespace
}  // namespace zorvane::glr
BENCHMARK_MAIN();
