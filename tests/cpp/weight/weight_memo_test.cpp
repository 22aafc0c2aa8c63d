// Per-thread operation memos and the caller-owned scoped cache.
#include <gtest/gtest.h>

#include <thread>

#include "weight_test_util.hpp"
#include "zorvane/weight/op_memo.hpp"
#include "zorvane/weight/scoped_op_cache.hpp"
#include "zorvane/weight/weight.hpp"

namespace zorvane::weight {
namespace {

using testing::V;
using testing::W;

TEST(WeightOpMemo, KeysAndLiveness) {
  Weight a = W({{0, 3, V({1})}}), b = W({{2, 9, V({2})}});
  Weight u = W({{0, 1, V({1})}, {2, 3, V({1, 2})}, {4, 9, V({2})}});
  store_memoized_weight_op(OpKind::kUnion, a, b, u);
  EXPECT_TRUE(lookup_memoized_weight_op(OpKind::kUnion, b, a)->same(u));
  Weight d = W({{0, 1, V({1})}});
  store_memoized_weight_op(OpKind::kDifference, a, b, d);
  EXPECT_TRUE(lookup_memoized_weight_op(OpKind::kDifference, a, b)->same(d));
  EXPECT_FALSE(lookup_memoized_weight_op(OpKind::kDifference, b, a).has_value());
}

TEST(WeightOpMemo, DeadResultsAndOperands) {
  clear_weight_op_caches();
  Weight a = W({{0, 3, V({11})}});
  std::optional<Weight> b = W({{2, 9, V({12})}});
  {
    Weight u = Weight::union_(a, *b);
    EXPECT_TRUE(lookup_memoized_weight_op(OpKind::kUnion, a, *b)->same(u));
  }
  // Result dropped everywhere: no hit, the entry stays.
  size_t entries = weight_cache_stats().current_thread_weight_ops;
  EXPECT_FALSE(lookup_memoized_weight_op(OpKind::kUnion, a, *b).has_value());
  EXPECT_EQ(weight_cache_stats().current_thread_weight_ops, entries);
  // Keep a result alive, then drop an operand: the lookup removes the entry.
  Weight u = Weight::union_(a, *b);
  uintptr_t b_id = b->identity();
  b.reset();
  // The key is built by hand: no live weight has b's identity any more.
  WeightOpMemo& memo = weight_op_memo_checked();
  WeightOpKey key{0, std::min(a.identity(), b_id), std::max(a.identity(), b_id)};
  size_t before = memo.weight_op_entries();
  EXPECT_FALSE(memo.lookup(key).has_value());
  EXPECT_EQ(memo.weight_op_entries(), before - 1);
}

TEST(WeightOpMemo, GenerationEmptiesEveryThreadsMemo) {
  Weight a = W({{0, 3, V({21})}}), b = W({{2, 9, V({22})}});
  Weight u = Weight::union_(a, b);
  Weight i = Weight::intersection(a, b);
  std::thread([&] {
    Weight u2 = Weight::union_(a, b);
    EXPECT_EQ(weight_cache_stats().current_thread_weight_ops, 1u);
    clear_weight_op_caches();
  }).join();
  EXPECT_GE(weight_cache_stats().current_thread_weight_ops, 1u);  // not yet noticed
  EXPECT_FALSE(lookup_memoized_weight_op(OpKind::kUnion, a, b).has_value());
  EXPECT_EQ(weight_cache_stats().current_thread_weight_ops, 0u);
}

TEST(PublicIntersectionMemo, CapEmptiesTheTable) {
  PublicWeightIntersectionMemo memo;
  std::vector<Weight> ws;
  for (uint32_t k = 0; k < 725; ++k) ws.push_back(Weight::from_uniform(k, k, RangeSet::single(k)));
  Weight r = Weight::empty();
  for (size_t x = 0; x < ws.size() && memo.size() < PublicWeightIntersectionMemo::kMaxEntries; ++x)
    for (size_t y = x + 1; y < ws.size() && memo.size() < PublicWeightIntersectionMemo::kMaxEntries;
         ++y)
      memo.store(ws[x], ws[y], r);
  ASSERT_EQ(memo.size(), PublicWeightIntersectionMemo::kMaxEntries);
  Weight extra = Weight::from_uniform(5000, 5001, RangeSet::single(1));
  memo.store(extra, ws[0], r);
  EXPECT_EQ(memo.size(), 1u);
  EXPECT_TRUE(memo.lookup(ws[0], extra)->same(r));
}

TEST(ScopedWeightOpCache, FastPathsAndEntries) {
  ScopedWeightOpCache cache;
  Weight a = W({{0, 9, V({1, 2})}}), b = W({{5, 14, V({2, 3})}});
  EXPECT_TRUE(cache.difference(Weight::all(), a).same(Weight::all()));
  EXPECT_TRUE(cache.difference(a, Weight::all()).same(Weight::empty()));
  EXPECT_TRUE(cache.union_all(std::vector<Weight>{Weight::empty(), a, Weight::all()})
                  .same(Weight::all()));
  EXPECT_TRUE(cache.union_all(std::vector<Weight>{a, a, a, a, a}).same(a));
  EXPECT_EQ(cache.union_entries_for_testing(), 0u);
  Weight p = W({{5, 5, V({1})}}), q = W({{5, 5, V({2})}});
  EXPECT_TRUE(cache.union_all(std::vector<Weight>{p, q}).same(W({{5, 5, V({1, 2})}})));
  EXPECT_EQ(cache.union_entries_for_testing(), 0u);  // single-TSID path, no pairwise union

  // Results are held: the identity survives the caller dropping its handle.
  uintptr_t id;
  {
    Weight u = cache.union_(a, b);
    id = u.identity();
  }
  EXPECT_EQ(cache.union_(b, a).identity(), id);
  Weight d = cache.difference(a, b);
  EXPECT_EQ(cache.difference_entries_for_testing(), 1u);
  EXPECT_TRUE(cache.difference(a, b).same(d));
  EXPECT_FALSE(cache.difference(b, a).same(d));
  EXPECT_EQ(cache.difference_entries_for_testing(), 2u);
  Weight i = cache.intersection(a, b);
  EXPECT_TRUE(cache.intersection(b, a).same(i));
  EXPECT_EQ(cache.intersection_entries_for_testing(), 1u);

  struct Guarded {
    Weight w;
  };
  std::vector<Guarded> records{{a}, {b}};
  EXPECT_TRUE(cache.union_all_mapped(records, [](const Guarded& g) -> const Weight& { return g.w; })
                  .same(cache.union_(a, b)));
}

// An entry whose operand died is not returned and is replaced, even though
// a new operand may be built at the old address.
TEST(ScopedWeightOpCache, DeadOperandNeverHits) {
  ScopedWeightOpCache cache;
  Weight b = W({{0, 100, V({5})}});
  for (uint32_t k = 0; k < 200; ++k) {
    Weight a = Weight::from_uniform(50, 60, RangeSet::single(k));
    Weight got = cache.intersection(a, b);
    Weight want = k == 5 ? a : Weight::empty();
    ASSERT_TRUE(got.same(want)) << k << " " << got.debug();
  }
}

}  // namespace
}  // namespace zorvane::weight
