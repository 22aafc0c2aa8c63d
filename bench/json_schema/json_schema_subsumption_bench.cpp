// Pruning of anyOf object branches by subsumption: n open object branches,
// each declaring a prefix of a shared property list with typed values, with
// a tag property of its own after the prefix (no branch covers another, so
// every pair is compared property by property) or without (the shortest
// prefix covers all the others); and a worst case of branches whose proofs
// run into the work budget (two 14-level recursive definitions compared).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>

#include "zorvane/json_schema/combinators/subsumption.hpp"
#include "zorvane/json_schema/load.hpp"

namespace {

using namespace zorvane::json_schema;

struct Loaded {
  SchemaDocument document;
  std::unique_ptr<Lowerer> lowerer;
};

std::unique_ptr<Loaded> load(const std::string& text) {
  auto value = parse_schema_json(text);
  if (!value) return nullptr;
  auto doc = load_document(*value);
  if (!doc) return nullptr;
  auto out = std::make_unique<Loaded>();
  out->document = std::move(*doc);
  out->lowerer = std::make_unique<Lowerer>(out->document, JsonSchemaConfig{});
  for (const auto& d : out->document.definitions) out->lowerer->ref_target_index[d.pointer] = &d.schema;
  out->lowerer->ref_target_index["#"] = &out->document.root;
  return out;
}

void prune(benchmark::State& state, const std::string& text) {
  auto loaded = load(text);
  if (!loaded) {
    state.SkipWithError("schema did not load");
    return;
  }
  const auto& branches = loaded->document.root.as_assertions()->any_of;
  size_t kept = 0;
  for (auto _ : state) {
    auto r = loaded->lowerer->drop_subsumed_open_object_any_of_branches(branches);
    if (!r) {
      state.SkipWithError(r.error().text.c_str());
      return;
    }
    kept = r->size();
    benchmark::DoNotOptimize(kept);
  }
  state.counters["kept"] = static_cast<double>(kept);
}

void prefix_branches(benchmark::State& state, bool tagged) {
  const int n = static_cast<int>(state.range(0));
  std::string branches;
  for (int i = 0; i < n; ++i) {
    std::string props;
    // Branch i declares p0..p(i % 12) and a tag of its own.
    for (int k = 0; k <= i % 12; ++k) {
      props += fmt::format(R"({}"p{}": {{"type": "{}"}})", k ? ", " : "", k, k % 2 ? "integer" : "string");
    }
    if (tagged) props += fmt::format(R"(, "t{}": {{"const": "v{}"}})", i, i);
    branches += fmt::format(R"({}{{"type": "object", "properties": {{{}}}}})", i ? ", " : "", props);
  }
  prune(state, fmt::format(R"({{"anyOf": [{}]}})", branches));
}

void BM_PruneTaggedPrefixBranches(benchmark::State& state) { prefix_branches(state, true); }
void BM_PrunePrefixBranches(benchmark::State& state) { prefix_branches(state, false); }

void BM_PruneBudgetBound(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string defs;
  for (char side : {'x', 'y'}) {
    for (int i = 0; i < 14; ++i) {
      defs += fmt::format(
          R"("{0}{1}": {{"type": "object", "properties": {{"p": {{"$ref": "#/$defs/{0}{2}"}}, "q": {{"$ref": "#/$defs/{0}{2}"}}}}}}, )",
          side, i, i + 1);
    }
    defs += fmt::format(R"("{0}14": {{"$ref": "#/$defs/{0}0"}}{1})", side, side == 'x' ? ", " : "");
  }
  std::string branches;
  for (int i = 0; i < n; ++i) {
    branches += fmt::format(R"({}{{"$ref": "#/$defs/{}0"}})", i ? ", " : "", i % 2 ? 'y' : 'x');
  }
  prune(state, fmt::format(R"({{"$defs": {{{}}}, "anyOf": [{}]}})", defs, branches));
}

}  // namespace

BENCHMARK(BM_PruneTaggedPrefixBranches)->Arg(32)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrunePrefixBranches)->Arg(32)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PruneBudgetBound)->Arg(2)->Arg(80)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
