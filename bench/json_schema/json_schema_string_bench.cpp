// JSON Schema strings: lowering plus dynamic compile (Llama-3 vocabulary) of
// one schema holding 50 string schemas with patterns and length bounds (a
// 50-item tuple). Reported separately: the lowering alone (schema -> named
// grammar on the runtime-dynamic road) and lowering, preparation, flattening
// and dynamic compile together. The vocabulary's tables are warmed by one
// compile before timing.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "test_support/constraint_fixture.hpp"
#include "zorvane/dynamic_constraint/dynamic_compile.hpp"
#include "zorvane/grammar/lower/lower.hpp"
#include "zorvane/json_schema/import.hpp"
#include "zorvane/json_schema/prepare.hpp"

namespace {

using namespace zorvane;
using namespace zorvane::json_schema;

const JsonValue& fifty_strings_schema() {
  static const JsonValue schema = [] {
    const char* const patterns[] = {"^[a-z]{2,8}$",       "^[A-Z][a-z]+$",   "^[0-9]{3}-[0-9]{4}$",
                                    "^(red|green|blue)$", "^v[0-9]+$",       "[a-z]+@[a-z]+",
                                    "^[a-f0-9]{8}$",      "^[A-Za-z ]{1,30}$"};
    std::string items;
    for (int i = 0; i < 50; ++i) {
      if (i > 0) items += ", ";
      items += fmt::format(R"({{"type": "string", "pattern": "{}", "minLength": {}, "maxLength": {}}})",
                           patterns[i % 8], 1 + i % 3, 12 + i);
    }
    auto parsed = parse_schema_json(fmt::format(
        R"({{"type": "array", "prefixItems": [{}], "minItems": 50, "items": false}})", items));
    return *parsed;
  }();
  return schema;
}

void BM_LowerFiftyStrings(benchmark::State& state) {
  CompatModeScope mode(JsonStringCompatMode::Standard);
  for (auto _ : state) {
    auto named = schema_to_named_grammar_for_runtime_dynamic(fifty_strings_schema(), false);
    if (!named) state.SkipWithError(named.error().text.c_str());
    benchmark::DoNotOptimize(named);
  }
}
BENCHMARK(BM_LowerFiftyStrings)->Unit(benchmark::kMillisecond);

void BM_LowerAndCompileFiftyStrings(benchmark::State& state) {
  CompatModeScope mode(JsonStringCompatMode::Standard);
  const vocab::Vocab& vocab = testing::llama3_vocab();
  auto compile = [&]() -> bool {
    auto named = schema_to_named_grammar_for_runtime_dynamic(fifty_strings_schema(), false);
    if (!named || !prepare_named_grammar(*named)) return false;
    auto flat = grammar::lower(*named);
    if (!flat) return false;
    auto compiled = dynamic_constraint::compile_dynamic(std::move(*flat), vocab);
    benchmark::DoNotOptimize(compiled);
    return compiled.has_value();
  };
  if (!compile()) {
    state.SkipWithError("the schema did not compile");
    return;
  }
  for (auto _ : state) {
    if (!compile()) state.SkipWithError("the schema did not compile");
  }
}
BENCHMARK(BM_LowerAndCompileFiftyStrings)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
