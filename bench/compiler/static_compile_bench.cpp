// Static compile time per phase against the Llama-3 vocabulary: grammar +
// vocabulary -> Constraint on the static road, with the phase profile of
// every repetition averaged into counters (milliseconds). The vocabulary's
// per-vocabulary caches are built by a warm-up compile before timing.
// Grammars: plain JSON and the shapes JSON Schemas lower to (a fixed-key
// object with typed fields, an array of records with an enum).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "test_support/constraint_fixture.hpp"
#include "zorvane/compiler/static_road/static_compile.hpp"

namespace {

using zorvane::compiler::static_road::CompilePhaseProfile;
using zorvane::grammar::GrammarDef;

const char* const kGrammars[] = {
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
    R"zv(zorv 1;
start person;
ignore ws;
t ws = [ \t\n\r]+;
nt person = "{" "\"name\"" ":" string "," "\"age\"" ":" int "," "\"tags\"" ":" "[" (string ("," string)*)? "]" "}";
t string = "\"" ([^"\\] | "\\" ["\\/bfnrt])* "\"";
t int = "0" | [1-9] [0-9]*;
)zv",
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
const char* const kNames[] = {"json", "schema_object", "schema_array"};

void BM_StaticCompileLlama3(benchmark::State& state) {
  const zorvane::vocab::Vocab& v = zorvane::testing::llama3_vocab();
  if (v.entries().empty()) return state.SkipWithError("vocabulary data not found");
  const auto which = static_cast<size_t>(state.range(0));
  state.SetLabel(kNames[which]);
  auto def = zorvane::testing::grammar_def_from_zorv(kGrammars[which]);
  if (!def) return state.SkipWithError(def.error().message().c_str());
  const auto construction = zorvane::glr::GlrTableConstruction::ExperimentalCoreMerged;
  if (auto warm = zorvane::compiler::static_road::compile_owned_profiled_with_table_construction(def->clone(), v,
                                                                                                 construction);
      !warm) {
    return state.SkipWithError(warm.error().message().c_str());
  }
  CompilePhaseProfile sum;
  double n = 0;
  for (auto _ : state) {
    auto out = zorvane::compiler::static_road::compile_owned_profiled_with_table_construction(def->clone(), v,
                                                                                              construction);
    if (!out) return state.SkipWithError(out.error().message().c_str());
    const CompilePhaseProfile& p = out->second;
    sum.prepare_ms += p.prepare_ms;
    sum.tokenizer_build_ms += p.tokenizer_build_ms;
    sum.analysis_wall_ms += p.analysis_wall_ms;
    sum.glr_table_ms += p.glr_table_ms;
    sum.templates_ms += p.templates_ms;
    sum.classify_ms += p.classify_ms;
    sum.terminal_dwa_ms += p.terminal_dwa_ms;
    sum.possible_matches_pipeline_ms += p.possible_matches_pipeline_ms;
    sum.parser_dwa_ms += p.parser_dwa_ms;
    sum.compact_ms += p.compact_ms;
    sum.finalize_ms += p.finalize_ms;
    sum.total_ms += p.total_ms;
    n += 1;
  }
  if (n == 0) return;
  auto put = [&](const char* key, double total) { state.counters[key] = total / n; };
  put("prepare_ms", sum.prepare_ms);
  put("tokenizer_ms", sum.tokenizer_build_ms);
  put("analysis_wall_ms", sum.analysis_wall_ms);
  put("glr_table_ms", sum.glr_table_ms);
  put("templates_ms", sum.templates_ms);
  put("classify_ms", sum.classify_ms);
  put("terminal_dwa_ms", sum.terminal_dwa_ms);
  put("possible_matches_ms", sum.possible_matches_pipeline_ms);
  put("parser_dwa_ms", sum.parser_dwa_ms);
  put("compact_ms", sum.compact_ms);
  put("finalize_ms", sum.finalize_ms);
  put("total_ms", sum.total_ms);
}
BENCHMARK(BM_StaticCompileLlama3)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
