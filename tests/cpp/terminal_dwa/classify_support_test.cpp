// The per-vocabulary caches, the lexer byte-set digest and the cost-based
// vocabulary partition that terminal-path classification builds on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal_dwa/state_equivalence/lexer_fixtures.hpp"
#include "terminal_dwa/terminal_path_oracle.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/terminal_dwa/classify/classify_bytesets.hpp"
#include "zorvane/terminal_dwa/classify/l2p_cost_partition.hpp"
#include "zorvane/terminal_dwa/classify/terminal_coloring.hpp"
#include "zorvane/terminal_dwa/classify/vocab_classification_cache.hpp"

namespace zorvane::terminal_dwa::classify {
namespace {

using terminal_dwa::testing::nfa_tokenizer_of;
using terminal_dwa::testing::tokenizer_of;
using terminal_dwa::testing::vocab_of;
using test_support::ScopedEnv;

std::string node_path(const VocabSplitTrie& trie, uint32_t node) {
  std::string out;
  for (; node != 0; node = trie.parents[node]) out.insert(out.begin(), static_cast<char>(trie.labels[node]));
  return out;
}

TEST(ClassifyCaches, PairIndexFactsAndTries) {
  const auto vocab = vocab_of({"aaa", "x", "", "ab", "ac"});
  const auto facts = vocab_classification_facts(vocab);
  EXPECT_EQ(facts->adjacent_pairs['a'], lexer::U8Set::from_bytes({'a', 'b', 'c'}));
  EXPECT_TRUE(facts->adjacent_pairs['x'].is_empty());
  EXPECT_TRUE(facts->token_bytes.contains('x'));
  const auto index = vocab_adjacent_pair_index(vocab);
  const size_t aa = size_t{'a'} * 256 + 'a';
  ASSERT_EQ(index->pair_offsets[aa + 1] - index->pair_offsets[aa], 2u);
  EXPECT_EQ(index->entries[index->pair_offsets[aa]], 0u);      // token 0, position 0
  EXPECT_EQ(index->entries[index->pair_offsets[aa] + 1], 1u);  // token 0, position 1
  EXPECT_EQ(index->split_offsets, (std::vector<size_t>{0, 2, 2, 2, 3, 4}));
  EXPECT_EQ(index->total_splits, 4u);
  // Cached: the same value comes back.
  EXPECT_EQ(vocab_adjacent_pair_index(vocab), index);
  // "ab" and "ac" share the prefix node "a"; their suffix nodes "b" and "c"
  // are distinct children of the root.
  const auto prefix = vocab_prefix_trie(vocab);
  const auto suffix = vocab_suffix_trie(vocab);
  EXPECT_EQ(prefix->split_nodes[2], prefix->split_nodes[3]);
  EXPECT_EQ(node_path(*prefix, prefix->split_nodes[2]), "a");
  EXPECT_EQ(node_path(*suffix, suffix->split_nodes[0]), "aa");
  EXPECT_EQ(node_path(*suffix, suffix->split_nodes[1]), "a");
  EXPECT_EQ(node_path(*suffix, suffix->split_nodes[2]), "b");
  EXPECT_EQ(suffix->parents[suffix->split_nodes[3]], 0u);
  // Wanted pairs, through both the flag road (many occurrences) and the sort road.
  std::array<lexer::U8Set, 256> wanted{};
  wanted['a'].insert('c');
  EXPECT_EQ(vocab_tokens_with_adjacent_pairs(vocab, wanted), (std::vector<uint32_t>{4}));
  wanted['a'].insert('a');
  wanted['a'].insert('b');
  EXPECT_EQ(vocab_tokens_with_adjacent_pairs(vocab, wanted), (std::vector<uint32_t>{0, 3, 4}));
  // An empty vocabulary.
  const auto empty = vocab_adjacent_pair_index(vocab_of({}));
  EXPECT_EQ(empty->split_offsets, (std::vector<size_t>{0}));
  EXPECT_TRUE(empty->entries.empty());
}

TEST(ClassifyCaches, TriesPreparedFromTheSplitThreshold) {
  // 2047 tokens of 17 bytes (16 splits each) and one more of 16 or 17 bytes:
  // 32767 or 32768 splits.
  for (const size_t last_len : {16u, 17u}) {
    std::vector<std::string> tokens(2047, std::string(17, 'a'));
    tokens.push_back(std::string(last_len, 'b'));
    const auto vocab = vocab_of(tokens);
    prepare_vocab_for_terminal_classification(vocab);
    const bool want = last_len == 17;
    EXPECT_EQ(vocab.vocab_derived_cache_get_internal<VocabSuffixTrie>() != nullptr, want) << last_len;
    EXPECT_EQ(vocab.vocab_derived_cache_get_internal<VocabPrefixTrie>() != nullptr, want) << last_len;
  }
}

TEST(ClassifyBytesets, ByteSetsAndTables) {
  const auto tok = tokenizer_of({"ab", "b+"});
  const auto bs = SharedClassifyBytesets::build(tok, 2);
  // "a" only leads inside "ab"; "b" completes both.
  EXPECT_TRUE(bs->terminal_bytes[0].contains('a'));
  EXPECT_FALSE(bs->last_bytes[0].contains('a'));
  EXPECT_TRUE(bs->last_bytes[0].contains('b'));
  EXPECT_EQ(bs->first_bytes[0], lexer::U8Set::from_bytes({'a'}));
  EXPECT_EQ(bs->first_bytes[1], lexer::U8Set::from_bytes({'b'}));
  EXPECT_EQ(bs->reverse_byte_transitions.size(), 256u);
  // The state after "ab" has no future.
  const uint32_t after_ab = *tok.step(*tok.step(0, 'a'), 'b');
  EXPECT_EQ(bs->first_future_terminal[after_ab], 0xFFFFFFFFu);
  EXPECT_EQ(*bs->terminal_match_states[0], (std::vector<uint32_t>{after_ab}));
  // Epsilon edges: no reverse adjacency, transition lists still complete.
  const auto nfa = nfa_tokenizer_of({"ab", "b+"});
  const auto nbs = SharedClassifyBytesets::build(nfa, 2);
  EXPECT_TRUE(nbs->reverse_byte_transitions.empty());
  EXPECT_FALSE(nbs->transitions_by_byte['b'].empty());
  EXPECT_EQ(nbs->first_bytes, bs->first_bytes);
  // No terminals: empty per-terminal sets, full tables.
  const auto none = SharedClassifyBytesets::build(tok, 0);
  EXPECT_EQ(none->words_per_terminal_set, 0u);
  EXPECT_TRUE(none->terminal_bytes.empty());
  EXPECT_FALSE(none->transitions_by_byte['a'].empty());
  // The output index can be switched off; the match lists stay.
  ScopedEnv off("ZORVANE_DISABLE_CLASSIFY_TI_OUTPUT_INDEX", "");
  const auto bare = SharedClassifyBytesets::build(tok, 2);
  EXPECT_TRUE(bare->state_matched_terminals.empty());
  EXPECT_TRUE(bare->state_future_terminals.empty());
  EXPECT_EQ(bare->terminal_future_states.size(), 2u);
  EXPECT_TRUE(bare->terminal_future_states[0]->empty());
  EXPECT_FALSE(bare->terminal_match_states[0]->empty());
}

TEST(ClassifyBytesets, ReverseTransitionsGroupByTarget) {
  const auto r = build_reverse_transitions_by_byte({{0, 5}, {1, 7}, {2, 5}, {3, 7}, {4, 9}});
  EXPECT_EQ(r.targets, (std::vector<uint32_t>{5, 7, 9}));
  EXPECT_EQ(r.offsets, (std::vector<uint32_t>{0, 2, 4, 5}));
  EXPECT_EQ(r.sources, (std::vector<uint32_t>{0, 2, 1, 3, 4}));
  EXPECT_TRUE(build_reverse_transitions_by_byte({}).targets.empty());
}

TEST(L2pCostPartition, CostsGroupsAndScoring) {
  struct CostCase {
    uint8_t fn;
    double one_by_one;
  };
  for (const auto& c : {CostCase{kL2pCostSize, 1}, CostCase{kL2pCostSizeLog, 0}, CostCase{kL2pCostLogLog, 0},
                        CostCase{kL2pCostUnionSize, 1}, CostCase{9, 1}}) {
    EXPECT_EQ(l2p_partition_cost(c.fn, 1, 1, 1), c.one_by_one) << int(c.fn);
  }
  // "ab" ends with b and begins with a; "cd" ends with d and begins with c.
  const auto tok = tokenizer_of({"ab", "cd"});
  const auto bs = SharedClassifyBytesets::build(tok, 2);
  const auto vocab = vocab_of({"bc", "x", "ba", "cb", "bcd", "y"});
  auto [split, map] = partition_vocab_by_l2p_cost_with_token_map(vocab, *bs, nullptr, 2, 4, kL2pCostSize, 0);
  EXPECT_EQ(map.at(0).count_ones(), 2u);  // b ends "ab", c begins "cd"
  EXPECT_TRUE(map.at(1).is_empty());
  ASSERT_EQ(split.partitions.size(), 4u);
  // Trailing partitions are empty, cost 0 and 0 terminals.
  EXPECT_TRUE(split.partitions.back().empty());
  EXPECT_EQ(split.estimated_costs.back(), 0);
  EXPECT_EQ(split.estimated_l2p_terminals.back(), 0u);
  size_t total = 0;
  for (const auto& p : split.partitions) total += p.size();
  EXPECT_EQ(total, vocab.entries().size());
  // A barred pair adds neither terminal through it.
  DisallowedFollowMap rows;
  rows[0] = lexer::BitSet::all(2);
  auto barred = partition_vocab_by_l2p_cost_with_token_map(vocab, *bs, &rows, 2, 1, kL2pCostSize, 0).second;
  EXPECT_TRUE(barred.at(0).is_empty());  // only the pair (ab, cd) could join "bc"
  // K = 0 counts as 1.
  EXPECT_EQ(partition_vocab_by_l2p_cost(vocab, *bs, nullptr, 2, 0, kL2pCostSize, 0).partitions.size(), 1u);
  // Scoring the produced split with the produced map gives the same costs.
  for (uint8_t fn : {kL2pCostSize, kL2pCostSizeLog, kL2pCostLogLog, kL2pCostUnionSize}) {
    for (uint8_t obj : {kL2pObjectiveMax, kL2pObjectiveSum}) {
      auto [s, m] = partition_vocab_by_l2p_cost_with_token_map(vocab, *bs, nullptr, 2, 3, fn, obj);
      const auto score = estimate_l2p_objective_for_token_partitions(s.partitions, m, fn, obj);
      EXPECT_EQ(score.costs, s.estimated_costs) << int(fn) << "/" << int(obj);
      EXPECT_EQ(score.intersections, s.estimated_l2p_terminals);
      EXPECT_EQ(score.objective, s.objective_score);
    }
  }
}

}  // namespace
}  // namespace zorvane::terminal_dwa::classify

