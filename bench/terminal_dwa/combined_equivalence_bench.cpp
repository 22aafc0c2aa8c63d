// The combined equivalence analysis (tokenizer-state classes and token
// classes delivered as one internal id map) with the Llama-3 vocabulary
// (128256 tokens) over two tokenizers:
//   json      the JSON grammar of the test fixture;
//   schema50  a closed 50-property object schema (strings, integers,
//             numbers, booleans, enums, every other property required)
//             lowered to a grammar.
// Each grammar gets two lexers over the same terminal expressions: the
// monolithic (deterministic) one, which runs the deterministic roads, and an
// epsilon lexer, which runs the epsilon road: the compiler's own when it
// joins components by epsilon edges (the schema's), else every terminal
// compiled as a component under an epsilon root (the JSON grammar compiles
// to a deterministic lexer).
//
// First arg 0: no follow restrictions; 1: the grammar's disallowed follows
// (complement of the ever-allowed follow sets, IGNORE made transparent).
// Second arg 0: the deterministic lexer; 1: the epsilon lexer.
// Counters: wall time of the analysis (`analysis_ms`, also the benchmark
// time), the most it had allocated at once above what was live when it began
// (`peak_mib`, counted by this binary's operator new), the process peak RSS,
// lexer states, state classes, tokens and token classes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "terminal_dwa/llama3_subjects.hpp"
#include "test_support/constraint_fixture.hpp"
#include "zorvane/compiler/tokenizer_plan/ordinary_tokenizer.hpp"
#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"
#include "zorvane/terminal_dwa/classify/follow_sets.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/combined/combined.hpp"

namespace {

using namespace zorvane;
namespace eq = terminal_dwa::equivalence;

// A grammar and the tokenizer the analysis is given.
struct Subject {
  grammar::GrammarDef def;
  std::optional<lexer::Tokenizer> epsilon;        // with epsilon edges (see above)
  std::optional<lexer::Tokenizer> deterministic;  // monolithic lexer over the same terminals
  std::string error;
};

Subject subject_of(std::optional<grammar::GrammarDef> def, const char* name) {
  Subject s;
  if (!def) {
    s.error = std::string(name) + ": the grammar did not build";
    return s;
  }
  s.def = std::move(*def);
  lexer::Tokenizer compiled = compiler::build_tokenizer(s.def);
  const bool compiled_epsilon = compiled.has_epsilon_transitions();
  std::vector<lexer::Expr> exprs;
  for (const auto& t : s.def.terminals) exprs.push_back(compiler::terminal_expr(t));
  auto shared = std::make_shared<const std::vector<lexer::Expr>>(std::move(exprs));
  const auto count = static_cast<uint32_t>(shared->size());
  s.deterministic = lexer::build_regex_monolithic(*shared).into_tokenizer(count, shared);
  if (compiled_epsilon) {
    s.epsilon = std::move(compiled);
  } else {
    std::vector<uint32_t> parts(count);
    for (uint32_t i = 0; i < count; ++i) parts[i] = i;
    s.epsilon = lexer::build_regex_partitioned(*shared, parts).into_tokenizer(count, shared);
  }
  std::fprintf(stderr, "-- %s: %zu terminals, epsilon lexer (%s) %u states, monolithic lexer %u states\n", name,
               s.def.terminals.size(), compiled_epsilon ? "compiled" : "components", s.epsilon->num_states(),
               s.deterministic->num_states());
  return s;
}

const Subject& json_subject() {
  static const Subject s = subject_of(bench_subjects::json_grammar(), "json");
  return s;
}

const Subject& schema_subject() {
  static const Subject s = subject_of(bench_subjects::schema50_grammar(), "schema50");
  return s;
}

using bench_subjects::peak_rss_mib;

void run(benchmark::State& state, const Subject& subject, const char* name) {
  if (!subject.error.empty()) return state.SkipWithError(subject.error.c_str());
  const vocab::Vocab& vocab = testing::llama3_vocab();
  if (vocab.entries().size() == 0) return state.SkipWithError("tests/data/llama3-128k.json.gz is missing");
  const bool with_follows = state.range(0) != 0;
  const bool epsilon_lexer = state.range(1) != 0;
  const lexer::Tokenizer& tokenizer = epsilon_lexer ? *subject.epsilon : *subject.deterministic;
  eq::DisallowedFollows follows;
  if (with_follows) {
    const auto analyzed = glr::AnalyzedGrammar::from_grammar_def(subject.def);
    const auto [ever, always] = terminal_dwa::compute_allowed_follow_sets(analyzed);
    follows = terminal_dwa::disallowed_follows_from_ever_allowed(ever,
                                                                 static_cast<uint32_t>(subject.def.terminals.size()));
  }
  eq::CombinedEquivalenceRequest req;
  req.partition = "bench";
  req.tokenizer = &tokenizer;
  req.vocab = &vocab;
  req.disallowed_follows = &follows;
  req.ignore_terminal = subject.def.ignore_terminal;

  eq::CombinedEquivalenceResult result;
  double ms = 0, peak_mib = 0;
  for (auto _ : state) {
    const int64_t live = bench_alloc::live.load();
    bench_alloc::peak.store(live);
    const auto start = std::chrono::steady_clock::now();
    result = eq::analyze_equivalences_with_group_filter(req);
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    peak_mib = static_cast<double>(bench_alloc::peak.load() - live) / (1024.0 * 1024.0);
    state.SetIterationTime(ms / 1000.0);
    benchmark::DoNotOptimize(result);
  }
  const size_t state_classes = result.id_map.tokenizer_states.internal_to_originals.size();
  const size_t token_classes = result.id_map.vocab_tokens.internal_to_originals.size();
  std::fprintf(stderr,
               "%-8s %-13s %-10s: %.1f ms, peak +%.1f MiB; states %u -> %zu classes, tokens %zu -> %zu classes "
               "(restricted-observation reps %zu, max-length reps %zu%s)\n",
               name, tokenizer.has_epsilon_transitions() ? "epsilon" : "deterministic",
               with_follows ? "follows" : "no follows", ms, peak_mib, tokenizer.num_states(),
               state_classes, vocab.entries().size(), token_classes, result.restricted_observation_reps,
               result.max_length_reps, result.max_length_skipped ? ", max-length skipped" : "");
  state.counters["analysis_ms"] = ms;
  state.counters["peak_mib"] = peak_mib;
  state.counters["peak_rss_mib"] = peak_rss_mib();
  state.counters["lexer_states"] = static_cast<double>(tokenizer.num_states());
  state.counters["state_classes"] = static_cast<double>(state_classes);
  state.counters["tokens"] = static_cast<double>(vocab.entries().size());
  state.counters["token_classes"] = static_cast<double>(token_classes);
  state.counters["epsilon_lexer"] = tokenizer.has_epsilon_transitions() ? 1 : 0;
}

void BM_CombinedJsonLlama3(benchmark::State& state) { run(state, json_subject(), "json"); }
void BM_CombinedSchema50Llama3(benchmark::State& state) { run(state, schema_subject(), "schema50"); }

BENCHMARK(BM_CombinedJsonLlama3)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"follows", "epsilon"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CombinedSchema50Llama3)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"follows", "epsilon"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
