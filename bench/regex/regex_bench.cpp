// Parse, compile and match the JSON Schema format regexes: parser speed,
// search-engine compile and match throughput, and full lazy-DFA exploration
// (the work a byte-class DFA build does) in Unicode mode.
#include <benchmark/benchmark.h>

#include <string>

#include "format_regexes.hpp"
#include "zorvane/regex/derivative.hpp"
#include "zorvane/regex/engine.hpp"
#include "zorvane/regex/parser.hpp"

namespace zorvane::regex {
namespace {

using bench_data::kFormats;

void BM_Parse(benchmark::State& state) {
  const auto& f = kFormats[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(parse(f.regex));
  state.SetLabel(f.name);
}
BENCHMARK(BM_Parse)->DenseRange(0, 7);

void BM_CompileMatcher(benchmark::State& state) {
  const auto& f = kFormats[state.range(0)];
  const std::string anchored = std::string("^(?:") + f.regex + ")$";
  for (auto _ : state) benchmark::DoNotOptimize(Matcher::compile(anchored));
  state.SetLabel(f.name);
}
BENCHMARK(BM_CompileMatcher)->DenseRange(0, 7);

// Warm matcher (transition cache filled): bytes per second of search.
void BM_MatchWarm(benchmark::State& state) {
  const auto& f = kFormats[state.range(0)];
  auto m = *Matcher::compile(std::string("^(?:") + f.regex + ")$");
  const std::string text = f.sample;
  if (!*m->is_match(text)) state.SkipWithError("sample does not match");
  for (auto _ : state) benchmark::DoNotOptimize(m->is_match(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(f.name);
}
BENCHMARK(BM_MatchWarm)->DenseRange(0, 7);

// Every reachable state and transition of the full-match DFA.
void BM_ExploreDfa(benchmark::State& state) {
  const auto& f = kFormats[state.range(0)];
  size_t states = 0;
  for (auto _ : state) {
    auto re = *parse_regex_expr(f.regex, ParseOptions{}, Anchoring::Full);
    auto dfa = *LazyDfa::compile(re, 1000000);
    std::vector<uint8_t> rep(dfa.alphabet_size());
    for (int b = 255; b >= 0; --b) rep[dfa.byte_to_class()[b]] = static_cast<uint8_t>(b);
    for (uint32_t s = 0; s < dfa.state_count(); ++s) {
      for (size_t c = 0; c < dfa.alphabet_size(); ++c) benchmark::DoNotOptimize(dfa.successor(s, rep[c]));
    }
    states = dfa.state_count();
  }
  state.counters["states"] = static_cast<double>(states);
  state.SetLabel(f.name);
}
BENCHMARK(BM_ExploreDfa)->DenseRange(0, 7)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zorvane::regex
BENCHMARK_MAIN();
