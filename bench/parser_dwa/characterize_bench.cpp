// Characterising every terminal of a precedence-ladder expression table:
// the reference driver against the native index and context, on one thread
// and on four.
#include <benchmark/benchmark.h>

#include <oneapi/tbb/task_arena.h>

#include "zorvane/parser_dwa/templates/characterize/drivers.hpp"
#include "zorvane/parser_dwa/templates/native/native_table_index.hpp"
#include "glr/ladder_table.hpp"

namespace zorvane::parser_dwa::templates {
namespace {

void reference(benchmark::State& state) {
  const glr::GLRTable table = bench::ladder_table(static_cast<uint32_t>(state.range(0)));
  tbb::task_arena arena(static_cast<int>(state.range(1)));
  size_t records = 0;
  for (auto _ : state) {
    auto p = arena.execute([&] { return characterize::characterize_terminals_profiled(table, table.num_terminals); });
    records = p.characterizations.size();
  }
  state.counters["states"] = table.num_states;
  state.counters["records"] = static_cast<double>(records);
}

void native_index(benchmark::State& state) {
  const glr::GLRTable table = bench::ladder_table(static_cast<uint32_t>(state.range(0)));
  tbb::task_arena arena(static_cast<int>(state.range(1)));
  size_t entries = 0;
  for (auto _ : state) {
    arena.execute([&] {
      auto ix = native::NativeTableIndex::create(table, std::vector<bool>(table.num_terminals, true));
      entries = 0;
      for (const auto& group : ix->action_groups()) entries += ix->characterize_terminal(group.front())->escapes.size();
    });
  }
  state.counters["states"] = table.num_states;
  state.counters["escapes"] = static_cast<double>(entries);
}

BENCHMARK(reference)->Args({32, 1})->Args({32, 4})->Args({128, 1})->Args({128, 4})->Unit(benchmark::kMillisecond);
BENCHMARK(native_index)->Args({32, 1})->Args({32, 4})->Args({128, 1})->Args({128, 4})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorvane::parser_dwa::templates
BENCHMARK_MAIN();
