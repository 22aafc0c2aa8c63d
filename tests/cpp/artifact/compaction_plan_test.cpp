// Planning and applying id compactions: merges, layouts, the rewrite of
// weights and id maps, and the differential check that a compacted artifact
// answers every original (tokenizer state, token) question as before.
#include "zorvane/artifact/compaction/compaction_plan.hpp"

#include <gtest/gtest.h>

#include <map>
#include <fmt/format.h>
#include <random>
#include <set>
#include <vector>

#include "artifact/compaction_test_util.hpp"
#include "weight/weight_test_util.hpp"
#include "zorvane/artifact/compaction/dimension_compaction.hpp"
#include "zorvane/artifact/compaction/permutation.hpp"
#include "zorvane/invariant/invariant.hpp"

namespace zorvane::artifact::compaction {
namespace {

using testing::id_map_of;
using testing::originals_of;
using testing::OriginalRelation;
using testing::ScopedEnv;
using weight::RangeSet;
using weight::testing::RandomWeights;
using weight::testing::V;
using weight::testing::W;
using Ids = std::vector<uint32_t>;
using Lists = std::vector<std::vector<uint32_t>>;

std::vector<const Weight*> const_refs(const std::vector<Weight>& ws) {
  std::vector<const Weight*> out;
  for (const Weight& w : ws) out.push_back(&w);
  return out;
}
std::vector<Weight*> mut_refs(std::vector<Weight>& ws) {
  std::vector<Weight*> out;
  for (Weight& w : ws) out.push_back(&w);
  return out;
}

struct Switches {
  bool expensive_layout, reorder, fuse_tokens, keep_tsids;
};

// Every combination of the four plan switches.
std::vector<Switches> all_switches() {
  std::vector<Switches> out;
  for (int bits = 0; bits < 16; ++bits)
    out.push_back({(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0});
  return out;
}

std::string describe(const Switches& s) {
  return fmt::format("expensive={} reorder={} fuse={} keep={}", s.expensive_layout, s.reorder,
                     s.fuse_tokens, s.keep_tsids);
}

TEST(CompactionPlan, WorkedExampleWithoutLayout) {
  // Tokens: A = {0, 1, 4}, B = {2, 3} (shared by both weights), C = {5}.
  // Token profiles merge 0, 1, 4 | 2, 3 | 5 in order of first appearance.
  // Tsid profiles (class ids per weight): 0 [A1, B2], 1 [A1], 2 [B1], 3 [C2],
  // sorted: 1 < 0 < 2 < 3.
  std::vector<Weight> artifact{W({{0, 1, V({0, 1, 4})}, {2, 2, V({2, 3})}}),
                               W({{0, 0, V({2, 3})}, {3, 3, V({5})}})};
  artifact.push_back(artifact[0]);  // a second reference to the first weight
  InternalIdMap id_map;
  id_map.tokenizer_states = testing::singleton_map(4, 100);
  id_map.deferred_vocab_singleton_original_ids =
      std::make_shared<const std::vector<uint32_t>>(Ids{10, 11, 12, 13, 14, 15});
  const CompactPlan plan =
      plan_compaction_for_weight_refs(const_refs(artifact), id_map, false, false, false, false);
  EXPECT_EQ(plan.token_perm, (Ids{0, 0, 1, 1, 0, 2}));
  EXPECT_EQ(plan.tokens_after, 3u);
  EXPECT_EQ(plan.tsid_perm, (Ids{1, 0, 2, 3}));
  EXPECT_EQ(plan.tsids_after, 4u);

  const CompactReport report =
      apply_compaction_plan_to_weight_refs(mut_refs(artifact), id_map, true, plan);
  EXPECT_EQ(artifact[0], W({{0, 1, V({0})}, {2, 2, V({1})}}));
  EXPECT_EQ(artifact[1], W({{1, 1, V({1})}, {3, 3, V({2})}}));
  EXPECT_TRUE(artifact[2].same(artifact[0]));
  ASSERT_TRUE(report.stats.has_value());
  EXPECT_EQ(*report.stats, (CompactStats{4, 4, 6, 3, 4, 3}));
  EXPECT_EQ(report.token_perm, plan.token_perm);

  // The deferred singleton list became an explicit token map.
  EXPECT_FALSE(id_map.deferred_vocab_singleton_original_ids);
  Ids o2i(16, kUnmapped);
  o2i[10] = o2i[11] = o2i[14] = 0;
  o2i[12] = o2i[13] = 1;
  o2i[15] = 2;
  EXPECT_EQ(id_map.vocab_tokens.original_to_internal, o2i);
  EXPECT_EQ(id_map.vocab_tokens.internal_to_originals, (Lists{{10, 11, 14}, {12, 13}, {15}}));
  EXPECT_EQ(id_map.vocab_tokens.representative_original_ids, (Ids{10, 12, 15}));
  EXPECT_EQ(id_map.tokenizer_states.internal_to_originals, (Lists{{101}, {100}, {102}, {103}}));
}

TEST(CompactionPlan, ExactProfileLayoutMakesTokenSetsContiguous) {
  // Unordered, {0, 2} and {1, 2} take three ranges between them; with the
  // exact-profile layout (references outnumber weights four times) each set
  // is one range.
  const Weight w = W({{0, 0, V({0, 2})}, {1, 1, V({1, 2})}});
  std::vector<Weight> artifact(5, w);
  InternalIdMap id_map = id_map_of(2, 4);
  const CompactPlan plan =
      plan_compaction_for_weight_refs(const_refs(artifact), id_map, true, true, false, false);
  const CompactReport report =
      apply_compaction_plan_to_weight_refs(mut_refs(artifact), id_map, true, plan);
  ASSERT_TRUE(report.stats);
  EXPECT_EQ(report.stats->token_ranges_before, 3u);
  EXPECT_EQ(report.stats->token_ranges_after, 2u);
  for (const weight::Run& run : artifact[0].runs()) EXPECT_EQ(run.tokens->range_count(), 1u);
}

TEST(CompactionPlan, EmptyListMergesEverything) {
  const InternalIdMap id_map = id_map_of(5, 7);
  for (const Switches& s : all_switches()) {
    const CompactPlan plan =
        plan_compaction_for_weight_refs({}, id_map, s.expensive_layout, s.reorder, s.fuse_tokens,
                                        s.keep_tsids);
    EXPECT_EQ(plan.token_perm, Ids(7, 0)) << describe(s);
    EXPECT_EQ(plan.tokens_after, 1u) << describe(s);
    if (s.keep_tsids) {
      EXPECT_EQ(plan.tsid_perm, (Ids{0, 1, 2, 3, 4})) << describe(s);
      EXPECT_EQ(plan.tsids_after, 5u);
    } else {
      EXPECT_EQ(plan.tsid_perm, Ids(5, 0)) << describe(s);
      EXPECT_EQ(plan.tsids_after, 1u);
    }
  }
  // No ids at all.
  const CompactPlan none = plan_compaction_for_weight_refs({}, id_map_of(0, 0), true, true, false,
                                                           false);
  EXPECT_TRUE(none.tsid_perm.empty() && none.token_perm.empty());
  EXPECT_EQ(none.tsids_after + none.tokens_after, 0u);
}

TEST(CompactionPlan, TsidMergeRules) {
  // Tsids 0 and 1 carry {0} in the first weight only; tsid 2 carries an
  // equal {0} in the second weight only: classes are per weight, so it stays
  // apart. Tsids 3 and 4 are covered by no weight and merge.
  const std::vector<Weight> weights{W({{0, 1, V({0})}}), W({{2, 2, V({0})}})};
  const DimensionCompaction d = build_dimension_compaction(weights, 2, 5, 1, false, false, false, false);
  // Profiles: [] for 3, 4; [0] for 0, 1; [1] for 2 -> ascending profile order.
  EXPECT_EQ(d.tsid_perm, (Ids{1, 1, 2, 0, 0}));
  EXPECT_EQ(d.tsids_after, 3u);

  // keep_tsids: identity, no layout, even with reorder.
  const DimensionCompaction kept = build_dimension_compaction(weights, 2, 5, 1, true, true, false, true);
  EXPECT_EQ(kept.tsid_perm, (Ids{0, 1, 2, 3, 4}));
  EXPECT_EQ(kept.tsids_after, 5u);

  // fuse_tokens alone: no two tsids merge, so the map is the identity rather
  // than the profile-sorted order.
  const std::vector<Weight> distinct{W({{1, 1, V({0})}}), W({{0, 0, V({0})}})};
  EXPECT_EQ(build_dimension_compaction(distinct, 2, 2, 1, false, false, true, false).tsid_perm,
            (Ids{0, 1}));
  EXPECT_EQ(build_dimension_compaction(distinct, 2, 2, 1, false, false, false, false).tsid_perm,
            (Ids{1, 0}));
}

TEST(CompactionPlan, ProfileMergeOrdersByProfile) {
  const Lists profiles{{2}, {}, {1, 5}, {1}, {2}, {1, 5}};
  const MergePermutation m = build_profile_merge_permutation(profiles);
  EXPECT_EQ(m.merge, (Ids{3, 0, 2, 1, 3, 2}));
  EXPECT_EQ(m.groups, 4u);
  EXPECT_EQ(build_profile_merge_permutation(Lists{}).groups, 0u);
}

TEST(CompactionPlan, TokenMergeClipsRangesToTheTokenCount) {
  const std::vector<Weight> weights{W({{0, 0, V({1, 2, 3, 4, 5, 6})}}), W({{0, 0, V({9})}})};
  const MergePermutation m = build_exact_token_merge_permutation(weights, 4);
  EXPECT_EQ(m.merge, (Ids{0, 1, 1, 1}));
  EXPECT_EQ(m.groups, 2u);
  EXPECT_EQ(build_exact_token_merge_permutation(weights, 0).groups, 0u);
  const std::vector<Weight> trivial{Weight::all(), Weight::empty()};
  EXPECT_EQ(build_exact_token_merge_permutation(trivial, 3).merge, Ids(3, 0));
  EXPECT_EQ(build_exact_token_merge_permutation(trivial, 3).groups, 1u);
}

// Random weights with a given number of distinct token sets over T tokens.
std::vector<Weight> weights_with_sets(std::mt19937& rng, size_t sets, uint32_t tokens) {
  std::vector<Weight> out;
  std::set<std::vector<uint32_t>> seen;
  while (seen.size() < sets) {
    std::vector<uint32_t> v;
    const int ranges = 1 + static_cast<int>(rng() % 3);
    for (int r = 0; r < ranges; ++r) {
      const uint32_t lo = rng() % tokens, len = rng() % 6;
      for (uint32_t t = lo; t <= lo + len && t < tokens + 3; ++t) v.push_back(t);  // may pass T
    }
    const RangeSet set = RangeSet::from_values(v);
    if (!seen.insert(set.values()).second) continue;
    out.push_back(Weight::from_token_set_for_tsid(static_cast<uint32_t>(out.size() % 7), set));
  }
  return out;
}

TEST(CompactionPlan, TokenMergeMethodsAgree) {
  std::mt19937 rng(7);
  for (size_t sets : {1, 63, 64, 65, 130}) {
    for (uint32_t tokens : {5u, 40u, 300u}) {
      if (tokens < 40 && sets > 20) continue;  // too few distinct sets exist
      const std::vector<Weight> weights = weights_with_sets(rng, sets, tokens);
      const MergePermutation dense = build_exact_token_merge_permutation_dense_rows(weights, tokens);
      const MergePermutation sweep =
          build_exact_token_merge_permutation_multiword_sweep(weights, tokens);
      EXPECT_EQ(sweep.merge, dense.merge) << sets << " sets, " << tokens << " tokens";
      EXPECT_EQ(sweep.groups, dense.groups);
      if (sets <= 64) {
        EXPECT_EQ(build_exact_token_merge_permutation_one_word(weights, tokens).merge, dense.merge);
      }
      {
        ScopedEnv off("ZORVANE_EXACT_TOKEN_MERGE_SWEEP", "0");
        EXPECT_EQ(build_exact_token_merge_permutation(weights, tokens).merge, dense.merge);
      }
      // Tokens share a group exactly when every set agrees on them.
      for (uint32_t a = 0; a < tokens; a += 7) {
        for (uint32_t b = a + 1; b < tokens; b += 5) {
          bool same = true;
          for (const Weight& w : weights)
            same = same && w.runs()[0].tokens->contains(a) == w.runs()[0].tokens->contains(b);
          EXPECT_EQ(dense.merge[a] == dense.merge[b], same) << a << " " << b;
        }
      }
      if (sets > 64) {
        const FusedTokenMerge fused =
            build_exact_token_merge_permutation_multiword_sweep_with_remaps(weights, tokens);
        EXPECT_EQ(fused.merge.merge, dense.merge);
        const auto runs = permutation_runs(dense.merge);
        for (const Weight& w : weights) {
          const auto& set = w.runs()[0].tokens;
          EXPECT_EQ(*fused.token_sets.at(set.identity()).target,
                    permute_rangeset_with_runs(*set, runs));
        }
      }
    }
  }
}

TEST(CompactionPlan, SweepSwitchReader) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{std::nullopt, true}, {"", false}, {"0", false}, {" False", false},
               {"off", true},        {"1", true}};
  for (const auto& c : cases) {
    ScopedEnv env("ZORVANE_EXACT_TOKEN_MERGE_SWEEP", c.value);
    EXPECT_EQ(exact_token_merge_sweep_enabled(), c.on);
  }
}

TEST(CompactionPlan, IdentityPlanLeavesEverythingUntouched) {
  std::vector<Weight> artifact{W({{0, 0, V({0})}, {1, 1, V({1})}})};
  const Weight before = artifact[0];
  InternalIdMap id_map = id_map_of(2, 2);
  const InternalIdMap map_before = id_map;
  CompactPlan plan;
  plan.tsid_perm = {0, 1};
  plan.token_perm = {0, 1};
  plan.tsids_after = plan.tokens_after = 2;
  const CompactReport report =
      apply_compaction_plan_to_weight_refs(mut_refs(artifact), id_map, false, plan);
  EXPECT_TRUE(artifact[0].same(before));
  EXPECT_EQ(id_map, map_before);
  EXPECT_FALSE(report.stats);
  EXPECT_EQ(report.tsid_perm, plan.tsid_perm);
  EXPECT_EQ(report.token_perm, plan.token_perm);
}

TEST(CompactionPlan, StatisticsOnlyForShortLists) {
  for (size_t n : {4096u, 4097u}) {
    std::vector<Weight> artifact(n, W({{0, 0, V({0})}}));
    InternalIdMap id_map = id_map_of(1, 1);
    const CompactPlan plan =
        plan_compaction_for_weight_refs(const_refs(artifact), id_map, false, false, false, false);
    const CompactReport report =
        apply_compaction_plan_to_weight_refs(mut_refs(artifact), id_map, true, plan);
    EXPECT_EQ(report.stats.has_value(), n == 4096) << n;
  }
}

TEST(CompactionPlan, MismatchedPlanIsAnInvariantFailure) {
  std::vector<Weight> artifact{W({{0, 0, V({0})}})};
  InternalIdMap id_map = id_map_of(3, 2);
  CompactPlan plan;
  plan.tsid_perm = {0};  // made for one tsid
  plan.token_perm = {0, 0};
  plan.tsids_after = plan.tokens_after = 1;
  EXPECT_THROW(apply_compaction_plan_to_weight_refs(mut_refs(artifact), id_map, false, plan),
               invariant::InternalInvariantViolation);
}

TEST(CompactionPlan, ProfileLines) {
  std::vector<Weight> artifact{W({{0, 0, V({0, 1})}, {1, 1, V({2})}})};
  InternalIdMap id_map = id_map_of(2, 3);
  ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "1");
  ::testing::internal::CaptureStderr();
  const CompactPlan plan =
      plan_compaction_for_weight_refs(const_refs(artifact), id_map, false, true, false, false);
  apply_compaction_plan_to_weight_refs(mut_refs(artifact), id_map, false, plan);
  const std::string err = ::testing::internal::GetCapturedStderr();
  for (const char* prefix :
       {"[zorvane/profile][mapped_compaction_default_detail] unique_weights=1 num_tsids=2 "
        "num_tokens=3 merged_tokens=2 merged_tsids=2 fused_token_compaction=false token_merge_ms=",
        "[zorvane/profile][mapped_compaction_plan] weights=1 unique_weights=1 tsids_before=2 "
        "tsids_after=2 tokens_before=3 tokens_after=2 expensive_layout=false unique_ms=",
        "[zorvane/profile][mapped_compaction_apply_detail] weights=1 unique_weights=1 "
        "planned_token_sets=2 planned_weight_remaps=0 direct_weight_remaps=true "
        "fallback_token_sets=0 fallback_cache_ms=",
        "[zorvane/profile][mapped_compaction_apply] weights=1 unique_weights=1 tsids_before=2 "
        "tsids_after=2 tokens_before=3 tokens_after=2 storage_before_ms="}) {
    EXPECT_NE(err.find(prefix), std::string::npos) << prefix << "\n" << err;
  }
}

