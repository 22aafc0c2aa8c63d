// Lowering time of discriminated unions: n object branches told apart by a
// required "type" tag fixed to one string each, as
// - an anyOf of closed objects (the tagged closed-union road),
// - an anyOf of open objects with different payloads (open variants),
// - a oneOf (coercion off) of objects that differ only in the tag (merged
//   into one object),
// - a oneOf (coercion off) of objects with different payloads (a union whose
//   branches are proven disjoint pair by pair: n(n-1)/2 proofs).
// Each iteration is one whole import: load, lower, finish.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <string>

#include "zorvane/json_schema/import.hpp"

namespace {

using namespace zorvane::json_schema;

std::string branch(int i, bool closed, bool own_payload) {
  const std::string payload = own_payload ? fmt::format("f{}", i) : "value";
  return fmt::format(
      R"({{"type": "object", "properties": {{"type": {{"const": "t{}"}}, "{}": {{"type": "integer"}},
          "note": {{"type": "string", "maxLength": 40}}}}, "required": ["type", "{}"]{}}})",
      i, payload, payload, closed ? R"(, "additionalProperties": false)" : "");
}

std::string union_of(const char* keyword, int n, bool closed, bool own_payload) {
  std::string out = fmt::format(R"({{"{}": [)", keyword);
  for (int i = 0; i < n; ++i) out += (i ? ", " : "") + branch(i, closed, own_payload);
  return out + "]}";
}

void lower(benchmark::State& state, const std::string& text, bool coerce_one_of) {
  setenv("ZORVANE_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF", coerce_one_of ? "1" : "0", 1);
  auto value = parse_schema_json(text);
  if (!value) {
    state.SkipWithError("schema text did not parse");
    return;
  }
  size_t rules = 0;
  for (auto _ : state) {
    auto g = schema_to_named_grammar(*value);
    if (!g) {
      state.SkipWithError(g.error().text.c_str());
      break;
    }
    rules = g->rules.size();
    benchmark::DoNotOptimize(rules);
  }
  unsetenv("ZORVANE_JSON_SCHEMA_COERCE_ONE_OF_TO_ANY_OF");
  state.counters["rules"] = static_cast<double>(rules);
}

void BM_AnyOfClosedTagged(benchmark::State& state) {
  lower(state, union_of("anyOf", static_cast<int>(state.range(0)), true, true), true);
}
void BM_AnyOfOpenTagged(benchmark::State& state) {
  lower(state, union_of("anyOf", static_cast<int>(state.range(0)), false, true), true);
}
void BM_OneOfTagOnly(benchmark::State& state) {
  lower(state, union_of("oneOf", static_cast<int>(state.range(0)), false, false), false);
}
void BM_OneOfDisjointPayloads(benchmark::State& state) {
  lower(state, union_of("oneOf", static_cast<int>(state.range(0)), false, true), false);
}

BENCHMARK(BM_AnyOfClosedTagged)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnyOfOpenTagged)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneOfTagOnly)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneOfDisjointPayloads)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
