// The byte trie of the dynamic mask walk: exact arrays on small vocabularies,
// the model limits, the partitioned roads and refusals of inconsistent arrays.
#include "zorvane/runtime/dynamic_mask/dynamic_mask_trie.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <string>
#include <vector>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/vocab/vocab_prefix_tree.hpp"

namespace zorvane::runtime {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

DynamicMaskTrie from_tokens(const std::vector<std::pair<uint64_t, std::string>>& tokens) {
  std::vector<vocab::PrefixTreeEntry> entries;
  for (const auto& [id, text] : tokens) entries.emplace_back(id, bytes_of(text));
  const auto tree = vocab::VocabPrefixTree::build_owned(std::move(entries));
  auto trie = DynamicMaskTrie::from_vocab_prefix_tree(tree.root);
  EXPECT_TRUE(trie.has_value()) << trie.error().display();
  return trie.value_or(DynamicMaskTrie());
}

TEST(DynamicMaskTrie, ThreeTokenTrieHasTheDocumentedArrays) {
  const DynamicMaskTrie t = from_tokens({{0, "a"}, {1, "ab"}, {2, "b"}});
  ASSERT_EQ(t.nodes.size(), 4u);
  EXPECT_FALSE(t.nodes[0].token_id.has_value());
  EXPECT_EQ(t.nodes[1].token_id, 0u);
  EXPECT_EQ(t.nodes[2].token_id, 1u);
  EXPECT_EQ(t.nodes[3].token_id, 2u);
  // Root block first, then node "a"'s block; a label is stored after the
  // labels below its child.
  EXPECT_EQ(t.edges, (std::vector<DynamicMaskTrieEdge>{{1, 1, 1}, {2, 1, 3}, {0, 1, 2}}));
  EXPECT_EQ(t.edge_bytes, bytes_of("bab"));
  EXPECT_EQ(t.nodes[1].first_child, 2u);
  EXPECT_EQ(t.nodes[1].child_len, 1u);
  EXPECT_EQ(t.subtree_tokens, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(t.nodes[0].subtree_token_end, 3u);
  EXPECT_EQ(t.nodes[1].subtree_token_start, 0u);
  EXPECT_EQ(t.nodes[1].subtree_token_end, 2u);
  EXPECT_EQ(t.nodes[2].prefix_byte_len, 2u);
  EXPECT_EQ(t.nodes[0].subtree_max_byte_len, 2u);
  EXPECT_EQ(t.nodes[0].subtree_first_bytes, U8Set::from_bytes({'a', 'b'}));

  ASSERT_EQ(t.walk_edges.size(), 3u);
  EXPECT_EQ(t.walk_edges[0].child, 1u);
  EXPECT_EQ(t.walk_edges[1].child, 2u);
  EXPECT_EQ(t.walk_edges[2].child, 3u);
  EXPECT_EQ(t.walk_edges[0].subtree_end, 2u);
  EXPECT_EQ(t.walk_edges[1].subtree_end, 2u);
  EXPECT_EQ(t.walk_edges[2].subtree_end, 3u);
  EXPECT_EQ(t.walk_edges[1].parent_depth, 1u);

  EXPECT_EQ(t.full_walk_ops, (std::vector<DynamicMaskTrieFullWalkOp>{
                                 {'a' | 0x0F000000u}, {'b' | (1u << 8) | 0x0F000000u},
                                 {'b' | 0x0F000000u}}));
  EXPECT_EQ(t.full_walk_op_edges, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(t.full_walk_token_nodes, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(t.full_walk_edge_op_starts, (std::vector<uint32_t>{0, 1, 2, 3}));
  ASSERT_TRUE(t.full_walk_root_byte_op_starts.has_value());
  EXPECT_EQ((*t.full_walk_root_byte_op_starts)['a'], 0u);
  EXPECT_EQ((*t.full_walk_root_byte_op_starts)['b'], 2u);
  EXPECT_EQ((*t.full_walk_root_byte_op_starts)['c'], kNoRootByteOp);
  EXPECT_EQ(t.full_walk_max_parent_depth, 1u);
  EXPECT_TRUE(t.root_layout_classes.empty());
}

TEST(DynamicMaskTrie, EmptyTokenVocabularyPutsTheTokenOnTheRoot) {
  const DynamicMaskTrie t = from_tokens({{7, ""}});
  ASSERT_EQ(t.nodes.size(), 1u);
  EXPECT_EQ(t.nodes[0].token_id, 7u);
  EXPECT_TRUE(t.edges.empty());
  EXPECT_EQ(t.subtree_tokens, (std::vector<uint32_t>{7}));
  EXPECT_TRUE(t.full_walk_ops.empty());
  EXPECT_EQ(t.full_walk_edge_op_starts, (std::vector<uint32_t>{0}));
  ASSERT_TRUE(t.full_walk_root_byte_op_starts.has_value());
  EXPECT_EQ(*t.full_walk_root_byte_op_starts, std::vector<uint32_t>(256, kNoRootByteOp));
}

TEST(DynamicMaskTrie, LongLabelsUpToTheSixteenBitLimit) {
  for (const size_t len : {size_t{65535}, size_t{65536}}) {
    std::vector<vocab::PrefixTreeEntry> entries{{0, std::vector<uint8_t>(len, 'x')}};
    const auto tree = vocab::VocabPrefixTree::build_owned(std::move(entries));
    const auto trie = DynamicMaskTrie::from_vocab_prefix_tree(tree.root);
    if (len == 65535) {
      ASSERT_TRUE(trie.has_value()) << trie.error().display();
      EXPECT_EQ(trie->full_walk_ops.size(), 65535u);
      EXPECT_EQ(trie->full_walk_ops.front().flags(), 0x3u);
      EXPECT_EQ(trie->full_walk_ops.back().flags(), 0xDu);
      EXPECT_EQ(trie->walk_edges[0].byte_len, 65535u);
    } else {
      ASSERT_FALSE(trie.has_value());
      EXPECT_EQ(trie.error(), Error::internal_invariant("dynamic mask trie radix edge exceeds u16 length"));
    }
  }
}

// A chain of one-byte edges assembled by hand, as a reader of saved arrays
// would: too deep for the walk edges' 16 bits, refused without recursion.
TEST(DynamicMaskTrie, DeepChainIsRefusedWithoutOverflowingTheStack) {
  const uint32_t n = 70000;
  DynamicMaskTrie t;
  t.nodes.resize(n);
  for (uint32_t i = 0; i + 1 < n; ++i) {
    t.nodes[i].first_child = i;
    t.nodes[i].child_len = 1;
    t.edges.push_back({i, 1, i + 1});
    t.edge_bytes.push_back('a');
  }
  t.nodes[n - 1].token_id = 0;
  const auto result = t.finalize_subtree_metadata();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), Error::internal_invariant("dynamic mask trie depth exceeds u16"));
  // Subtree metadata ran over the whole chain before the walk edges refused.
  EXPECT_EQ(t.nodes[0].subtree_max_byte_len, n - 1);
}

TEST(DynamicMaskTrie, InconsistentArraysAreRefused) {
  struct Case {
    const char* name;
    void (*mutate)(DynamicMaskTrie&);
  };
  const Case cases[] = {
      {"child out of range", [](DynamicMaskTrie& t) { t.edges[0].child = 99; }},
      {"block out of range", [](DynamicMaskTrie& t) { t.nodes[0].child_len = 9; }},
      {"label out of range", [](DynamicMaskTrie& t) { t.edges[1].byte_start = 40; }},
      {"cycle", [](DynamicMaskTrie& t) { t.edges[2].child = 1; }},
  };
  for (const Case& c : cases) {
    DynamicMaskTrie t = from_tokens({{0, "a"}, {1, "ab"}, {2, "b"}});
    c.mutate(t);
    const auto result = t.finalize_subtree_metadata();
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), ErrorKind::InternalInvariant) << c.name;
  }
  EXPECT_THROW((void)DynamicMaskTrie::root_only().children(1), invariant::InternalInvariantViolation);
}

