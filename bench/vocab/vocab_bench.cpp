// Building the vocabulary and its prefix tree from a real 128k-token table,
// and one proper-prefix-byte query over the whole tree.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zorvane/vocab/vocab.hpp"
#include "zorvane/vocab/vocab_prefix_tree.hpp"

namespace {

using zorvane::vocab::TokenBytes;

const std::vector<TokenBytes>& llama3_tokens() {
  static const std::vector<TokenBytes> tokens = [] {
    std::vector<TokenBytes> out;
    gzFile file = gzopen(ZORVANE_VOCAB_BENCH_DATA, "rb");
    if (file == nullptr) return out;
    std::string text;
    char buffer[1 << 16];
    int n;
    while ((n = gzread(file, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    gzclose(file);
    const nlohmann::json json = nlohmann::json::parse(text);
    for (const auto& pair : json["tokens"]) {
      const std::string hex = pair[1].get<std::string>();
      std::vector<uint8_t> bytes;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
      out.emplace_back(pair[0].get<uint32_t>(), std::move(bytes));
    }
    return out;
  }();
  return tokens;
}

std::vector<zorvane::vocab::PrefixTreeEntry> tree_entries() {
  std::vector<zorvane::vocab::PrefixTreeEntry> entries;
  for (const auto& [id, bytes] : llama3_tokens()) entries.emplace_back(id, bytes);
  return entries;
}

void BM_VocabBuild(benchmark::State& state) {
  const auto& tokens = llama3_tokens();
  if (tokens.empty()) return state.SkipWithError("vocabulary data not found");
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<TokenBytes> pairs = tokens;
    state.ResumeTiming();
    auto vocab = zorvane::vocab::Vocab::new_(std::move(pairs));
    benchmark::DoNotOptimize(vocab.max_token_byte_len());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(tokens.size()));
}
BENCHMARK(BM_VocabBuild)->Unit(benchmark::kMillisecond);

void BM_PrefixTreeBuildOwned(benchmark::State& state) {
  if (llama3_tokens().empty()) return state.SkipWithError("vocabulary data not found");
  const auto entries = tree_entries();
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = entries;
    state.ResumeTiming();
    auto tree = zorvane::vocab::VocabPrefixTree::build_owned(std::move(copy));
    benchmark::DoNotOptimize(tree.max_token_id);
    state.PauseTiming();
    { auto drop = std::move(tree); }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(entries.size()));
}
BENCHMARK(BM_PrefixTreeBuildOwned)->Unit(benchmark::kMillisecond);

void BM_PrefixTreeProperPrefixQuery(benchmark::State& state) {
  if (llama3_tokens().empty()) return state.SkipWithError("vocabulary data not found");
  const auto tree = zorvane::vocab::VocabPrefixTree::build_owned(tree_entries());
  zorvane::vocab::PrefixTreeByteSet set{};
  set['"' >> 6] |= uint64_t{1} << ('"' & 63);
  for (auto _ : state) {
    auto ids = tree.token_ids_with_proper_prefix_byte(set, UINT64_MAX);
    benchmark::DoNotOptimize(ids);
  }
}
BENCHMARK(BM_PrefixTreeProperPrefixQuery)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
