// Preparing the template parser of a precedence-ladder expression table
// through the full road: the terminals' programs, the completion and the
// metadata (embedding and link grammar with stack effects) as fork-join
// parts, against the same parts one after the other, and the metadata part
// alone.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "zorvane/parser_dwa/templates/native/native_table_index.hpp"
#include "zorvane/parser_dwa/templates/native/program/program_compiler.hpp"
#include "zorvane/runtime/parser_backend/prepare.hpp"
#include "glr/ladder_table.hpp"

namespace zorvane::runtime::parser_backend {
namespace {

void run_full_road(benchmark::State& state, bool sequential) {
  const glr::GLRTable table = bench::ladder_table(static_cast<uint32_t>(state.range(0)));
  if (sequential) {
    setenv("ZORVANE_DISABLE_MACRO_PARALLELISM", "1", 1);
  } else {
    unsetenv("ZORVANE_DISABLE_MACRO_PARALLELISM");
  }
  for (auto _ : state) {
    auto prepared = from_compiler_parts(table, nullptr, {}, std::nullopt, false, false);
    if (!prepared || !prepared->parser->embedding) std::abort();
    benchmark::DoNotOptimize(prepared);
  }
  unsetenv("ZORVANE_DISABLE_MACRO_PARALLELISM");
  state.counters["states"] = table.num_states;
  state.counters["terminals"] = table.num_terminals;
}

void full_road(benchmark::State& state) { run_full_road(state, false); }
void full_road_sequential(benchmark::State& state) { run_full_road(state, true); }

void metadata_alone(benchmark::State& state) {
  const glr::GLRTable table = bench::ladder_table(static_cast<uint32_t>(state.range(0)));
  auto index = parser_dwa::templates::native::NativeTableIndex::create(table,
                                                                       std::vector<bool>(table.num_terminals, true));
  if (!index) std::abort();
  const auto compiler = parser_dwa::templates::native::program::ProgramCompiler::default_();
  for (auto _ : state) {
    auto meta = metadata(*index, compiler, std::nullopt);
    if (!meta || !meta->embedding) std::abort();
    benchmark::DoNotOptimize(meta);
  }
}

BENCHMARK(full_road)->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(full_road_sequential)->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(metadata_alone)->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zorvane::runtime::parser_backend
BENCHMARK_MAIN();
