// Token classes of a real 128k-token vocabulary over the JSON lexer, from
// every lexer state: the token-class driver end to end (analysis DFA,
// batches, trie walk), with the class count as a counter.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane/lexer/ast/regex.hpp"
#include "zorvane/lexer/compiler/tokenizer_build.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/vocab/fast/vocab_equivalence.hpp"

namespace {

namespace eq = zorvane::terminal_dwa::equivalence;

const std::vector<std::string>& llama3_tokens() {
  static const std::vector<std::string> tokens = [] {
    std::vector<std::string> out;
    gzFile file = gzopen(ZORVANE_VOCAB_EQUIV_BENCH_DATA, "rb");
    if (file == nullptr) return out;
    std::string text;
    char buffer[1 << 16];
    int n;
    while ((n = gzread(file, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    gzclose(file);
    const nlohmann::json json = nlohmann::json::parse(text);
    for (const auto& pair : json["tokens"]) {
      const std::string hex = pair[1].get<std::string>();
      std::string bytes;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
      out.push_back(std::move(bytes));
    }
    return out;
  }();
  return tokens;
}

zorvane::lexer::Tokenizer json_tokenizer() {
  const std::vector<std::string> patterns = {
      "\\{", "\\}", "\\[", "\\]", ",", ":", "\"([^\"\\\\]|\\\\[\"\\\\/bfnrt])*\"",
      "-?[0-9]+(\\.[0-9]+)?([eE][+-]?[0-9]+)?", "true", "false", "null", "[ \\t\\n]+"};
  std::vector<zorvane::lexer::Expr> exprs;
  for (const auto& p : patterns) exprs.push_back(zorvane::lexer::parse_regex(p, false));
  auto shared = std::make_shared<const std::vector<zorvane::lexer::Expr>>(exprs);
  return zorvane::lexer::build_regex_monolithic(*shared).into_tokenizer(static_cast<uint32_t>(patterns.size()),
                                                                        shared);
}

void BM_TokenClassesJsonLlama3(benchmark::State& state) {
  const auto& owned = llama3_tokens();
  if (owned.empty()) return state.SkipWithError("vocabulary data not found");
  const std::vector<std::string_view> tokens(owned.begin(), owned.end());
  const auto tokenizer = json_tokenizer();
  const eq::TokenizerView view = eq::FlatDfa::from_tokenizer(tokenizer);
  std::vector<size_t> states(view.num_states());
  std::iota(states.begin(), states.end(), size_t{0});
  size_t classes = 0;
  for (auto _ : state) {
    auto result = eq::fast::find_vocab_equivalence_classes_with_group_filter_profiled_impl(view, tokens, states, {});
    classes = result.classes.size();
    benchmark::DoNotOptimize(classes);
  }
  state.counters["tokens"] = static_cast<double>(tokens.size());
  state.counters["states"] = static_cast<double>(states.size());
  state.counters["classes"] = static_cast<double>(classes);
}
BENCHMARK(BM_TokenClassesJsonLlama3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