// The central property: after compaction every weight reference relates the
// same original tokenizer states to the same original tokens, for every
// switch combination, and for a second artifact over the same id map whose
// weights are combinations of the planned ones.
void check_random_artifacts_keep_every_original_answer(uint32_t seeds) {
  for (uint32_t seed = 1; seed <= seeds; ++seed) {
    RandomWeights random(seed);
    std::vector<Weight> pool;
    for (int i = 0; i < 6; ++i) pool.push_back(random.weight());
    pool.push_back(Weight::all());
    std::vector<Weight> first, second;
    for (int i = 0; i < 14; ++i) first.push_back(pool[random.next() % pool.size()]);
    for (int i = 0; i < 5; ++i) second.push_back(first[random.next() % first.size()]);
    // New objects the plan never saw, but built from planned weights, as a
    // parser automaton's weights are: the plan's merges still hold for them.
    second.push_back(Weight::union_(first[0], first[1]));
    second.push_back(Weight::intersection(Weight::union_(first[2], first[3]), first[4]));
    InternalIdMap id_map = id_map_of(48, 24);
    if (seed % 2 == 0) {  // deferred singleton tokens
      id_map.vocab_tokens = {};
      std::vector<uint32_t> deferred(24);
      for (uint32_t t = 0; t < 24; ++t) deferred[t] = 500 + 3 * t;
      id_map.deferred_vocab_singleton_original_ids =
          std::make_shared<const std::vector<uint32_t>>(std::move(deferred));
    }
    for (const Switches& s : all_switches()) {
      std::vector<Weight> a = first, b = second;
      InternalIdMap map_a = id_map, map_b = id_map;
      std::vector<OriginalRelation> want_a, want_b;
      for (const Weight& w : a) want_a.push_back(originals_of(w, id_map));
      for (const Weight& w : b) want_b.push_back(originals_of(w, id_map));
      const CompactPlan plan = plan_compaction_for_weight_refs(
          const_refs(a), id_map, s.expensive_layout, s.reorder, s.fuse_tokens, s.keep_tsids);
      const CompactReport ra = apply_compaction_plan_to_weight_refs(mut_refs(a), map_a, true, plan);
      apply_compaction_plan_to_weight_refs(mut_refs(b), map_b, false, plan);
      ASSERT_EQ(map_a, map_b) << describe(s);
      for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(originals_of(a[i], map_a), want_a[i]) << "seed " << seed << " " << describe(s);
        for (size_t j = 0; j < a.size(); ++j) {
          if (first[i].same(first[j])) {
            ASSERT_TRUE(a[i].same(a[j]));
          }
        }
      }
      for (size_t i = 0; i < b.size(); ++i)
        ASSERT_EQ(originals_of(b[i], map_b), want_b[i]) << "seed " << seed << " " << describe(s);
      ASSERT_TRUE(ra.stats);
    }
  }
}