// A token id that does not fit the trie's u32 fields is an error, never a
// wrapped id.
TEST(DynamicMaskTrie, TokenIdBeyondU32IsRefused) {
  std::vector<vocab::PrefixTreeEntry> entries{{uint64_t{1} << 32, bytes_of("a")}};
  const auto tree = vocab::VocabPrefixTree::build_owned(std::move(entries));
  const auto trie = DynamicMaskTrie::from_vocab_prefix_tree(tree.root);
  ASSERT_FALSE(trie.has_value());
  EXPECT_EQ(trie.error(), Error::internal_invariant("dynamic mask trie token id exceeds u32"));
}

TEST(DynamicMaskTrie, FinalizeTwiceGivesTheSameArrays) {
  DynamicMaskTrie t = from_tokens({{0, "a"}, {1, "ab"}, {2, "b"}, {3, "abc"}});
  const DynamicMaskTrie once = t;
  ASSERT_TRUE(t.finalize_subtree_metadata().has_value());
  EXPECT_EQ(t, once);
}

TEST(DynamicMaskTrie, ParallelAndSequentialPrefixTreeBuildsAgree) {
  std::vector<std::pair<uint64_t, std::string>> tokens;
  uint64_t id = 0;
  for (char c = 'a'; c <= 'l'; ++c) {  // 12 root children
    for (const char* tail : {"", "x", "xy", "z"}) tokens.emplace_back(id++, std::string(1, c) + tail);
  }
  tokens.emplace_back(id++, "");
  const DynamicMaskTrie parallel = tbb::task_arena(4).execute([&] { return from_tokens(tokens); });
  const DynamicMaskTrie sequential = tbb::task_arena(1).execute([&] { return from_tokens(tokens); });
  EXPECT_EQ(parallel, sequential);
  tokens.resize(7 * 4);  // seven root children: the sequential road on any pool
  EXPECT_EQ(tbb::task_arena(4).execute([&] { return from_tokens(tokens); }),
            tbb::task_arena(1).execute([&] { return from_tokens(tokens); }));
}

