// Dynamic compile time of JSON-like grammars against the Llama-3 vocabulary:
// grammar + vocabulary -> finalized DynamicConstraint. The vocabulary's
// dynamic-mask tables are built once (a warm-up compile before timing), as
// in a server compiling many grammars against one tokenizer. Reports p50 and
// p99 over repetitions per grammar.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support/constraint_fixture.hpp"
#include "zorvane/dynamic_constraint/dynamic_compile.hpp"

namespace {

using zorvane::grammar::GrammarDef;

const char* const kGrammars[] = {
    // Plain JSON.
    R"zv(zorv 1;
start value;
ignore ws;
t ws = [ \t\n\r]+;
nt value = object | array | string | number | "true" | "false" | "null";
nt object = "{" (member ("," member)*)? "}";
nt member = string ":" value;
nt array = "[" (value ("," value)*)? "]";
t string = "\"" ([^"\\] | "\\" ["\\/bfnrt] | "\\u" [0-9a-fA-F]{4})* "\"";
t number = "-"? ("0" | [1-9] [0-9]*) ("." [0-9]+)? ([eE] [+\-]? [0-9]+)?;
)zv",
    // A fixed-key object with typed fields.
    R"zv(zorv 1;
start person;
ignore ws;
t ws = [ \t\n\r]+;
nt person = "{" "\"name\"" ":" string "," "\"age\"" ":" int "," "\"tags\"" ":" "[" (string ("," string)*)? "]" "}";
t string = "\"" ([^"\\] | "\\" ["\\/bfnrt])* "\"";
t int = "0" | [1-9] [0-9]*;
)zv",
    // An array of records with an enum field.
    R"zv(zorv 1;
start list;
ignore ws;
t ws = [ \t\n\r]+;
nt list = "[" (item ("," item)*)? "]";
nt item = "{" "\"kind\"" ":" kind "," "\"value\"" ":" number "}";
nt kind = "\"alpha\"" | "\"beta\"" | "\"gamma\"";
t number = "-"? ("0" | [1-9] [0-9]*) ("." [0-9]+)?;
)zv",
};

const GrammarDef& grammar_at(size_t i) {
  static const std::vector<GrammarDef> defs = [] {
    std::vector<GrammarDef> out;
    for (const char* z : kGrammars) out.push_back(*zorvane::testing::grammar_def_from_zorv(z));
    return out;
  }();
  return defs[i];
}

double percentile(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  const size_t k = std::min(s.size() - 1, static_cast<size_t>(p * static_cast<double>(s.size() - 1) + 0.5));
  return s[k];
}

void BM_DynamicCompileLlama3(benchmark::State& state) {
  const zorvane::vocab::Vocab& v = zorvane::testing::llama3_vocab();
  if (v.entries().empty()) return state.SkipWithError("vocabulary data not found");
  const GrammarDef& def = grammar_at(static_cast<size_t>(state.range(0)));
  // Warm-up: builds the vocabulary's ordered trie and dynamic-mask tables.
  if (auto warm = zorvane::dynamic_constraint::compile_dynamic(def.clone(), v); !warm) {
    return state.SkipWithError(warm.error().message().c_str());
  }
  for (auto _ : state) {
    auto dc = zorvane::dynamic_constraint::compile_dynamic(def.clone(), v);
    benchmark::DoNotOptimize(dc);
  }
}

BENCHMARK(BM_DynamicCompileLlama3)
    ->DenseRange(0, static_cast<int>(std::size(kGrammars)) - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(30)
    ->ComputeStatistics("p50", [](const std::vector<double>& v) { return percentile(v, 0.50); })
    ->ComputeStatistics("p99", [](const std::vector<double>& v) { return percentile(v, 0.99); })
    ->ReportAggregatesOnly(true);

// The one-time vocabulary side alone: ordered trie and slice-prepared
// dynamic-mask vocabulary of a fresh copy of the entries.
void BM_DynamicVocabPrepareLlama3(benchmark::State& state) {
  const zorvane::vocab::Vocab& v = zorvane::testing::llama3_vocab();
  if (v.entries().empty()) return state.SkipWithError("vocabulary data not found");
  std::vector<zorvane::vocab::TokenBytes> pairs;
  for (const auto e : v.entries()) pairs.emplace_back(e.id, std::vector<uint8_t>(e.bytes.begin(), e.bytes.end()));
  for (auto _ : state) {
    state.PauseTiming();
    const zorvane::vocab::Vocab fresh = zorvane::vocab::Vocab::new_(pairs);
    state.ResumeTiming();
    auto dc = zorvane::dynamic_constraint::compile_dynamic(grammar_at(0).clone(), fresh);
    benchmark::DoNotOptimize(dc);
  }
}
BENCHMARK(BM_DynamicVocabPrepareLlama3)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