TEST(CompactionPlan, RandomArtifactsKeepEveryOriginalAnswer) {
  check_random_artifacts_keep_every_original_answer(40);
}

// The same under the globally exact and the almost-optimal layouts (their
// profile lines are always printed, so they are captured here).
TEST(CompactionPlan, RandomArtifactsKeepEveryOriginalAnswerUnderExactLayouts) {
  for (const char* name : {"ZORVANE_GLOBALLY_EXACT_COMPACTION", "ZORVANE_ALMOST_OPTIMAL_COMPACTION"}) {
    SCOPED_TRACE(name);
    ScopedEnv on(name, "1");
    ::testing::internal::CaptureStderr();
    check_random_artifacts_keep_every_original_answer(6);
    ::testing::internal::GetCapturedStderr();
  }
}

StorageCounts storage_after_planning(std::vector<Weight> artifact, const InternalIdMap& id_map) {
  InternalIdMap map = id_map;
  const CompactPlan plan =
      plan_compaction_for_weight_refs(const_refs(artifact), map, true, true, false, false);
  apply_compaction_plan_to_weight_refs(mut_refs(artifact), map, false, plan);
  return count_unique_storage_for_weight_refs(const_refs(artifact));
}

// The stored ranges of the distinct classes are (sum of class sizes) minus
// the path score of the order, so the exact order of maximum score can never
// store more tsid runs or token ranges than the default layouts do.
TEST(CompactionPlan, GloballyExactLayoutNeverStoresMoreThanTheDefault) {
  size_t strictly_better = 0, exact_plans = 0;
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    // 16 tsids and 16 tokens keep every component within the subset
    // programme, so both layouts are exact.
    std::mt19937 rng(seed);
    std::vector<weight::SharedTokenSet> sets;
    for (int i = 0; i < 6; ++i) {
      std::vector<uint32_t> v;
      for (int k = 1 + static_cast<int>(rng() % 5); k > 0; --k) v.push_back(rng() % 16);
      sets.push_back(weight::shared_rangeset(RangeSet::from_values(v)));
    }
    std::vector<Weight> artifact;
    for (int i = 0; i < 6; ++i) {
      std::vector<weight::Run> runs;
      for (uint32_t t = rng() % 3; t < 16; t += 1 + rng() % 3) runs.push_back({t, t, sets[rng() % 6]});
      artifact.push_back(Weight::from_tsid_runs_shared(std::span<const weight::Run>(runs)));
    }
    const InternalIdMap id_map = id_map_of(16, 16);
    for (bool exact_profile : {false, true}) {
      ScopedEnv force("ZORVANE_FORCE_EXACT_PROFILE_LAYOUT", exact_profile ? "1" : "0");
      const StorageCounts by_default = storage_after_planning(artifact, id_map);
      ScopedEnv on("ZORVANE_GLOBALLY_EXACT_COMPACTION", "1");
      ::testing::internal::CaptureStderr();
      const StorageCounts exact = storage_after_planning(artifact, id_map);
      // A search cut short by its budget is not exact; it claims nothing.
      if (::testing::internal::GetCapturedStderr().find("proven=false") != std::string::npos) {
        continue;
      }
      ++exact_plans;
      EXPECT_LE(exact.entries, by_default.entries) << "seed " << seed;
      EXPECT_LE(exact.token_ranges, by_default.token_ranges) << "seed " << seed;
      strictly_better += exact != by_default;
    }
  }
  // The fixture does exercise the layouts, mostly with exact searches.
  EXPECT_GT(strictly_better, 0u);
  EXPECT_EQ(exact_plans, 60u);
}

