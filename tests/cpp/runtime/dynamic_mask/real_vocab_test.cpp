// The dynamic-mask vocabulary of real tokenizer vocabularies: every trie
// invariant checked against the token table, and each token's bytes read
// back by replaying the op stream the walk runs.
#include <gtest/gtest.h>
#include <zlib.h>

#include <bit>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/dynamic_mask/vocab_fixture.hpp"

namespace zorvane::runtime {
namespace {

testing::TokenTable load(const std::string& name) {
  testing::TokenTable table;
  gzFile file = gzopen((std::string(ZORVANE_TEST_DATA_DIR) + "/" + name).c_str(), "rb");
  if (file == nullptr) return table;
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
    table[pair[0].get<uint32_t>()] = std::move(bytes);
  }
  return table;
}

void check_trie_invariants(const DynamicMaskTrie& t, size_t canonical_count) {
  // Pre-order numbering, ordered distinct first bytes, nested subtree ranges.
  for (uint32_t n = 0; n < t.nodes.size(); ++n) {
    const auto block = t.children(n);
    const DynamicMaskTrieNode& node = t.nodes[n];
    uint32_t expect_start = node.subtree_token_start + (node.token_id ? 1 : 0);
    int previous_first = -1;
    for (const auto& e : block) {
      ASSERT_GT(e.child, n);
      ASSERT_GT(e.byte_len, 0u);
      const int first = t.edge_bytes[e.byte_start];
      ASSERT_GT(first, previous_first);
      previous_first = first;
      const DynamicMaskTrieNode& c = t.nodes[e.child];
      ASSERT_EQ(c.subtree_token_start, expect_start);
      ASSERT_EQ(c.prefix_byte_len, node.prefix_byte_len + e.byte_len);
      expect_start = c.subtree_token_end;
    }
    ASSERT_EQ(expect_start, node.subtree_token_end);
  }
  // Every canonical token once.
  std::vector<uint32_t> sorted = t.subtree_tokens;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_EQ(sorted.size(), canonical_count);
  for (uint32_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
  // Op stream sizes and walk-edge skips.
  size_t ops = 0, token_edges = 0;
  for (size_t k = 0; k < t.walk_edges.size(); ++k) {
    const auto& w = t.walk_edges[k];
    ops += std::max<size_t>(1, w.byte_len);
    token_edges += t.nodes[w.child].token_id.has_value();
    ASSERT_GT(w.subtree_end, k);
    for (size_t j = k + 1; j < w.subtree_end; ++j) ASSERT_GT(t.walk_edges[j].parent_depth, w.parent_depth);
    if (w.subtree_end < t.walk_edges.size()) {
      ASSERT_LE(t.walk_edges[w.subtree_end].parent_depth, w.parent_depth);
    }
  }
  ASSERT_EQ(t.full_walk_ops.size(), ops);
  ASSERT_EQ(t.full_walk_op_edges.size(), ops);
  ASSERT_EQ(t.full_walk_edge_op_starts.size(), t.walk_edges.size() + 1);
  ASSERT_EQ(t.full_walk_edge_op_starts.back(), ops);
  ASSERT_EQ(t.full_walk_token_nodes.size(), token_edges);
  ASSERT_TRUE(t.full_walk_root_byte_op_starts.has_value());
  for (int b = 0; b < 256; ++b) {
    const uint32_t op = (*t.full_walk_root_byte_op_starts)[b];
    if (op == kNoRootByteOp) continue;
    ASSERT_EQ(t.full_walk_ops[op].byte(), b);
    ASSERT_EQ(t.full_walk_ops[op].parent_depth(), 0u);
    ASSERT_TRUE(t.full_walk_ops[op].flags() & 0x2);
  }
}

// Replays the op stream and checks every reported token against the table.
void check_walk_reads_every_token(const DynamicMaskVocab& v, const testing::TokenTable& table) {
  const DynamicMaskTrie& t = *v.trie;
  std::vector<uint8_t> path;
  std::vector<size_t> depth_len(t.full_walk_max_parent_depth + 2, 0);
  size_t token_pos = 0, seen = 0;
  for (size_t i = 0; i < t.full_walk_ops.size(); ++i) {
    const auto op = t.full_walk_ops[i];
    if (op.flags() & 0x2) path.resize(depth_len[op.parent_depth()]);
    if (op.flags() & 0x1) path.push_back(op.byte());
    if (!(op.flags() & 0x4)) continue;
    depth_len[op.parent_depth() + 1] = path.size();
    if (!(op.flags() & 0x8)) continue;
    const uint32_t node = t.full_walk_token_nodes[token_pos];
    const uint64_t marker = (*v.full_walk_token_markers)[token_pos++];
    const uint32_t c = *t.nodes[node].token_id;
    const auto& offsets = *v.canonical_original_token_offsets;
    std::vector<uint32_t> words_seen;
    for (uint32_t j = offsets[c]; j < offsets[c + 1]; ++j) {
      const uint32_t original = (*v.canonical_original_tokens)[j];
      ASSERT_EQ(table.at(original), path) << "token " << original;
      ++seen;
      if (!(marker >> 63)) {
        ASSERT_EQ(marker >> 32, original / 32);
        ASSERT_TRUE((marker >> (original % 32)) & 1);
      }
    }
  }
  ASSERT_EQ(seen, table.size());
}

class RealVocab : public ::testing::TestWithParam<const char*> {};

TEST_P(RealVocab, TrieAndTablesDescribeTheVocabulary) {
  const testing::TokenTable table = load(GetParam());
  ASSERT_FALSE(table.empty()) << GetParam() << " not found";
  auto built = testing::vocab_from_table(table);
  ASSERT_TRUE(built.has_value()) << built.error().display();
  const DynamicMaskVocab& v = *built;
  check_trie_invariants(*v.trie, v.canonical_token_count());
  check_walk_reads_every_token(v, table);
  EXPECT_TRUE(v.matches_token_bytes_exact(table));
  size_t bits = 0;
  for (uint32_t w : *v.all_original_token_words) bits += std::popcount(w);
  EXPECT_EQ(bits, table.size());
  EXPECT_EQ(v.subtree_original_tokens->size(), table.size());
}

INSTANTIATE_TEST_SUITE_P(Data, RealVocab,
                         ::testing::Values("llama3-128k.json.gz", "gpt2-50k.json.gz",
                                           "qwen2-151k.json.gz"),
                         [](const auto& info) {
                           const std::string name = info.param;
                           return name.substr(0, name.find('-'));
                         });

}  // namespace
}  // namespace zorvane::runtime
