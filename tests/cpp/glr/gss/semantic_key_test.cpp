#include "zorvane/glr/gss/semantic_key.hpp"

#include <gtest/gtest.h>

#include "glr/gss/gss_test_support.hpp"

namespace zorvane::glr::test {
namespace {

const TD kA = td({{1, 1}});
const TD kB = td({{2, 2}});

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

TEST(SemanticKey, TrieOfAStackSet) {
  GssSemanticKeyInterner in;
  // The empty stack and the stacks 1, 2 and 3, 2 (bottom first).
  uint32_t k = in.key(G::from_stacks({{{}, kA}, {{1, 2}, kA}, {{3, 2}, kB}}));
  const SemanticTrieNode& root = in.node(k);
  EXPECT_TRUE(root.end);
  EXPECT_EQ(root.max_depth, 2u);
  ASSERT_EQ(root.children.size(), 1u);
  EXPECT_EQ(root.children[0].first, 2u);
  const SemanticTrieNode& a = in.node(root.children[0].second);
  EXPECT_FALSE(a.end);
  EXPECT_EQ(a.max_depth, 1u);
  ASSERT_EQ(a.children.size(), 2u);
  EXPECT_EQ(a.children[0].first, 1u);
  EXPECT_EQ(a.children[1].first, 3u);
  EXPECT_EQ(a.children[0].second, a.children[1].second);
  const SemanticTrieNode& e = in.node(a.children[0].second);
  EXPECT_TRUE(e.end);
  EXPECT_TRUE(e.children.empty());
}

TEST(SemanticKey, ShapesAndAccumulatorsDoNotMatter) {
  GssSemanticKeyInterner in;
  EXPECT_EQ(in.key(G()), 0u);
  uint32_t only_empty = in.key(G(new_branch<TD>({}, kA)));
  EXPECT_EQ(in.key(G::from_single_stack({}, kB)), only_empty);
  EXPECT_EQ(in.intern_node(true, {}), only_empty);
  // A run against a chain of one-child nodes; one interface against a
  // branch of interfaces; different accumulators.
  G run = G::from_single_stack({4, 5, 6}, kA);
  G chain = G::from_stacks({{{4}, kB}}).push(5).push(6);
  EXPECT_EQ(in.key(run), in.key(chain));
  G br = G::from_stacks({{{1, 2}, kA}, {{3}, kB}});
  G one = G::from_stacks({{{1, 2}, kA}, {{3}, kA}});
  uint32_t kbr = in.key(br);
  uint32_t kone = in.key(one);
  EXPECT_EQ(kbr, kone);
  // Callers that drop graphs by key compare the pair (key, accumulator):
  // the key alone cannot tell these two apart.
  EXPECT_NE(br.uniform_accumulator(), one.uniform_accumulator());
  // Stacks of 64 and 65 states, on both sides of the single-stack shortcut.
  for (size_t len : {64u, 65u, 130u}) {
    std::vector<uint32_t> s(len);
    for (size_t i = 0; i < len; ++i) s[i] = static_cast<uint32_t>(i % 3);
    uint32_t k1 = in.key(G::from_single_stack(s, kA));
    uint32_t k2 = in.key(G::from_stacks({{s, kB}}));
    EXPECT_EQ(k1, k2) << len;
    uint32_t r = in.intern_node(true, {});
    for (uint32_t x : s) r = in.intern_node(false, {{x, r}});
    EXPECT_EQ(k1, r) << len;
  }
}

TEST(SemanticKey, DeepBranchyGraphsUseTheIterativeWalk) {
  GssSemanticKeyInterner in;
  G g = G::from_stacks({{{1}, kA}, {{2}, kB}, {{}, kA}});
  Stacks ref = {{{1}, kA}, {{2}, kB}, {{}, kA}};
  for (uint32_t k = 0; k < 200; ++k) {
    g = g.push(k % 3);
    for (auto& s : ref) s.first.push_back(k % 3);
  }
  uint32_t deep = in.key(g);
  EXPECT_FALSE(in.exhausted());
  GssSemanticKeyInterner fresh;
  uint32_t from_list = fresh.key(G::from_stacks(ref));
  uint32_t rebuilt = fresh.key(fresh.gss_from_key(from_list, TD{}));
  EXPECT_EQ(from_list, rebuilt);
  EXPECT_EQ(stack_set(all_stacks(in.gss_from_key(deep, TD{}))), stack_set(ref));
}

TEST(SemanticKey, InternNodeAndUnion) {
  GssSemanticKeyInterner in;
  EXPECT_EQ(in.intern_node(false, {}), 0u);
  uint32_t e = in.intern_node(true, {});
  EXPECT_EQ(in.intern_node(false, {{3, 0}, {4, 0}}), 0u);
  uint32_t x = in.intern_node(false, {{3, e}, {1, e}});
  EXPECT_EQ(in.intern_node(false, {{1, e}, {3, e}, {7, 0}}), x);
  uint32_t y = in.intern_node(true, {{2, e}});
  EXPECT_EQ(in.union_ids(x, 0), x);
  EXPECT_EQ(in.union_ids(0, x), x);
  EXPECT_EQ(in.union_ids(x, x), x);
  uint32_t u = in.union_ids(x, y);
  EXPECT_EQ(u, in.union_ids(y, x));
  EXPECT_EQ(u, in.intern_node(true, {{1, e}, {2, e}, {3, e}}));
}

TEST(SemanticKey, BudgetsAndExhaustion) {
  // max_nodes 0 acts as 1: node 0 alone fits.
  auto in = GssSemanticKeyInterner::with_budget(0, 100, 100);
  EXPECT_EQ(in.key(G()), 0u);
  EXPECT_FALSE(in.exhausted());
  G g = G::from_single_stack({1, 2}, kA);
  EXPECT_EQ(in.key(g), 0u);
  EXPECT_TRUE(in.exhausted());
  // After exhaustion 0 means "unknown": the checked forms say so.
  EXPECT_EQ(in.checked_key(G()), std::nullopt);
  EXPECT_EQ(in.checked_union_ids(0, 0), std::nullopt);
  EXPECT_EQ(in.union_ids(1, 2), 0u);
  in.clear();
  EXPECT_FALSE(in.exhausted());
  EXPECT_EQ(in.checked_key(G()), 0u);

  // Graph-node budget in the walks, union budget in unions.
  auto few_nodes = GssSemanticKeyInterner::with_budget(1000, 2, 1000);
  G wide = G::from_stacks({{{1, 2}, kA}, {{3, 4}, kB}, {{5}, kA}});
  EXPECT_EQ(few_nodes.checked_key(wide), std::nullopt);
  auto few_unions = GssSemanticKeyInterner::with_budget(1000, 1000, 0);
  uint32_t e = few_unions.intern_node(true, {});
  uint32_t p = few_unions.intern_node(false, {{1, e}});
  uint32_t q = few_unions.intern_node(false, {{2, e}});
  EXPECT_EQ(few_unions.checked_union_ids(p, q), std::nullopt);
  // intern_node keeps working after exhaustion.
  EXPECT_EQ(few_unions.intern_node(false, {{1, e}}), p);
  // A budget hit while keying a child never yields a wrong key for a parent.
  auto tight = GssSemanticKeyInterner::with_budget(4, 1000, 1000);
  G big = G::from_stacks({{{1, 2, 3}, kA}, {{4, 5, 6}, kB}});
  EXPECT_EQ(tight.checked_key(big), std::nullopt);
}

TEST(SemanticKey, GraphsFromKeys) {
  GssSemanticKeyInterner in;
  EXPECT_TRUE(in.gss_from_key(0, kA).is_empty());
  G g = G::from_stacks({{{1, 2}, kA}, {{3, 2}, kB}, {{4}, kA}, {{}, kB}});
  uint32_t k = in.key(g);
  G back = in.gss_from_key(k, kA);
  EXPECT_EQ(in.key(back), k);
  EXPECT_EQ(stack_set(all_stacks(back)), stack_set(all_stacks(g)));
  EXPECT_EQ(back.uniform_accumulator(), kA);
  auto cap = GssSemanticKeyInterner::with_capacity(256);
  EXPECT_EQ(cap.key(g), cap.key(back));
}

}  // namespace
}  // namespace zorvane::glr::test