namespace zorvane::terminal_dwa::classify {
namespace {

TEST(TerminalColoring, GreedyOverActionRows) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint32_t>> rows;
    uint32_t terminals;
    std::vector<uint32_t> colors;
    uint32_t num_colors;
  };
  const Case cases[] = {
      {"no terminals", {{0}}, 0, {}, 0},
      {"one terminal", {}, 1, {0}, 1},
      {"each alone in its rows", {{0}, {1}, {2}, {0}}, 3, {0, 0, 0}, 1},
      // Terminal 1 is in two rows, so it is coloured first.
      {"one row of three", {{0, 1, 2}, {1}}, 3, {1, 0, 2}, 3},
      {"a terminal in no row keeps colour 0", {{0, 1}}, 3, {0, 1, 0}, 2},
      {"keys past the terminals only", {{5, 7}, {}}, 2, {0, 0}, 1},
      {"repeated keys count once", {{1, 1, 0}, {1}}, 2, {1, 0}, 2},
  };
  for (const auto& c : cases) {
    const auto got = compute_terminal_coloring_from_rows(c.rows, c.terminals);
    EXPECT_EQ(got.colors, c.colors) << c.name;
    EXPECT_EQ(got.num_colors, c.num_colors) << c.name;
  }
  EXPECT_EQ(TerminalColoring::identity(3), (TerminalColoring{{0, 1, 2}, 3}));
}

}  // namespace
}  // namespace zorvane::terminal_dwa::classify
