// Table construction for a JSON grammar and a 200-rule grammar, with every
// LR construction the driver offers (LALR(1), canonical LR(1) with same-core
// merging, core-merged), passes included.
#include <benchmark/benchmark.h>

#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/glr/table/table_driver.hpp"

namespace zorvane::glr {
namespace {

Symbol T(uint32_t id) { return Symbol::terminal(id); }
Symbol N(uint32_t id) { return Symbol::nonterminal(id); }

grammar::GrammarDef with_terminals(std::vector<Rule> rules, uint32_t terminals) {
  grammar::GrammarDef def;
  def.rules = std::move(rules);
  def.start = 0;
  for (uint32_t t = 0; t < terminals; ++t) {
    def.terminals.push_back(grammar::Terminal::literal(t, {static_cast<uint8_t>('a' + t)}));
  }
  return def;
}

// JSON: { } [ ] , : string number true false null.
AnalyzedGrammar json_grammar() {
  enum : uint32_t { kLBrace, kRBrace, kLBracket, kRBracket, kComma, kColon, kString, kNumber, kTrue, kFalse, kNull };
  enum : uint32_t { Json, Value, Object, Members, Pair, Array, Elements };
  std::vector<Rule> r = {
      {Json, {N(Value)}},
      {Value, {N(Object)}},
      {Value, {N(Array)}},
      {Value, {T(kString)}},
      {Value, {T(kNumber)}},
      {Value, {T(kTrue)}},
      {Value, {T(kFalse)}},
      {Value, {T(kNull)}},
      {Object, {T(kLBrace), T(kRBrace)}},
      {Object, {T(kLBrace), N(Members), T(kRBrace)}},
      {Members, {N(Pair)}},
      {Members, {N(Members), T(kComma), N(Pair)}},
      {Pair, {T(kString), T(kColon), N(Value)}},
      {Array, {T(kLBracket), T(kRBracket)}},
      {Array, {T(kLBracket), N(Elements), T(kRBracket)}},
      {Elements, {N(Value)}},
      {Elements, {N(Elements), T(kComma), N(Value)}},
  };
  return AnalyzedGrammar::from_grammar_def(with_terminals(std::move(r), 11));
}

// 200 rules over 40 nonterminals in layers (precedence-climbing shape with
// brackets back to the top) and 24 terminals.
AnalyzedGrammar layered_grammar() {
  constexpr uint32_t kLayers = 40, kTerminals = 24;
  std::vector<Rule> r;
  for (uint32_t i = 0; i < kLayers; ++i) {
    const uint32_t next = i + 1 < kLayers ? i + 1 : 0;
    const uint32_t op = i % 20;
    if (i + 1 < kLayers) {
      r.push_back({i, {N(i), T(op), N(next)}});
      r.push_back({i, {N(next)}});
      r.push_back({i, {T(20), N(i), T(21)}});
      r.push_back({i, {N(next), T(22), N(next)}});
      r.push_back({i, {T(23), T(op)}});
    } else {
      r.push_back({i, {T(20), N(0), T(21)}});
      r.push_back({i, {T(22)}});
      r.push_back({i, {T(23)}});
      r.push_back({i, {T(op), N(0)}});
      r.push_back({i, {T(op)}});
    }
  }
  return AnalyzedGrammar::from_grammar_def(with_terminals(std::move(r), kTerminals));
}

void build(benchmark::State& state, const AnalyzedGrammar& g) {
  const auto construction = static_cast<GlrTableConstruction>(state.range(0));
  uint32_t states = 0;
  for (auto _ : state) {
    auto table = build_table_with_direct_regular_policy(g, construction, false);
    if (!table) {
      state.SkipWithError(table.error().display().c_str());
      return;
    }
    states = table->num_states;
    benchmark::DoNotOptimize(table);
  }
  state.SetLabel(construction_name(construction));
  state.counters["states"] = states;
}

void BM_JsonTable(benchmark::State& state) {
  static const AnalyzedGrammar g = json_grammar();
  build(state, g);
}
void BM_Layered200RuleTable(benchmark::State& state) {
  static const AnalyzedGrammar g = layered_grammar();
  build(state, g);
}

BENCHMARK(BM_JsonTable)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Layered200RuleTable)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorvane::glr

BENCHMARK_MAIN();