TEST(CompactionPlan, GloballyExactPathSelection) {
  // Tokens 0..3 each form a group; the classes {0, 2}, {1, 3} and {2, 3}
  // chain them as 0-2-3-1, which the exact programme lays out ending on the
  // smaller end group: 1, 3, 2, 0. Every class is then one range.
  const std::vector<Weight> weights{W({{0, 0, V({0, 2})}, {1, 1, V({1, 3})}}),
                                    W({{0, 0, V({2, 3})}})};
  ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "1");
  struct Case {
    const char* exact;
    const char* almost;
    bool expensive;
    bool exact_path;
  } cases[] = {
      {"1", nullptr, true, true},   {nullptr, "yes", true, true}, {"1", "1", true, true},
      {"1", nullptr, false, false}, {"0", "false", true, false},
  };
  for (const Case& c : cases) {
    ScopedEnv exact("ZORVANE_GLOBALLY_EXACT_COMPACTION",
                    c.exact ? std::optional<std::string>(c.exact) : std::nullopt);
    ScopedEnv almost("ZORVANE_ALMOST_OPTIMAL_COMPACTION",
                     c.almost ? std::optional<std::string>(c.almost) : std::nullopt);
    ::testing::internal::CaptureStderr();
    const DimensionCompaction d =
        build_dimension_compaction(weights, 2, 2, 4, c.expensive, true, false, false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    SCOPED_TRACE(err);
    EXPECT_EQ(err.find("mapped_compaction_default_detail") == std::string::npos, c.exact_path);
    EXPECT_EQ(d.tokens_after, 4u);
    EXPECT_EQ(d.tsids_after, 2u);
    if (c.exact_path) {
      // The local search keeps the first of the equal greedy paths, 0-2-3-1.
      EXPECT_EQ(d.token_perm, c.almost ? (Ids{0, 3, 1, 2}) : (Ids{3, 0, 2, 1}));
      EXPECT_EQ(d.tsid_perm, (Ids{0, 1}));
      EXPECT_EQ(d.precomputed->weight_remaps.size(), 2u);
      EXPECT_EQ(err.find("using=iterated_local_search") != std::string::npos, c.almost != nullptr);
    }
  }
}

}  // namespace
}  // namespace zorvane::artifact::compaction
