// Compiling terminal sets into one lexer: a JSON lexer (strings with escapes,
// numbers, literals, whitespace, punctuation) monolithic and partitioned, and
// a 200-keyword set next to an identifier terminal, as one product.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "test_support/json_terminals.hpp"
#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"

namespace zorvane::lexer {
namespace {

using test_support::json_terminals;

// 200 distinct lower-case keywords of 3 to 10 letters, then an identifier
// terminal that every keyword also matches.
std::vector<Expr> keyword_terminals() {
  std::mt19937 rng(42);
  std::vector<std::string> words;
  while (words.size() < 200) {
    std::string w;
    const int len = 3 + static_cast<int>(rng() % 8);
    for (int i = 0; i < len; ++i) w += static_cast<char>('a' + rng() % 26);
    if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
  }
  std::vector<Expr> out;
  for (const auto& w : words) out.push_back(Expr::u8seq(w));
  out.push_back(parse_regex("[a-z_][a-z0-9_]*", false));
  return out;
}

void BM_JsonMonolithic(benchmark::State& state) {
  auto exprs = json_terminals();
  size_t states = 0;
  for (auto _ : state) {
    Regex r = build_regex_monolithic(exprs);
    states = r.dfa().num_states();
    benchmark::DoNotOptimize(states);
  }
  state.counters["states"] = static_cast<double>(states);
}
BENCHMARK(BM_JsonMonolithic)->Unit(benchmark::kMillisecond);

void BM_JsonPartitioned(benchmark::State& state) {
  auto exprs = json_terminals();
  std::vector<uint32_t> parts{0, 1, 2, 2, 2, 3, 4, 4, 4, 4, 4, 4};
  size_t states = 0;
  for (auto _ : state) {
    Regex r = build_regex_partitioned_with_adaptive(exprs, parts, false);
    states = r.dfa().num_states();
    benchmark::DoNotOptimize(states);
  }
  state.counters["states"] = static_cast<double>(states);
}
BENCHMARK(BM_JsonPartitioned)->Unit(benchmark::kMillisecond);

void BM_Keywords200(benchmark::State& state) {
  auto exprs = keyword_terminals();
  size_t states = 0;
  for (auto _ : state) {
    Regex r = build_regex_monolithic(exprs);
    states = r.dfa().num_states();
    benchmark::DoNotOptimize(states);
  }
  state.counters["states"] = static_cast<double>(states);
}
BENCHMARK(BM_Keywords200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorvane::lexer
BENCHMARK_MAIN();
