// Algebraic properties on random relations against a naive reference (a map
// from TSID to std::set of tokens), memo on and off, and the behaviour on
// both sides of the size thresholds.
#include <gtest/gtest.h>

#include "weight_test_util.hpp"
#include "zorvane/weight/multiway_merge.hpp"
#include "zorvane/weight/op_memo.hpp"
#include "zorvane/weight/scoped_op_cache.hpp"
#include "zorvane/weight/weight.hpp"
#include "zorvane/weight/weight_internal.hpp"

namespace zorvane::weight {
namespace {

using testing::from_ref;
using testing::RandomWeights;
using testing::Ref;
using testing::to_ref;

// Every result must equal the reference and be the canonical interned value.
void expect_canonical(const Weight& got, const Ref& want, const std::string& what) {
  Weight canonical = from_ref(want);
  ASSERT_EQ(to_ref(got), want) << what << ": " << got.debug();
  ASSERT_TRUE(got.same(canonical)) << what << ": " << got.debug() << " vs " << canonical.debug();
}

TEST(WeightProperties, PairwiseAgainstReference) {
  RandomWeights rw(11);
  ScopedWeightOpCache scoped;
  for (int iter = 0; iter < 3000; ++iter) {
    Weight a = rw.weight(), b = iter % 10 == 0 ? a : rw.weight();
    Ref ra = to_ref(a), rb = to_ref(b);
    std::string tag = a.debug() + " , " + b.debug();
    expect_canonical(Weight::union_(a, b), testing::ref_union(ra, rb), "union " + tag);
    expect_canonical(Weight::intersection(a, b), testing::ref_intersection(ra, rb),
                     "intersection " + tag);
    expect_canonical(Weight::intersection_with_index(a, Weight::intersection_index(b)),
                     testing::ref_intersection(ra, rb), "indexed intersection " + tag);
    expect_canonical(Weight::difference(a, b), testing::ref_difference(ra, rb),
                     "difference " + tag);
    expect_canonical(scoped.union_(a, b), testing::ref_union(ra, rb), "scoped union " + tag);
    expect_canonical(scoped.intersection(a, b), testing::ref_intersection(ra, rb),
                     "scoped intersection " + tag);
    expect_canonical(scoped.difference(a, b), testing::ref_difference(ra, rb),
                     "scoped difference " + tag);
    ASSERT_EQ(Weight::is_subset(a, b), testing::ref_subset(ra, rb)) << tag;
    ASSERT_EQ(Weight::is_disjoint(a, b), testing::ref_disjoint(ra, rb)) << tag;
    ASSERT_EQ(a == b, ra == rb) << tag;
    if (ra == rb) {
      ASSERT_EQ(a.structural_hash(), b.structural_hash());
    }
    // Single-run intersection through parts.
    if (b.run_count() == 1) {
      const weight::Run& r = b.runs()[0];
      expect_canonical(Weight::intersect_single_parts(a, r.first, r.last, r.tokens),
                       testing::ref_intersection(ra, rb), "single parts " + tag);
    }
  }
}

TEST(WeightProperties, OverridesAgainstReference) {
  RandomWeights rw(12);
  for (int iter = 0; iter < 2000; ++iter) {
    Weight w = rw.weight();
    Ref ref = to_ref(w);
    std::vector<PointEntry> overrides;
    uint32_t t = rw.next() % 4;
    while (t < 56) {
      SharedTokenSet s = rw.next() % 4 == 0 ? empty_rangeset() : rw.random_set();
      overrides.push_back({t, s});
      std::vector<uint32_t> vals = s->values();
      ref[t] = std::set<uint32_t>(vals.begin(), vals.end());
      t += 1 + rw.next() % 9;
    }
    testing::normalize(ref);
    expect_canonical(Weight::with_sparse_tsid_overrides(w, overrides), ref,
                     "overrides on " + w.debug());

    // Range overrides then intersection with d.
    Weight d = rw.weight();
    Ref patched = to_ref(w);
    std::vector<weight::Run> ranges;
    uint32_t x = rw.next() % 5;
    while (x < 56) {
      uint32_t y = x + rw.next() % 6;
      SharedTokenSet s = rw.next() % 4 == 0 ? empty_rangeset() : rw.random_set();
      ranges.push_back({x, y, s});
      std::vector<uint32_t> vals = s->values();
      for (uint32_t k = x; k <= y; ++k) patched[k] = std::set<uint32_t>(vals.begin(), vals.end());
      x = y + 1 + rw.next() % 6;
    }
    testing::normalize(patched);
    if (w.is_empty()) continue;  // the empty-w reading is covered by the table
    expect_canonical(Weight::with_sparse_tsid_range_overrides_intersection(w, ranges, d),
                     testing::ref_intersection(patched, to_ref(d)),
                     "range overrides on " + w.debug() + " with " + d.debug());
  }
}

// The same algebra with every TSID moved to the top of the u32 range, so
// runs end at 4294967295 and every "last + 1" would wrap in 32 bits.
TEST(WeightProperties, TopOfTsidRangeAgainstReference) {
  constexpr uint32_t kShift = 0xFFFFFFFFu - 55;  // random TSIDs are below 56
  auto shifted = [&](const Weight& w) {
    std::vector<weight::Run> runs;
    for (const weight::Run& r : w.runs())
      runs.push_back({r.first + kShift, r.last + kShift, r.tokens});
    return Weight::from_tsid_runs_shared(std::span<const weight::Run>(runs));
  };
  RandomWeights rw(16);
  ScopedWeightOpCache scoped;
  std::vector<Weight> recent;
  for (int iter = 0; iter < 1500; ++iter) {
    Weight a = shifted(rw.weight()), b = shifted(rw.weight());
    Ref ra = to_ref(a), rb = to_ref(b);
    std::string tag = a.debug() + " , " + b.debug();
    expect_canonical(Weight::union_(a, b), testing::ref_union(ra, rb), "union " + tag);
    expect_canonical(Weight::intersection(a, b), testing::ref_intersection(ra, rb),
                     "intersection " + tag);
    expect_canonical(Weight::intersection_with_index(a, Weight::intersection_index(b)),
                     testing::ref_intersection(ra, rb), "indexed intersection " + tag);
    expect_canonical(Weight::difference(a, b), testing::ref_difference(ra, rb),
                     "difference " + tag);
    ASSERT_EQ(Weight::is_subset(a, b), testing::ref_subset(ra, rb)) << tag;
    ASSERT_EQ(Weight::is_disjoint(a, b), testing::ref_disjoint(ra, rb)) << tag;
    if (b.run_count() == 1) {
      const weight::Run& r = b.runs()[0];
      expect_canonical(Weight::intersect_single_parts(a, r.first, r.last, r.tokens),
                       testing::ref_intersection(ra, rb), "single parts " + tag);
    }
    // Point overrides up to the top TSID.
    std::vector<PointEntry> overrides;
    Ref patched = ra;
    for (uint32_t t = kShift + rw.next() % 4;; t += 1 + rw.next() % 9) {
      SharedTokenSet s = rw.next() % 4 == 0 ? empty_rangeset() : rw.random_set();
      overrides.push_back({t, s});
      std::vector<uint32_t> vals = s->values();
      patched[t] = std::set<uint32_t>(vals.begin(), vals.end());
      if (t > 0xFFFFFFFFu - 9) break;
    }
    testing::normalize(patched);
    expect_canonical(Weight::with_sparse_tsid_overrides(a, overrides), patched,
                     "overrides on " + a.debug());
    // Many-weight unions over both merge strategies.
    recent.push_back(a);
    if (recent.size() == 70) {
      Ref ref, ref_few;
      std::vector<const Weight*> refs;
      for (const Weight& w : recent) {
        ref = testing::ref_union(ref, to_ref(w));
        if (w.is_empty()) continue;
        refs.push_back(&w);
        if (refs.size() <= 6) ref_few = testing::ref_union(ref_few, to_ref(w));
      }
      ASSERT_GE(refs.size(), 6u);
      expect_canonical(Weight::union_all(recent), ref, "union_all");
      expect_canonical(scoped.union_all(std::span<const Weight>(recent)), ref, "scoped union_all");
      expect_canonical(union_all_multiway(std::span<const Weight* const>(refs.data(), 6)),
                       ref_few, "multiway over six");
      recent.clear();
    }
  }
}

// Lists of random weights: union_all, its variants and the multiway merge
// (both strategies) against the reference.
TEST(WeightProperties, UnionAllAgainstReference) {
  RandomWeights rw(13);
  ScopedWeightOpCache scoped;
  for (int iter = 0; iter < 600; ++iter) {
    size_t n = 1 + rw.next() % 25;
    std::vector<Weight> ws;
    Ref ref;
    for (size_t i = 0; i < n; ++i) {
      ws.push_back(i > 0 && rw.next() % 5 == 0 ? ws[rw.next() % i] : rw.weight());
      ref = testing::ref_union(ref, to_ref(ws.back()));
    }
    expect_canonical(Weight::union_all(ws), ref, "union_all");
    expect_canonical(Weight::union_all_direct(ws), ref, "union_all_direct");
    expect_canonical(Weight::union_all_reconstruction(ws), ref, "union_all_reconstruction");
    expect_canonical(scoped.union_all(std::span<const Weight>(ws)), ref, "scoped union_all");
    std::vector<const Weight*> refs;
    for (const Weight& w : ws)
      if (!w.is_empty()) refs.push_back(&w);
    expect_canonical(union_all_multiway(refs), ref, "multiway");
  }
}

// Memos on and off must give the identical values.
TEST(WeightProperties, MemoOnAndOffAgree) {
  RandomWeights rw(14);
  std::vector<Weight> ws;
  for (int i = 0; i < 40; ++i) ws.push_back(rw.weight());
  std::vector<Weight> with_memo, without_memo;
  auto run_all = [&](std::vector<Weight>& out) {
    for (size_t i = 0; i < ws.size(); ++i)
      for (size_t j = 0; j < ws.size(); ++j) {
        out.push_back(Weight::union_(ws[i], ws[j]));
        out.push_back(Weight::intersection(ws[i], ws[j]));
        out.push_back(Weight::difference(ws[i], ws[j]));
      }
  };
  run_all(with_memo);
  run_all(with_memo);  // second pass answered from the memos
  detail::set_thread_op_memos_enabled(false);
  run_all(without_memo);
  run_all(without_memo);
  detail::set_thread_op_memos_enabled(true);
  ASSERT_EQ(with_memo.size(), without_memo.size());
  for (size_t k = 0; k < with_memo.size(); ++k)
    ASSERT_TRUE(with_memo[k].same(without_memo[k])) << k;
  // And the plain entry points agree with the unmemoised ones.
  for (size_t i = 0; i < ws.size(); ++i)
    for (size_t j = 0; j < ws.size(); ++j) {
      const Weight &a = ws[i], &b = ws[j];
      ASSERT_TRUE(Weight::intersection(a, b).same(Weight::intersection_uncached(a, b)));
      if (!a.is_empty() && !b.is_empty() && !a.same(b)) {
        ASSERT_TRUE(Weight::union_(a, b).same(Weight::union_uncached(a, b)));
        ASSERT_TRUE(Weight::difference(a, b).same(Weight::difference_uncached(a, b)));
      }
    }
}

// Threshold pairs: the result is the same on both sides.
TEST(WeightProperties, MultiwayStrategyThreshold) {
  // 63 and 64 overlapping entries: rescan below, sweep from 64 on.
  for (size_t entries : {63u, 64u, 65u}) {
    std::vector<Weight> ws;
    Ref ref;
    for (uint32_t i = 0; i < entries; ++i) {
      Weight w = Weight::from_uniform(i, i + 5, RangeSet::single(i % 7));
      ref = testing::ref_union(ref, to_ref(w));
      ws.push_back(w);
    }
    std::vector<const Weight*> refs;
    for (const Weight& w : ws) refs.push_back(&w);
    Weight got = union_all_multiway(refs);
    EXPECT_EQ(detail::last_multiway_strategy_for_testing(), entries < 64 ? 2 : 3);
    expect_canonical(got, ref, "multiway " + std::to_string(entries));
  }
}

TEST(WeightProperties, UnionAllFoldThreshold) {
  // Four distinct multi-run inputs fold; five go to the multiway merge; six
  // of which four are distinct fold after deduplication. The merge records
  // its entry count on this thread; an empty merge first resets it to 0, so
  // a nonzero count afterwards shows that the merge ran.
  RandomWeights rw(15);
  std::vector<Weight> ws;
  while (ws.size() < 5) {
    Weight w = rw.weight();
    if (w.run_count() >= 2) ws.push_back(w);
  }
  Ref ref4, ref5;
  size_t runs5 = 0;
  for (size_t i = 0; i < 5; ++i) {
    if (i < 4) ref4 = testing::ref_union(ref4, to_ref(ws[i]));
    ref5 = testing::ref_union(ref5, to_ref(ws[i]));
    runs5 += ws[i].run_count();
  }
  std::vector<Weight> six{ws[0], ws[1], ws[2], ws[3], ws[0], ws[1]};
  const struct {
    const char* name;
    std::span<const Weight> inputs;
    const Ref& ref;
    size_t merged_entries;  // 0: folded pairwise
  } cases[] = {
      {"four", std::span<const Weight>(ws.data(), 4), ref4, 0},
      {"five", std::span<const Weight>(ws.data(), 5), ref5, runs5},
      {"six with four distinct", six, ref4, 0},
  };
  for (const auto& c : cases) {
    (void)union_all_multiway(std::span<const Weight* const>{});
    ASSERT_EQ(detail::last_multiway_entry_count_for_testing(), 0u);
    expect_canonical(Weight::union_all(c.inputs), c.ref, c.name);
    EXPECT_EQ(detail::last_multiway_entry_count_for_testing(), c.merged_entries) << c.name;
  }
}

TEST(WeightProperties, CoalescingThreshold) {
  // 2047 entries are merged as they are; 2048 over one set are coalesced
  // first. The result is the same.
  SharedTokenSet A = testing::V({1});
  for (uint32_t entries : {2047u, 2048u}) {
    std::vector<Weight> ws;
    for (uint32_t i = 0; i < entries / 2; ++i)
      ws.push_back(testing::W({{i, i, A}, {100000 + i, 100000 + i, A}}));
    if (entries % 2) ws.push_back(testing::W({{500000, 500000, A}}));
    Ref ref;
    std::vector<const Weight*> refs;
    for (const Weight& w : ws) {
      refs.push_back(&w);
      ref = testing::ref_union(ref, to_ref(w));
    }
    Weight got = union_all_multiway_impl(refs, true);
    EXPECT_EQ(detail::last_multiway_entry_count_for_testing(), entries == 2048 ? 2u : 2047u);
    expect_canonical(got, ref, "coalescing " + std::to_string(entries));
  }
}

// Interner cleanup at the 1024th insertion: dead weights stay in the
// interner until then, the insertion that reaches the threshold prunes them
// and restarts the count, and identities held across the cleanup stay
// canonical.
TEST(WeightProperties, InternerCleanupThreshold) {
  clear_stale_weights();
  ASSERT_EQ(detail::weight_inserts_since_cleanup_for_testing(), 0u);
  Weight held = Weight::from_uniform(7000000, 7000009, RangeSet::range(3, 4));
  uint32_t next = 0;
  auto fresh = [&next] {
    ++next;
    return Weight::from_uniform(8000000 + next, 8000000 + next, RangeSet::single(next % 5));
  };
  while (detail::weight_inserts_since_cleanup_for_testing() + 1 < detail::kCleanupEveryInserts) {
    (void)fresh();  // dies at once, its entry stays
  }
  const WeightCacheStats before = weight_cache_stats();
  EXPECT_GE(before.weight_entries - before.live_weight_entries, detail::kCleanupEveryInserts - 2);
  Weight last = fresh();  // the 1024th insertion
  EXPECT_EQ(detail::weight_inserts_since_cleanup_for_testing(), 0u);
  const WeightCacheStats after = weight_cache_stats();
  EXPECT_EQ(after.weight_entries, after.live_weight_entries);
  EXPECT_TRUE(Weight::from_uniform(7000000, 7000009, RangeSet::range(3, 4)).same(held));
  EXPECT_TRUE(shared_rangeset(RangeSet::range(3, 4)).same(held.runs()[0].tokens));
  EXPECT_EQ(detail::weight_inserts_since_cleanup_for_testing(), 0u) << "a hit is not an insertion";
  (void)fresh();
  EXPECT_EQ(detail::weight_inserts_since_cleanup_for_testing(), 1u);
}

// Once a prune keeps more than 1024 live weights, the next automatic prune
// waits for as many insertions as it kept, so a large interner is not
// rescanned every 1024 insertions; identities stay canonical throughout.
TEST(WeightProperties, InternerCleanupWaitsForTheWeightsKept) {
  std::vector<Weight> held;
  for (uint32_t i = 0; i < 3000; ++i)
    held.push_back(Weight::from_uniform(6000000 + i, 6000000 + i, RangeSet::single(i % 7)));
  clear_stale_weights();
  const uint64_t kept = weight_cache_stats().live_weight_entries;
  ASSERT_GE(kept, 3000u);
  uint32_t next = 0;
  auto fresh = [&next] {
    ++next;
    return Weight::from_uniform(6500000 + next, 6500000 + next, RangeSet::single(next % 5));
  };
  for (uint64_t i = 0; i + 1 < kept; ++i) (void)fresh();  // each dies at once
  EXPECT_EQ(detail::weight_inserts_since_cleanup_for_testing(), kept - 1);
  const WeightCacheStats before = weight_cache_stats();
  EXPECT_GE(before.weight_entries - before.live_weight_entries, kept - 2);
  Weight last = fresh();  // the insertion that matches the weights kept prunes
  EXPECT_EQ(detail::weight_inserts_since_cleanup_for_testing(), 0u);
  const WeightCacheStats after = weight_cache_stats();
  EXPECT_EQ(after.weight_entries, after.live_weight_entries);
  EXPECT_TRUE(Weight::from_uniform(6000000, 6000000, RangeSet::single(0)).same(held[0]));
}

// The per-thread structural-hash memo and operation memo prune on the same
// schedule: after a prune that kept many live entries, dead ones gather
// until as many more have been stored, then go in one sweep. Answers stay
// those of the uncached computations.
TEST(WeightProperties, MemosPruneAfterAsManyStoresAsTheyKept) {
  clear_weight_op_caches();
  constexpr uint32_t kLive = 4096;
  std::vector<Weight> live;
  for (uint32_t i = 0; i < kLive; ++i) {
    live.push_back(Weight::from_uniform(6800000 + i, 6800000 + i, RangeSet::single(1)));
    EXPECT_EQ(cached_structural_weight_hash(live.back()), structural_weight_hash(live.back()));
  }
  // Stores one dead entry in each memo.
  auto dead = [](uint32_t i) {
    Weight a = Weight::from_uniform(6900000 + i, 6900000 + i, RangeSet::single(1));
    Weight b = Weight::from_uniform(6900000 + i, 6900001 + i, RangeSet::single(2));
    Weight u = Weight::union_(a, b);
    EXPECT_EQ(cached_structural_weight_hash(u), structural_weight_hash(u));
  };
  std::vector<Weight> results;  // live operation results
  for (uint32_t i = 0; i < kLive; ++i) {
    live.push_back(Weight::from_uniform(6700000 + i, 6700000 + i, RangeSet::single(3)));
    live.push_back(Weight::from_uniform(6700000 + i, 6700001 + i, RangeSet::single(4)));
    results.push_back(Weight::union_(live[live.size() - 2], live.back()));
  }
  // With thousands of live entries, dead entries gather well past 1024 (a
  // fixed period of 1024 would sweep them sooner), and a sweep comes within
  // about as many stores as the entries kept.
  const WeightCacheStats start = weight_cache_stats();
  uint64_t peak_hashes = 0, peak_ops = 0;
  WeightCacheStats last;
  for (uint32_t i = 0; i < 3 * kLive; ++i) {
    dead(i);
    if (i % 64 == 63) {
      last = weight_cache_stats();
      peak_hashes = std::max(peak_hashes, last.current_thread_weight_hashes);
      peak_ops = std::max(peak_ops, last.current_thread_weight_ops);
    }
  }
  EXPECT_GE(peak_hashes, start.current_thread_weight_hashes + 2000);
  EXPECT_GE(peak_ops, start.current_thread_weight_ops + 2000);
  EXPECT_LT(peak_hashes, start.current_thread_weight_hashes + 2 * kLive + 1024);
  EXPECT_LT(peak_ops, start.current_thread_weight_ops + 2 * kLive + 1024);
}

// The per-thread memo prunes entries with dead results after 1024 stores and
// still answers correctly on both sides.
TEST(WeightProperties, MemoPruneThreshold) {
  clear_weight_op_caches();
  SharedTokenSet keep_union_set = testing::V({1, 2});  // keeps the set memo hit
  std::vector<Weight> keep;
  for (int i = 0; i < 1100; ++i) {
    Weight a = Weight::from_uniform(9000000 + i, 9000000 + i, RangeSet::single(1));
    Weight b = Weight::from_uniform(9000000 + i, 9000001 + i, RangeSet::single(2));
    Weight u = Weight::union_(a, b);  // the result dies right away
    EXPECT_EQ(to_ref(u), testing::ref_union(to_ref(a), to_ref(b)));
    keep.push_back(a);
    keep.push_back(b);
    if (i == 1022) {
      EXPECT_GE(weight_cache_stats().current_thread_weight_ops, 1000u);
    }
  }
  // The 1025th store pruned the dead entries.
  EXPECT_LT(weight_cache_stats().current_thread_weight_ops, 200u);
}

}  // namespace
}  // namespace zorvane::weight
