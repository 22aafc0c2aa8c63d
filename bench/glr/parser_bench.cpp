// Parsing a JSON document of about 100 KB terminal by terminal with the GLR
// parser driver: the LALR table of a token-level JSON grammar, one
// `advance_stacks` per terminal, then the finish query.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/glr/parser/admission.hpp"
#include "zorvane/glr/parser/advance.hpp"
#include "zorvane/glr/table/lalr.hpp"

namespace zorvane::glr {
namespace {

// Terminals and the bytes a typical token of each kind takes in the text.
enum Tok : uint32_t { kLBrace, kRBrace, kLBracket, kRBracket, kColon, kComma, kString, kNumber,
                      kTrue, kFalse, kNull, kNumTerminals };
constexpr size_t kTokenBytes[] = {1, 1, 1, 1, 1, 1, 10, 6, 4, 5, 4};

// Nonterminals: Value, Object, Members, Pair, Array, Elements, then S'.
enum Nt : uint32_t { kValue, kObject, kMembers, kPair, kArray, kElements, kNumNonterminals };

GLRTable json_table() {
  auto t = [](uint32_t id) { return grammar::Symbol::terminal(id); };
  auto n = [](uint32_t id) { return grammar::Symbol::nonterminal(id); };
  std::vector<Rule> rules = {
      {kNumNonterminals, {n(kValue)}},
      {kValue, {n(kObject)}},
      {kValue, {n(kArray)}},
      {kValue, {t(kString)}},
      {kValue, {t(kNumber)}},
      {kValue, {t(kTrue)}},
      {kValue, {t(kFalse)}},
      {kValue, {t(kNull)}},
      {kObject, {t(kLBrace), t(kRBrace)}},
      {kObject, {t(kLBrace), n(kMembers), t(kRBrace)}},
      {kMembers, {n(kPair)}},
      {kMembers, {n(kMembers), t(kComma), n(kPair)}},
      {kPair, {t(kString), t(kColon), n(kValue)}},
      {kArray, {t(kLBracket), t(kRBracket)}},
      {kArray, {t(kLBracket), n(kElements), t(kRBracket)}},
      {kElements, {n(kValue)}},
      {kElements, {n(kElements), t(kComma), n(kValue)}},
  };
  std::vector<std::string> tn, nn;
  for (uint32_t i = 0; i < kNumTerminals; ++i) tn.push_back(fmt::format("t{}", i));
  for (uint32_t i = 0; i <= kNumNonterminals; ++i) nn.push_back(fmt::format("N{}", i));
  AnalyzedGrammar g = AnalyzedGrammar::from_composed_rules(std::move(rules), kNumTerminals, tn,
                                                           nn, kNumNonterminals);
  return build_lalr_table_impl(g, false);
}

// A random document of nested objects and arrays, as terminals.
void emit_value(std::mt19937& rng, int depth, std::vector<uint32_t>& out) {
  uint32_t r = rng() % 10;
  if (depth < 6 && r < 3) {
    out.push_back(kLBrace);
    uint32_t members = rng() % 6;
    for (uint32_t i = 0; i < members; ++i) {
      if (i > 0) out.push_back(kComma);
      out.insert(out.end(), {kString, kColon});
      emit_value(rng, depth + 1, out);
    }
    out.push_back(kRBrace);
  } else if (depth < 6 && r < 5) {
    out.push_back(kLBracket);
    uint32_t elements = rng() % 6;
    for (uint32_t i = 0; i < elements; ++i) {
      if (i > 0) out.push_back(kComma);
      emit_value(rng, depth + 1, out);
    }
    out.push_back(kRBracket);
  } else {
    static constexpr uint32_t kScalars[] = {kString, kNumber, kTrue, kFalse, kNull};
    out.push_back(kScalars[rng() % 5]);
  }
}

std::vector<uint32_t> document_of_bytes(size_t bytes) {
  std::mt19937 rng(42);
  std::vector<uint32_t> out = {kLBracket};
  size_t size = 1;
  while (size < bytes) {
    if (out.size() > 1) {
      out.push_back(kComma);
      size += 1;
    }
    size_t before = out.size();
    emit_value(rng, 1, out);
    for (size_t i = before; i < out.size(); ++i) size += kTokenBytes[out[i]];
  }
  out.push_back(kRBracket);
  return out;
}

void BM_ParseJson100KB(benchmark::State& state) {
  GLRTable table = json_table();
  std::vector<uint32_t> doc = document_of_bytes(100 * 1024);
  for (auto _ : state) {
    ParserGSS g = ParserGSS::from_single_stack({0}, TerminalsDisallowed());
    for (uint32_t t : doc) g = advance_stacks_owned(table, std::move(g), t);
    bool ok = stacks_finished(table, g);
    if (!ok) state.SkipWithError("document rejected");
    benchmark::DoNotOptimize(ok);
  }
  state.counters["terminals"] = static_cast<double>(doc.size());
  state.counters["ns_per_terminal"] = benchmark::Counter(
      static_cast<double>(doc.size()), benchmark::Counter::kIsIterationInvariantRate |
                                           benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseJson100KB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorvane::glr
BENCHMARK_MAIN();
