// The weight value: sentinels, equality, interning, hashing, deferral,
// statistics, and the constructors and accessors.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "weight_test_util.hpp"
#include "zorvane/weight/weight.hpp"

namespace zorvane::weight {
namespace {

using testing::S;
using testing::V;
using testing::W;

constexpr uint32_t kTop = 0xFFFFFFFFu;

TEST(WeightValue, Sentinels) {
  EXPECT_TRUE(Weight().same(Weight::empty()));
  EXPECT_TRUE(Weight::empty().is_empty());
  EXPECT_TRUE(Weight::all().is_full());
  EXPECT_TRUE(finalize_weight_map(RunMap{}).same(Weight::empty()));
  EXPECT_TRUE(finalize_weight_map_artifact_local(RunMap{}).same(Weight::empty()));
  // Built structurally, the full weight is the interned sentinel itself.
  EXPECT_TRUE(Weight::from_token_set_for_tsid(kTop, RangeSet::single(kTop)).same(Weight::all()));
  Weight almost = Weight::from_token_set_for_tsid(kTop, RangeSet::range(kTop - 1, kTop));
  EXPECT_FALSE(almost.is_full());
  EXPECT_FALSE(almost == Weight::all());
}

TEST(WeightValue, StructuralHashGoldens) {
  EXPECT_EQ(structural_weight_hash(Weight::empty()), 0u);
  EXPECT_EQ(structural_weight_hash(Weight::all()), 0x517CC1B727220A95ull);
  EXPECT_EQ(Weight::empty().structural_hash(), 0u);
  EXPECT_EQ(Weight::all().structural_hash(), 0x517CC1B727220A95ull);
  EXPECT_EQ(std::hash<Weight>()(Weight::all()), static_cast<size_t>(0x517CC1B727220A95ull));
  Weight interned = W({{0, 9, V({1, 2})}});
  RunMap m;
  m.runs.push_back({0, 9, shared_rangeset_artifact_local(RangeSet::from_values({1, 2}))});
  m.recount();
  Weight local = finalize_weight_map_artifact_local(std::move(m));
  EXPECT_FALSE(local.same(interned));
  EXPECT_EQ(local, interned);
  EXPECT_EQ(local.structural_hash(), interned.structural_hash());
}

TEST(WeightValue, InterningGivesOneIdentity) {
  Weight a = W({{0, 4, V({1})}, {7, 9, V({2, 3})}});
  Weight b = Weight::from_per_tsid_token_sets(std::map<uint32_t, std::vector<uint32_t>>{
      {0, {1}}, {1, {1}}, {2, {1}}, {3, {1}}, {4, {1}}, {7, {3, 2}}, {8, {2, 3}}, {9, {2, 3}}});
  EXPECT_TRUE(a.same(b));
  // Equal content over artifact-local sets is equal but keyed elsewhere.
  RunMap m;
  m.runs.push_back({0, 4, shared_rangeset_artifact_local(RangeSet::single(1))});
  m.runs.push_back({7, 9, V({2, 3})});
  m.recount();
  Weight c = finalize_weight_map(std::move(m));
  EXPECT_EQ(c, a);
}

// Many threads intern the same relations at once, in different orders and
// through different constructors: equal relations must come out as the
// identical handle on every thread.
TEST(WeightValue, ConcurrentInterningIsCanonical) {
  constexpr int kThreads = 8;
  constexpr int kRelations = 300;
  std::vector<std::vector<uintptr_t>> ids(kThreads, std::vector<uintptr_t>(kRelations));
  std::vector<std::vector<Weight>> keep(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      for (int k = 0; k < kRelations; ++k) {
        int r = (k * 7 + t * 13) % kRelations;
        uint32_t base = static_cast<uint32_t>(r);
        TokenSet tokens = RangeSet::range(base, base + r % 5);
        Weight w;
        if (t % 2 == 0) {
          w = Weight::from_uniform(base, base + 3, std::move(tokens));
        } else {
          std::vector<PointEntry> pts;
          SharedTokenSet s = shared_rangeset(std::move(tokens));
          for (uint32_t x = base; x <= base + 3; ++x) pts.push_back({x, s});
          w = Weight::from_per_tsid_shared(std::span<const PointEntry>(pts));
        }
        // Churn: intern and drop a throwaway relation to exercise the
        // removal of dead handles under contention.
        (void)Weight::from_uniform(base + 100000, base + 100000, RangeSet::single(t));
        ids[t][r] = w.identity();
        keep[t].push_back(std::move(w));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(ids[t], ids[0]) << "thread " << t;
}

TEST(WeightValue, DroppedWeightsArePruned) {
  clear_stale_weights();
  uint64_t live_before = weight_cache_stats().live_weight_entries;
  {
    std::vector<Weight> ws;
    for (uint32_t i = 0; i < 50; ++i)
      ws.push_back(Weight::from_uniform(1000000 + i, 1000000 + i, RangeSet::single(i)));
    EXPECT_GE(weight_cache_stats().live_weight_entries, live_before + 50);
  }
  clear_stale_weights();
  WeightCacheStats s = weight_cache_stats();
  EXPECT_EQ(s.weight_entries, s.live_weight_entries);
  EXPECT_EQ(s.token_set_entries, s.live_token_set_entries);
}

// Cleanup runs on the 1024th insertion unless deferred; deferrals nest
// across threads and the outermost end prunes.
TEST(WeightValue, CleanupDeferral) {
  clear_stale_weights();
  EXPECT_EQ(detail::weight_inserts_since_cleanup_for_testing(), 0u);
  auto make_dead = [](uint32_t n, uint32_t salt) {
    for (uint32_t i = 0; i < n; ++i)
      (void)Weight::from_uniform(salt + i, salt + i, RangeSet::single(7));
  };
  make_dead(1023, 2000000);
  EXPECT_EQ(detail::weight_inserts_since_cleanup_for_testing(), 1023u);
  EXPECT_GE(weight_cache_stats().weight_entries, 1023u);
  make_dead(1, 3000000);  // the 1024th prunes
  EXPECT_EQ(detail::weight_inserts_since_cleanup_for_testing(), 0u);
  EXPECT_LT(weight_cache_stats().weight_entries, 1023u);

  auto outer = std::make_unique<WeightInternerCleanupDeferral>();
  // A deferral ended on another thread while the outer one lives: no prune.
  std::thread([&] {
    WeightInternerCleanupDeferral inner;
    make_dead(1500, 5000000);
  }).join();
  EXPECT_GE(weight_cache_stats().weight_entries, 1500u);
  {
    WeightInternerCleanupDeferral second;
    make_dead(3000, 4000000);
    EXPECT_EQ(detail::weight_inserts_since_cleanup_for_testing(), 0u);  // does not advance
    EXPECT_GE(weight_cache_stats().weight_entries, 4500u);
    second.finish();
    second.finish();  // a finished guard does nothing
    EXPECT_GE(weight_cache_stats().weight_entries, 4500u);  // outer still alive
  }
  outer.reset();
  WeightCacheStats s = weight_cache_stats();
  EXPECT_EQ(s.weight_entries, s.live_weight_entries);
  EXPECT_LT(s.weight_entries, 3000u);
}

TEST(WeightValue, ClearCachesBumpsGenerations) {
  Weight a = W({{0, 3, V({1})}}), b = W({{2, 5, V({2})}});
  Weight u = Weight::union_(a, b);
  (void)a.structural_hash();
  WeightCacheStats before = weight_cache_stats();
  EXPECT_GE(before.current_thread_weight_ops, 1u);
  clear_weight_caches();
  WeightCacheStats after = weight_cache_stats();
  EXPECT_EQ(after.weight_op_generation, before.weight_op_generation + 1);
  EXPECT_EQ(after.weight_hash_generation, before.weight_hash_generation + 1);
  // Emptied on the next use.
  Weight again = Weight::union_(a, b);
  EXPECT_TRUE(again.same(u));
  EXPECT_EQ(weight_cache_stats().current_thread_weight_ops, 1u);
  clear_weight_op_caches();
  EXPECT_EQ(weight_cache_stats().weight_op_generation, after.weight_op_generation + 1);
}

// ---- constructors and accessors ----

TEST(WeightBuild, EmptyInputsGiveTheEmptyWeight) {
  std::vector<PointEntry> none;
  std::vector<PointEntry> empties{{1, empty_rangeset()}, {2, empty_rangeset()}};
  std::vector<std::optional<SharedTokenSet>> absent{std::nullopt, empty_rangeset()};
  std::vector<uint64_t> zero_words{0, 0};
  std::vector<weight::Run> empty_runs{{0, 5, empty_rangeset()}};
  const Weight results[] = {
      Weight::from_per_tsid_shared(std::span<const PointEntry>(none)),
      Weight::from_per_tsid_shared(std::span<const PointEntry>(empties)),
      Weight::from_per_tsid_shared(std::span<const std::optional<SharedTokenSet>>(absent)),
      Weight::from_per_tsid_token_sets(3, TokenSet()),
      Weight::from_per_tsid_token_sets(std::span<const uint64_t>(zero_words), 64),
      Weight::from_tsid_runs_shared(std::span<const weight::Run>(empty_runs)),
      Weight::from_uniform(0, 9, TokenSet()),
      Weight::from_uniform(9, 0, RangeSet::single(1)),
      Weight::from_token_set_for_tsid(4, TokenSet()),
  };
  for (size_t i = 0; i < std::size(results); ++i)
    EXPECT_TRUE(results[i].same(Weight::empty())) << i;
}

TEST(WeightBuild, ShapesBuildCanonicalRuns) {
  SharedTokenSet s = V({1}), t = V({2});
  std::vector<PointEntry> pts{{3, s}, {4, s}, {5, t}, {7, t}};
  EXPECT_EQ(Weight::from_per_tsid_shared(std::span<const PointEntry>(pts)).debug(),
            "Weight({3..=4: {1}, 5..=5: {2}, 7..=7: {2}})");
  EXPECT_EQ(Weight::from_per_tsid_shared(std::move(pts)).run_count(), 3u);

  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> lists{{0, {5, 3, 4}}, {1, {3, 4, 5}}};
  Weight l = Weight::from_per_tsid_token_sets(
      std::span<const std::pair<uint32_t, std::vector<uint32_t>>>(lists));
  EXPECT_EQ(l.debug(), "Weight({0..=1: {3..5}})");

  std::vector<uint64_t> words{0b101, 0, 0b101};
  Weight bw = Weight::from_per_tsid_token_sets(std::span<const uint64_t>(words), 64);
  EXPECT_EQ(bw.debug(), "Weight({0..=0: {0, 2}, 2..=2: {0, 2}})");
  EXPECT_TRUE(bw.runs()[0].tokens.same(bw.runs()[1].tokens));
  Weight limited = Weight::from_per_tsid_token_sets(std::span<const uint64_t>(words), 1);
  EXPECT_EQ(limited.debug(), "Weight({0..=0: {0}, 2..=2: {0}})");

  std::vector<uint32_t> mapped{0, kTop, 5, 6};
  EXPECT_EQ(Weight::from_per_tsid_shared(std::span<const uint32_t>(mapped), s).debug(),
            "Weight({0..=0: {1}, 2..=3: {1}})");
  std::vector<std::set<uint32_t>> sets{{1}, {}, {1}};
  EXPECT_EQ(Weight::from_per_tsid_token_sets(std::span<const std::set<uint32_t>>(sets)).debug(),
            "Weight({0..=0: {1}, 2..=2: {1}})");
  std::set<uint32_t> tsids{4, 5};
  Weight mappedw = Weight::from_per_tsid_token_sets(
      tsids, [](uint32_t x) { return std::pair<uint32_t, TokenSet>(x + 1, RangeSet::single(9)); });
  EXPECT_EQ(mappedw.debug(), "Weight({5..=6: {9}})");

  Weight u1 = Weight::from_uniform(0, 9, RangeSet::single(1));
  Weight u2 = Weight::from_uniform(0, 9, RangeSet::single(1));
  EXPECT_EQ(u1.debug(), "Weight({0..=9: {1}})");
  EXPECT_TRUE(u1.same(u2));
}

TEST(WeightBuild, Accessors) {
  Weight w = W({{0, 4, V({1})}, {5, 9, V({2})}, {20, 20, V({3})}});
  EXPECT_EQ(w.tsid_coverage()->debug(), "{0..9, 20}");
  EXPECT_EQ(*w.tsid_coverage_len(), 11u);
  EXPECT_EQ(w.compact_entries()->size(), 3u);
  EXPECT_EQ(w.tokens_for_tsid(7).debug(), "{2}");
  EXPECT_TRUE(w.tokens_for_tsid(15).is_empty());
  EXPECT_TRUE(w.shared_tokens_for_tsid(15).same(empty_rangeset()));
  EXPECT_TRUE(w.shared_tokens_for_tsid(20).same(V({3})));
  EXPECT_EQ(w.token_set_for_tsid_ref(100), nullptr);
  EXPECT_FALSE(w.single_tsid_shared_entry().has_value());
  EXPECT_FALSE(w.single_compact_entry_parts().has_value());

  const Weight& all = Weight::all();
  EXPECT_FALSE(all.tsid_coverage().has_value());
  EXPECT_FALSE(all.tsid_coverage_len().has_value());
  EXPECT_FALSE(all.compact_entries().has_value());
  EXPECT_EQ(all.tokens_for_tsid(3).debug(), "{4294967295}");
  EXPECT_TRUE(all.shared_tokens_for_tsid(3).same(all.runs()[0].tokens));
  EXPECT_EQ(all.token_set_for_tsid_ref(0), nullptr);
  EXPECT_NE(all.token_set_for_tsid_ref(kTop), nullptr);
  EXPECT_FALSE(all.single_tsid_shared_entry().has_value());
  EXPECT_TRUE(all.single_compact_entry_parts().has_value());

  Weight wide = Weight::from_uniform(0, kTop - 1, RangeSet::single(1));
  EXPECT_EQ(*wide.tsid_coverage_len(), 4294967295ull);
  Weight one = Weight::from_token_set_for_tsid(6, RangeSet::single(2));
  ASSERT_TRUE(one.single_tsid_shared_entry().has_value());
  EXPECT_EQ(one.single_tsid_shared_entry()->tsid, 6u);
  EXPECT_FALSE(Weight::from_uniform(6, 7, RangeSet::single(2)).single_tsid_shared_entry());
}

}  // namespace
}  // namespace zorvane::weight
