// The compiler's grammar side of a dynamic compile for a JSON grammar: the
// transform chains, shared-factor terminal expressions and the dynamic
// tokenizer lane, alone and together.
#include <benchmark/benchmark.h>

#include <cstring>

#include "zorvane/compiler/tokenizer_plan/dynamic_tokenizer_lane.hpp"
#include "zorvane/compiler/tokenizer_plan/shared_factoring.hpp"
#include "zorvane/compiler/transforms/transform_chains.hpp"
#include "zorvane/lexer/compiler/virtual_repeat.hpp"

namespace {

using namespace zorvane;
using grammar::GrammarDef;
using grammar::Rule;
using grammar::Symbol;
using grammar::Terminal;

// JSON: value, object, members, pair, array, elements over 13 terminals.
GrammarDef json_grammar() {
  GrammarDef g;
  const char* literals[] = {"{", "}", "[", "]", ",", ":", "true", "false", "null"};
  uint32_t id = 0;
  for (const char* l : literals) {
    g.terminals.push_back(Terminal::literal(id++, std::vector<uint8_t>(l, l + std::strlen(l))));
  }
  const uint32_t kString = id, kNumber = id + 1, kWs = id + 2;
  g.terminals.push_back(Terminal::pattern(kString, R"("([^"\\\x00-\x1F]|\\(["\\/bfnrt]|u[0-9a-fA-F]{4}))*")", true));
  g.terminals.push_back(
      Terminal::pattern(kNumber, R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)", false));
  g.terminals.push_back(Terminal::pattern(kWs, R"([ \t\n\r]+)", false));
  g.ignore_terminal = kWs;
  auto T = Symbol::terminal;
  auto N = Symbol::nonterminal;
  enum : uint32_t { kValue, kObject, kMembers, kPair, kArray, kElements };
  g.rules = {
      Rule{kValue, {N(kObject)}}, Rule{kValue, {N(kArray)}},  Rule{kValue, {T(kString)}},
      Rule{kValue, {T(kNumber)}}, Rule{kValue, {T(6)}},       Rule{kValue, {T(7)}},
      Rule{kValue, {T(8)}},       Rule{kObject, {T(0), T(1)}}, Rule{kObject, {T(0), N(kMembers), T(1)}},
      Rule{kMembers, {N(kPair)}}, Rule{kMembers, {N(kMembers), T(4), N(kPair)}},
      Rule{kPair, {T(kString), T(5), N(kValue)}},
      Rule{kArray, {T(2), T(3)}}, Rule{kArray, {T(2), N(kElements), T(3)}},
      Rule{kElements, {N(kValue)}}, Rule{kElements, {N(kElements), T(4), N(kValue)}},
  };
  g.nonterminal_names = {{kValue, "value"}, {kObject, "object"}, {kMembers, "members"},
                         {kPair, "pair"},   {kArray, "array"},   {kElements, "elements"}};
  return g;
}

vocab::Vocab bench_vocab() {
  std::vector<vocab::TokenBytes> pairs;
  uint32_t id = 0;
  for (int c = 0; c < 256; ++c) pairs.emplace_back(id++, std::vector<uint8_t>{static_cast<uint8_t>(c)});
  for (const char* w : {"true", "false", "null", "\":", "\",", "{\"", "[{", "}]", "  ", "12"}) {
    pairs.emplace_back(id++, std::vector<uint8_t>(w, w + std::strlen(w)));
  }
  return vocab::Vocab::new_(std::move(pairs));
}

void BM_DynamicChain(benchmark::State& state) {
  const GrammarDef g = json_grammar();
  for (auto _ : state) {
    auto out = compiler::prepare_dynamic_glr_transforms_impl(g, true);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DynamicChain)->Unit(benchmark::kMicrosecond);

void BM_StaticChain(benchmark::State& state) {
  const GrammarDef g = json_grammar();
  for (auto _ : state) {
    auto out = compiler::prepare_grammar_transforms_only(g);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StaticChain)->Unit(benchmark::kMicrosecond);

void BM_TokenizerLane(benchmark::State& state) {
  const GrammarDef g = json_grammar();
  const vocab::Vocab vocab = bench_vocab();
  for (auto _ : state) {
    const auto exprs = compiler::prepare_factored_terminal_expressions(g);
    auto lane = compiler::build_dynamic_tokenizer_lane(g, exprs, false, vocab, true, false);
    benchmark::DoNotOptimize(lane);
  }
}
BENCHMARK(BM_TokenizerLane)->Unit(benchmark::kMicrosecond);

// The grammar side of a dynamic compile: chain, factoring and lane.
void BM_DynamicChainPlusLane(benchmark::State& state) {
  const GrammarDef g = json_grammar();
  const vocab::Vocab vocab = bench_vocab();
  for (auto _ : state) {
    auto chained = compiler::prepare_dynamic_glr_transforms_impl(g, true);
    const auto exprs = compiler::prepare_factored_terminal_expressions(*chained);
    bool large = false;
    for (const auto& e : exprs) large |= lexer::expression_contains_large_bounded_repeat(e);
    auto lane = compiler::build_dynamic_tokenizer_lane(*chained, exprs, large, vocab, true, false);
    state.counters["states"] = lane->tokenizer.num_states();
    benchmark::DoNotOptimize(lane);
  }
}
BENCHMARK(BM_DynamicChainPlusLane)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
