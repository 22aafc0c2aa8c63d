// Building the dynamic-mask vocabulary of Llama-3 (128,256 tokens), once per
// vocabulary: canonical groups, the prefix tree, the flat trie with its walk
// ops, and the token tables. Reports time and memory: `table_bytes` is what
// the finished vocabulary holds, `peak_alloc_bytes` the most the build had
// allocated at once (counted by this binary's operator new).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "zorvane/runtime/dynamic_mask/dynamic_mask_vocab.hpp"
#include "zorvane/vocab/vocab_prefix_tree.hpp"

namespace {

using namespace zorvane::runtime;

struct Groups {
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<std::vector<uint32_t>> originals;
};

const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& llama3_tokens() {
  static const auto tokens = [] {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
    gzFile file = gzopen(ZORVANE_DYNAMIC_MASK_BENCH_DATA, "rb");
    if (file == nullptr) return out;
    std::string text;
    char buffer[1 << 16];
    int n;
    while ((n = gzread(file, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    gzclose(file);
    const auto json = nlohmann::json::parse(text);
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

// One canonical token per distinct byte string, numbered in byte order.
Groups canonical_groups() {
  const auto& tokens = llama3_tokens();
  std::vector<const std::pair<uint32_t, std::vector<uint8_t>>*> order;
  order.reserve(tokens.size());
  for (const auto& t : tokens) order.push_back(&t);
  std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    // memcmp order: g++ 12 warns falsely on vector<uint8_t>'s operator<.
    const size_t n = std::min(a->second.size(), b->second.size());
    const int c = n == 0 ? 0 : std::memcmp(a->second.data(), b->second.data(), n);
    if (c != 0) return c < 0;
    if (a->second.size() != b->second.size()) return a->second.size() < b->second.size();
    return a->first < b->first;
  });
  Groups g;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i == 0 || order[i]->second != order[i - 1]->second) {
      g.bytes.push_back(order[i]->second);
      g.originals.emplace_back();
    }
    g.originals.back().push_back(order[i]->first);
  }
  return g;
}

std::shared_ptr<const DynamicMaskTrie> trie_of(const Groups& g) {
  std::vector<zorvane::vocab::PrefixTreeEntryView> entries;
  entries.reserve(g.bytes.size());
  for (size_t c = 0; c < g.bytes.size(); ++c) entries.push_back({c, g.bytes[c]});
  const auto tree = zorvane::vocab::VocabPrefixTree::build_presorted(entries);
  return std::make_shared<const DynamicMaskTrie>(
      DynamicMaskTrie::from_vocab_prefix_tree(tree.root).value());
}

PackedAliases packed(const Groups& g) {
  std::vector<std::optional<PackedDynamicMaskTokenAliases>> entries;
  entries.reserve(g.originals.size());
  for (const auto& o : g.originals) {
    if (o.size() == 1) {
      entries.emplace_back(o[0]);
    } else {
      entries.emplace_back(o);
    }
  }
  return {std::make_shared<const std::vector<std::optional<PackedDynamicMaskTokenAliases>>>(
      std::move(entries))};
}

template <class T>
size_t bytes_of(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

size_t trie_bytes(const DynamicMaskTrie& t) {
  return bytes_of(t.nodes) + bytes_of(t.edges) + bytes_of(t.edge_bytes) +
         bytes_of(t.subtree_tokens) + bytes_of(t.walk_edges) + bytes_of(t.full_walk_ops) +
         bytes_of(t.full_walk_op_edges) + bytes_of(t.full_walk_edge_op_starts) +
         bytes_of(t.full_walk_token_nodes) +
         (t.full_walk_root_byte_op_starts ? 256 * sizeof(uint32_t) : 0);
}

size_t table_bytes(const DynamicMaskVocab& v) {
  return bytes_of(*v.canonical_original_token_offsets) + bytes_of(*v.canonical_original_tokens) +
         bytes_of(*v.canonical_original_word_offsets) + bytes_of(*v.canonical_original_word_masks) +
         bytes_of(*v.node_token_markers) + bytes_of(*v.full_walk_token_markers) +
         bytes_of(*v.subtree_original_token_offsets) + bytes_of(*v.subtree_original_tokens) +
         bytes_of(*v.all_original_token_words);
}

// The whole build from the token table.
void BM_DynamicMaskVocabLlama3(benchmark::State& state) {
  if (llama3_tokens().empty()) return state.SkipWithError("vocabulary data not found");
  size_t trie = 0, tables = 0;
  int64_t peak = 0;
  for (auto _ : state) {
    const int64_t base = bench_alloc::live.load();
    bench_alloc::peak.store(base);
    const Groups g = canonical_groups();
    auto built = DynamicMaskVocab::from_alias_store_with_slices(trie_of(g), packed(g), std::nullopt);
    if (!built) return state.SkipWithError(built.error().display().c_str());
    benchmark::DoNotOptimize(built->node_token_markers->data());
    peak = bench_alloc::peak.load() - base;
    trie = trie_bytes(*built->trie);
    tables = table_bytes(*built);
  }
  state.counters["trie_bytes"] = static_cast<double>(trie);
  state.counters["table_bytes"] = static_cast<double>(tables);
  state.counters["peak_alloc_bytes"] = static_cast<double>(peak);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(llama3_tokens().size()));
}
BENCHMARK(BM_DynamicMaskVocabLlama3)->Unit(benchmark::kMillisecond);

// The flat trie alone, from a prepared prefix tree.
void BM_DynamicMaskTrieFromPrefixTreeLlama3(benchmark::State& state) {
  if (llama3_tokens().empty()) return state.SkipWithError("vocabulary data not found");
  const Groups g = canonical_groups();
  std::vector<zorvane::vocab::PrefixTreeEntryView> entries;
  for (size_t c = 0; c < g.bytes.size(); ++c) entries.push_back({c, g.bytes[c]});
  const auto tree = zorvane::vocab::VocabPrefixTree::build_presorted(entries);
  for (auto _ : state) {
    auto trie = DynamicMaskTrie::from_vocab_prefix_tree(tree.root);
    benchmark::DoNotOptimize(trie->full_walk_ops.data());
  }
}
BENCHMARK(BM_DynamicMaskTrieFromPrefixTreeLlama3)->Unit(benchmark::kMillisecond);

// The token tables alone, from a built trie.
void BM_DynamicMaskTablesLlama3(benchmark::State& state) {
  if (llama3_tokens().empty()) return state.SkipWithError("vocabulary data not found");
  const Groups g = canonical_groups();
  const auto trie = trie_of(g);
  const PackedAliases store = packed(g);
  for (auto _ : state) {
    auto built = DynamicMaskVocab::from_alias_store_with_slices(trie, store, std::nullopt);
    benchmark::DoNotOptimize(built->all_original_token_words->data());
  }
}
BENCHMARK(BM_DynamicMaskTablesLlama3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