struct OwnedRef {
  uint32_t id;
  uint16_t key;
  std::string text;
};

std::vector<PartitionedTokenRef> refs_of(const std::vector<OwnedRef>& owned) {
  std::vector<PartitionedTokenRef> refs;
  for (const auto& r : owned) {
    refs.push_back({r.id, r.key,
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(r.text.data()),
                                             r.text.size())});
  }
  return refs;
}

TEST(DynamicMaskTrie, PartitionedRoadsAgreeAndUseEmptyRootLabels) {
  const std::vector<OwnedRef> owned = {{9, 0, ""},   {1, 0, "a"},  {2, 0, "ab"}, {3, 0, "ac"},
                                       {4, 3, "a"},  {5, 3, "b"},  {6, 3, "ba"}, {7, 3, "bab"},
                                       {8, 5, "\xff"}};
  const auto refs = refs_of(owned);
  const auto direct = DynamicMaskTrie::from_partitioned_token_refs_with_road(refs, true);
  const auto trees = DynamicMaskTrie::from_partitioned_token_refs_with_road(refs, false);
  ASSERT_TRUE(direct.has_value()) << direct.error().display();
  ASSERT_TRUE(trees.has_value()) << trees.error().display();
  EXPECT_EQ(*direct, *trees);
  const DynamicMaskTrie& t = *direct;
  EXPECT_EQ(t.nodes[0].token_id, 9u);  // the empty token sits on the root
  EXPECT_EQ(t.nodes[0].child_len, 3u);
  EXPECT_EQ(t.root_layout_classes, (std::vector<uint16_t>{0, 3, 5}));
  EXPECT_EQ(t.root_layout_all_valid_utf8, (std::vector<bool>{true, true, false}));
  EXPECT_FALSE(t.full_walk_root_byte_op_starts.has_value());
  for (const auto& w : t.walk_edges) {
    if (w.parent_depth == 0) {
      EXPECT_EQ(w.byte_len, 0u);
      EXPECT_EQ(t.full_walk_ops[t.full_walk_edge_op_starts[&w - t.walk_edges.data()]].flags(), 0x6u);
    }
  }
  EXPECT_EQ(t.subtree_tokens, (std::vector<uint32_t>{9, 1, 2, 3, 4, 5, 6, 7, 8}));
  // Root's first-byte set comes through the empty labels.
  EXPECT_EQ(t.nodes[0].subtree_first_bytes, U8Set::from_bytes({'a', 'b', 0xff}));
}

TEST(DynamicMaskTrie, PartitionedInputEdges) {
  const auto empty = DynamicMaskTrie::from_partitioned_token_refs({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, DynamicMaskTrie::root_only());

  const std::vector<OwnedRef> unsorted = {{1, 0, "b"}, {2, 0, "a"}};
  const std::vector<OwnedRef> repeated = {{1, 0, "a"}, {2, 0, "a"}};
  const std::vector<OwnedRef> keys_down = {{1, 2, "a"}, {2, 1, "b"}};
  for (const auto* bad : {&unsorted, &repeated, &keys_down}) {
    for (bool direct : {true, false}) {
      const auto r = DynamicMaskTrie::from_partitioned_token_refs_with_road(refs_of(*bad), direct);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::InternalInvariant);
    }
  }
  // The same bytes in two partitions are two tokens.
  const std::vector<OwnedRef> twice = {{1, 0, "a"}, {2, 1, "a"}};
  const auto r = DynamicMaskTrie::from_partitioned_token_refs(refs_of(twice));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->subtree_tokens, (std::vector<uint32_t>{1, 2}));
}

TEST(DynamicMaskTrie, DirectRoadSwitchReading) {
  EXPECT_TRUE(direct_flat_mask_trie_from(std::nullopt));
  for (const char* on : {"1", "true"}) EXPECT_TRUE(direct_flat_mask_trie_from(on)) << on;
  for (const char* off : {"TRUE", "yes", "0", " 1", ""}) {
    EXPECT_FALSE(direct_flat_mask_trie_from(off)) << off;
  }
}

}  // namespace
}  // namespace zorvane::runtime
