// Lowering time of tagged unions on the ordered-discriminator road: n closed
// branches {"type": tag, "data": payload} whose payloads are small closed
// objects; from 64 branches the payloads are lowered in four fragments on
// the pool. Run on a pool of one thread and on the default pool to show
// what the fragments gain. Each iteration is one whole import.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <oneapi/tbb/task_arena.h>

#include <string>

#include "zorvane/json_schema/import.hpp"

namespace {

using namespace zorvane::json_schema;

std::string tagged_union(int n) {
  std::string out = R"({"anyOf": [)";
  for (int i = 0; i < n; ++i) {
    out += fmt::format(
        R"({}{{"type": "object", "properties": {{"type": {{"type": "string", "enum": ["t{}"]}},
            "data": {{"type": "object", "properties": {{"id{}": {{"type": "integer", "minimum": {}}},
              "name": {{"type": "string", "maxLength": {}}}, "tags": {{"type": "array", "items": {{"type": "string"}}}}}},
              "required": ["id{}"], "additionalProperties": false}}}},
            "required": ["type", "data"], "additionalProperties": false}})",
        i ? ", " : "", i, i, i, 8 + i % 7, i);
  }
  return out + "]}";
}

void lower(benchmark::State& state, int threads) {
  auto value = parse_schema_json(tagged_union(static_cast<int>(state.range(0))));
  if (!value) {
    state.SkipWithError("schema text did not parse");
    return;
  }
  tbb::task_arena arena(threads > 0 ? threads : tbb::task_arena::automatic);
  size_t rules = 0;
  for (auto _ : state) {
    arena.execute([&] {
      auto g = schema_to_named_grammar(*value);
      if (!g) {
        state.SkipWithError(g.error().text.c_str());
        return;
      }
      rules = g->rules.size();
    });
    benchmark::DoNotOptimize(rules);
  }
  state.counters["rules"] = static_cast<double>(rules);
}

void BM_OrderedDiscriminatorOneThread(benchmark::State& state) { lower(state, 1); }
void BM_OrderedDiscriminatorPool(benchmark::State& state) { lower(state, 0); }

BENCHMARK(BM_OrderedDiscriminatorOneThread)->Arg(63)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OrderedDiscriminatorPool)->Arg(63)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
