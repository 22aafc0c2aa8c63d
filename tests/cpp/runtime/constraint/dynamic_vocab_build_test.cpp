// The constraint's own dynamic-mask vocabulary.
#include <gtest/gtest.h>

#include <algorithm>

#include "zorvane/runtime/constraint/constraint.hpp"
#include "zorvane/runtime/constraint/constraint_dynamic_mask.hpp"

namespace zorvane::runtime {
namespace {

Constraint with_tokens(std::vector<std::pair<uint32_t, std::string>> tokens) {
  std::vector<vocab::TokenBytes> pairs;
  for (auto& [id, s] : tokens) pairs.emplace_back(id, std::vector<uint8_t>(s.begin(), s.end()));
  std::ranges::sort(pairs);
  Constraint c;
  c.token_bytes = std::make_shared<const vocab::VocabEntries>(std::move(pairs));
  return c;
}

uint8_t one_partition(std::span<const uint8_t>) { return 2; }

TEST(DynamicVocabBuild, EmptyVocabularyIsARootOnly) {
  auto v = build_dynamic_mask_vocab(Constraint{}, one_partition);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->trie->nodes.size(), 1u);
  EXPECT_TRUE(v->trie->edges.empty());
}

TEST(DynamicVocabBuild, AliasesPrefixesAndTheEmptyString) {
  auto v = build_dynamic_mask_vocab(with_tokens({{3, "ab"}, {7, "ab"}, {1, "a"}, {9, ""}}), one_partition);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const auto& store = std::get<PackedAliases>(v->token_aliases);
  // Sorted strings: "", "a", "ab".
  ASSERT_EQ(store.entries->size(), 3u);
  EXPECT_EQ(std::get<uint32_t>(*(*store.entries)[0]), 9u);
  EXPECT_EQ(std::get<uint32_t>(*(*store.entries)[1]), 1u);
  EXPECT_EQ(std::get<std::vector<uint32_t>>(*(*store.entries)[2]), (std::vector<uint32_t>{3, 7}));
  const auto& trie = *v->trie;
  EXPECT_EQ(trie.nodes[0].token_id, 0u);  // the empty string
  EXPECT_EQ(trie.nodes[0].child_len, 1u);  // one partition
  // Partition node -> "a" (alias 1) -> "b" (alias 2).
  const auto& part = trie.nodes[trie.edges[trie.nodes[0].first_child].child];
  ASSERT_EQ(part.child_len, 1u);
  const auto& a_edge = trie.edges[part.first_child];
  const auto& a = trie.nodes[a_edge.child];
  EXPECT_EQ(a.token_id, 1u);
  ASSERT_EQ(a.child_len, 1u);
  const auto& b_edge = trie.edges[a.first_child];
  EXPECT_EQ(trie.label(b_edge).size(), 1u);
  EXPECT_EQ(trie.nodes[b_edge.child].token_id, 2u);
}

TEST(DynamicVocabBuild, PartitionsNeverShareASubtree) {
  auto by_length = [](std::span<const uint8_t> b) -> uint8_t { return static_cast<uint8_t>(b.size() % 2); };
  auto v = build_dynamic_mask_vocab(with_tokens({{0, "ab"}, {1, "abc"}}), by_length);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->trie->nodes[0].child_len, 2u);
  EXPECT_FALSE(v->trie->nodes[0].token_id.has_value());
}

}  // namespace
}  // namespace zorvane::runtime
