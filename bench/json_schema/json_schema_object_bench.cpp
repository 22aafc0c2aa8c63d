// Lowering time of large object schemas: 200 declared properties, every
// third required (so more than 63 optional), closed or with a schema for
// additional properties, and a counted variant (minProperties beyond the
// required members).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "zorvane/json_schema/import.hpp"

namespace {

using zorvane::json_schema::parse_schema_json;
using zorvane::json_schema::schema_to_named_grammar;

std::string large_object(int n, const char* extra, const char* counts) {
  std::string props;
  std::string required;
  for (int i = 0; i < n; ++i) {
    props += fmt::format("{}\"p{}\": {{\"type\": \"integer\"}}", i ? ", " : "", i);
    if (i % 3 == 0) required += fmt::format("{}\"p{}\"", required.empty() ? "" : ", ", i);
  }
  return fmt::format(R"({{"properties": {{{}}}, "required": [{}], "additionalProperties": {}{}}})", props,
                     required, extra, counts);
}

void lower(benchmark::State& state, const std::string& text) {
  auto schema = parse_schema_json(text);
  if (!schema) {
    state.SkipWithError(schema.error().text.c_str());
    return;
  }
  for (auto _ : state) {
    auto g = schema_to_named_grammar(*schema);
    if (!g) {
      state.SkipWithError(g.error().text.c_str());
      return;
    }
    benchmark::DoNotOptimize(g->rules.size());
  }
}

void BM_LargeClosedObject(benchmark::State& state) {
  lower(state, large_object(static_cast<int>(state.range(0)), "false", ""));
}
void BM_LargeOpenObject(benchmark::State& state) {
  lower(state, large_object(static_cast<int>(state.range(0)), R"({"type": "string"})", ""));
}
void BM_LargeCountedObject(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  lower(state, large_object(n, "false", fmt::format(R"(, "minProperties": {})", (n + 2) / 3 + 5).c_str()));
}

BENCHMARK(BM_LargeClosedObject)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeOpenObject)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeCountedObject)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
