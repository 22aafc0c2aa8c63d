// Lowering time of large object schemas: 200 declared properties, every
// third required (so more than 63 optional), closed or with a schema for
// additional properties, and a counted variant (minProperties beyond the
// required members).
//
// Large forms: the same 200 members as a prefix chain (closed, long strings),
// a key trie (closed, pattern members) and fused prefix chains (open), and
// for comparison the fixed-order automaton and the prefix chain built from
// the same items of an all-optional closed object.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "zorvane/json_schema/import.hpp"
#include "zorvane/json_schema/load.hpp"
#include "zorvane/json_schema/object/object_lowering.hpp"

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

// Members with string values of maxLength 20000 (the prefix-chain road).
void BM_LargeLongStringObject(benchmark::State& state) {
  std::string props;
  for (int i = 0; i < state.range(0); ++i) {
    props += fmt::format("{}\"p{}\": {{\"type\": \"string\", \"maxLength\": 20000}}", i ? ", " : "", i);
  }
  lower(state, fmt::format(R"({{"properties": {{{}}}, "additionalProperties": false}})", props));
}

std::string optional_members(int n) {
  std::string props;
  for (int i = 0; i < n; ++i) props += fmt::format("{}\"p{}\": {{\"type\": \"integer\"}}", i ? ", " : "", i);
  return props;
}
const char* kPatterns = R"("patternProperties": {"^x-": {"type": "integer"}, "^y[0-9]+$": {"type": "boolean"}})";

// Closed, all optional, pattern members after them (the key-trie road).
void BM_LargePatternClosedObject(benchmark::State& state) {
  lower(state, fmt::format(R"({{"properties": {{{}}}, {}, "additionalProperties": false}})",
                           optional_members(static_cast<int>(state.range(0))), kPatterns));
}
// Open, all optional, additional members of one schema (fused chain).
void BM_LargeOptionalOpenObject(benchmark::State& state) {
  lower(state, fmt::format(R"({{"properties": {{{}}}, "additionalProperties": {{"type": "string"}}}})",
                           optional_members(static_cast<int>(state.range(0)))));
}
// Open with pattern members after a required run of three (fused chain).
void BM_LargeRequiredRunOpenObject(benchmark::State& state) {
  lower(state, fmt::format(R"({{"properties": {{{}}}, {}, "required": ["p0", "p1", "p2"]}})",
                           optional_members(static_cast<int>(state.range(0))), kPatterns));
}

// The same all-optional closed items through both bodies.
template <bool kChain>
void BM_ClosedBodyForm(benchmark::State& state) {
  using namespace zorvane::json_schema;
  auto value = parse_schema_json(fmt::format(R"({{"properties": {{{}}}, "additionalProperties": false}})",
                                             optional_members(static_cast<int>(state.range(0)))));
  auto doc = value ? load_document(*value) : SchemaResult<SchemaDocument>(std::unexpected(value.error()));
  if (!doc) {
    state.SkipWithError(doc.error().text.c_str());
    return;
  }
  const ObjectSchema& object = *doc->root.as_assertions()->object;
  for (auto _ : state) {
    Lowerer l(*doc, JsonSchemaConfig{});
    l.install_json_builtins();
    std::vector<ObjectItem> items;
    for (const auto& p : object.properties) items.push_back(*lower_property_item(l, p, {}, false, false, false));
    if constexpr (kChain) {
      benchmark::DoNotOptimize(lower_large_closed_object_prefix_chain(l, items));
    } else {
      benchmark::DoNotOptimize(lower_fixed_object_body_exprnfa_without_group(l, items, std::nullopt));
    }
  }
}

BENCHMARK(BM_LargeLongStringObject)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargePatternClosedObject)->Arg(64)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeOptionalOpenObject)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeRequiredRunOpenObject)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClosedBodyForm<false>)->Name("BM_ClosedBodyFixedOrder")->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClosedBodyForm<true>)->Name("BM_ClosedBodyPrefixChain")->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeClosedObject)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeOpenObject)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeCountedObject)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
