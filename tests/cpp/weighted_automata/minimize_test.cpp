#include "zorvane/weighted_automata/minimize.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "minimize_test_util.hpp"
#include "test_support/scoped_env.hpp"
#include "test_weights.hpp"
#include "zorvane/weighted_automata/minimize_support.hpp"

namespace zorvane::weighted_automata {
namespace {

using test_support::ScopedEnv;
using testing::Edge;
using testing::language_difference;
using testing::make_dwa;
using testing::W;
using testing::WM;

constexpr const char* kNoSmallDirect = "ZORVANE_WEIGHTED_MINIMIZE_DISABLE_SMALL_DIRECT";
constexpr const char* kNoPairwiseSmall = "ZORVANE_WEIGHTED_MINIMIZE_DISABLE_PAIRWISE_SMALL";
constexpr const char* kProfile = "ZORVANE_PROFILE_COMPILE";
constexpr const char* kAssertForward = "ZORVANE_ASSERT_WEIGHTED_MINIMIZE_FORWARD_DOMAINS";

// ---- weight pushing ----

TEST(WeightPushing, RestrictsRemovesAndKeeps) {
  // 0 -a-> 1 (final {1,2}) with weight {1,2,3}: cut to {1,2}.
  // 0 -b-> 2 (no final, no way out): removed.
  // 0 -c-> 3 (final full) with {7}: kept as is.
  // 0 -d-> 1 with {5}: disjoint from the potential, removed.
  DWA d = make_dwa(4,
                   {{0, 0, 1, W(0, {1, 2, 3})},
                    {0, 1, 2, W(0, {1})},
                    {0, 2, 3, W(0, {7})},
                    {0, 3, 1, W(0, {5})}},
                   {{1, W(0, {1, 2})}, {3, Weight::all()}});
  auto r = push_weights(d);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->changed);
  const auto& row = d.states()[0].transitions.deref();
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row.at(0).weight, W(0, {1, 2}));
  EXPECT_EQ(row.at(2).weight, W(0, {7}));
  EXPECT_TRUE(r->potentials[2].is_empty());
  EXPECT_TRUE(r->potentials[3].is_full());
  EXPECT_EQ(r->potentials[0], WM({{0, {1, 2, 7}}}));
  EXPECT_EQ(r->stats.pushed_transitions, 3u);
  // The language is the same before and after.
  DWA before = make_dwa(4,
                        {{0, 0, 1, W(0, {1, 2, 3})},
                         {0, 1, 2, W(0, {1})},
                         {0, 2, 3, W(0, {7})},
                         {0, 3, 1, W(0, {5})}},
                        {{1, W(0, {1, 2})}, {3, Weight::all()}});
  EXPECT_EQ(language_difference(before, d), "");
}

TEST(WeightPushing, FullFinalGivesFullPotentialAndWeightsInsideStayUnchanged) {
  DWA d = make_dwa(3, {{0, 0, 1, W(0, {1})}, {1, 0, 2, W(0, {1, 2})}},
                   {{1, Weight::all()}, {2, W(0, {1, 2})}});
  auto r = push_weights(d);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->changed);
  EXPECT_TRUE(r->potentials[1].is_full());
  EXPECT_TRUE(r->potentials[0].is_full() == false);
  EXPECT_EQ(r->stats.pushed_transitions, 0u);
}

TEST(WeightPushing, IndexFromEightIncomingAndMemoByIdentity) {
  for (StateId sources : {7u, 8u}) {
    SCOPED_TRACE(sources);
    // `sources` states each reach the sink (potential {1}) with {1,2}.
    std::vector<Edge> edges;
    for (StateId s = 0; s < sources; ++s) edges.push_back({s, 0, sources, W(0, {1, 2})});
    DWA d = make_dwa(sources + 1, edges, {{sources, W(0, {1})}});
    auto r = push_weights(d);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->stats.intersection_indexes, sources >= 8 ? 1u : 0u);
    // One (weight, potential) pair, intersected once.
    EXPECT_EQ(r->stats.intersection_cache_entries, 1u);
    for (StateId s = 0; s < sources; ++s)
      EXPECT_EQ(d.states()[s].transitions.deref().at(0).weight, W(0, {1}));
  }
}

TEST(WeightPushing, CycleLeavesTheDwaUntouched) {
  DWA d = make_dwa(2, {{0, 0, 1, W(0, {1, 2})}, {1, 0, 0, W(0, {1})}}, {{1, W(0, {1})}});
  EXPECT_FALSE(compute_topo_order(d).has_value());
  EXPECT_FALSE(push_weights(d).has_value());
  EXPECT_EQ(d.states()[0].transitions.deref().at(0).weight, W(0, {1, 2}));
}

TEST(TopoOrder, KahnFifoFromAscendingSources) {
  DWA d = make_dwa(4, {{2, 0, 0, W(0, {1})}, {3, 0, 1, W(0, {1})}, {0, 0, 1, W(0, {1})}}, {});
  auto order = compute_topo_order(d);
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(*order, (std::vector<StateId>{2, 3, 0, 1}));
}

// ---- merged-state rebuild ----

TEST(MergedStateRebuild, UnionsWeightsAndSkipsUnclassedTargets) {
  // States 0 and 1 form class 0; 2 is class 1; 3 has no class.
  DWA d = make_dwa(4,
                   {{0, 5, 2, W(0, {1})}, {1, 5, 2, W(0, {2})}, {1, 6, 3, W(0, {3})}},
                   {{0, W(1, {1})}});
  std::vector<uint32_t> cls{0, 0, 1, kNoClass};
  std::vector<MergedStateBuilder> builders(2);
  merge_state_into_builder(0, 0, d, cls, builders);
  merge_state_into_builder(1, 0, d, cls, builders);
  merge_state_into_builder(2, 1, d, cls, builders);
  DWA out = reconstruct_dwa(0, cls, std::move(builders));
  ASSERT_EQ(out.num_states(), 2u);
  EXPECT_EQ(out.start_state(), 0u);
  const auto& row = out.states()[0].transitions.deref();
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row.at(5).target, 1u);
  EXPECT_EQ(row.at(5).weight, W(0, {1, 2}));
  EXPECT_EQ(out.states()[0].final_weight, std::optional<Weight>(W(1, {1})));
  EXPECT_FALSE(out.states()[1].final_weight.has_value());

  // A start without a class gives start state 0; empty finals give none.
  std::vector<MergedStateBuilder> more(1);
  more[0].final_weights = {Weight::empty(), Weight::empty()};
  DWA other = reconstruct_dwa(3, cls, std::move(more));
  EXPECT_EQ(other.start_state(), 0u);
  EXPECT_FALSE(other.states()[0].final_weight.has_value());
}

TEST(MergedStateRebuild, CoalesceSwitchValues) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{std::nullopt, false}, {"", false},   {" 0 ", false}, {"FALSE", false},
               {"false", false},      {"1", true},   {"no", true},   {"off", true},
               {" yes ", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(parse_coalesce_token_ranges_switch(c.value), c.on);
  }
}

// ---- the driver ----

TEST(Minimize, EmptyAndCyclicComeBackUnchanged) {
  DWA none(std::vector<DWAState>{}, 0);
  EXPECT_EQ(minimize_owned(none).num_states(), 0u);
  EXPECT_EQ(minimize_acyclic_owned(DWA(std::vector<DWAState>{}, 0)).num_states(), 0u);

  DWA cyclic = make_dwa(3, {{0, 0, 1, W(0, {1})}, {1, 0, 0, W(0, {1})}, {0, 1, 2, W(0, {1})}},
                        {{1, W(0, {1})}, {2, W(0, {1})}});
  for (bool general : {false, true}) {
    ScopedEnv env(kNoSmallDirect, general ? "" : nullptr);
    DWA out = minimize(cyclic);
    EXPECT_EQ(out.num_states(), 3u);
    for (StateId s = 0; s < 3; ++s) EXPECT_EQ(out.states()[s], cyclic.states()[s]);
    EXPECT_EQ(minimize_owned(cyclic).num_states(), 3u);
    EXPECT_EQ(minimize_owned_path_conditioned(cyclic).num_states(), 3u);
    EXPECT_EQ(minimize_acyclic_owned(cyclic).num_states(), 3u);
  }
}

// Pushing rewrites rows of the copy only, also when the rows are shared.
TEST(Minimize, BorrowedDwaWithSharedRowsStaysUntouched) {
  DWA d = make_dwa(4,
                   {{0, 0, 1, W(0, {1, 2, 3})}, {0, 1, 2, W(0, {1, 2, 3})},
                    {1, 0, 3, W(0, {1, 2})}, {2, 0, 3, W(0, {1, 2})}},
                   {{3, W(0, {1})}});
  d = std::move(d).share_exact_transition_rows_owned();
  for (bool general : {false, true}) {
    ScopedEnv env(kNoSmallDirect, general ? "1" : nullptr);
    DWA out = minimize(d);
    EXPECT_EQ(out.num_states(), 3u);
    EXPECT_EQ(language_difference(d, out), "");
    // A copy would share the rows, so the weights are checked by value.
    EXPECT_EQ(d.states()[0].transitions.deref().at(0).weight, W(0, {1, 2, 3}));
    EXPECT_EQ(d.states()[1].transitions.deref().at(0).weight, W(0, {1, 2}));
    EXPECT_EQ(d.states()[2].transitions.deref().at(0).weight, W(0, {1, 2}));
  }
}

TEST(Minimize, NothingAcceptedGivesOneEmptyState) {
  DWA d = make_dwa(3, {{0, 0, 1, W(0, {1})}, {1, 0, 2, W(0, {2})}}, {{2, W(0, {2})}});
  for (bool general : {false, true}) {
    ScopedEnv env(kNoSmallDirect, general ? "1" : nullptr);
    DWA out = minimize(d);
    ASSERT_EQ(out.num_states(), 1u);
    EXPECT_EQ(out.start_state(), 0u);
    EXPECT_TRUE(out.states()[0].transitions.empty());
    EXPECT_FALSE(out.states()[0].final_weight.has_value());
  }
}

TEST(Minimize, SinksWithDifferentFinalsMergeIntoTheirUnion) {
  DWA d = make_dwa(3, {{0, 0, 1, W(0, {1})}, {0, 1, 2, W(0, {2})}},
                   {{1, W(0, {1})}, {2, W(0, {2})}});
  for (bool general : {false, true}) {
    ScopedEnv env(kNoSmallDirect, general ? "1" : nullptr);
    DWA out = minimize(d);
    ASSERT_EQ(out.num_states(), 2u);
    const DWAState& sink = out.states()[out.states()[out.start_state()].transitions.find(0)->target];
    EXPECT_EQ(sink.final_weight, std::optional<Weight>(W(0, {1, 2})));
    EXPECT_EQ(language_difference(d, out), "");
  }
}

TEST(Minimize, UnreachableStatesVanish) {
  // State 3 is unreachable and would otherwise be a distinct class.
  DWA d = make_dwa(4, {{0, 0, 1, W(0, {1})}, {3, 0, 2, W(0, {5})}, {1, 0, 2, W(0, {1})}},
                   {{2, W(0, {1})}, {3, W(0, {9})}});
  for (bool general : {false, true}) {
    ScopedEnv env(kNoSmallDirect, general ? "1" : nullptr);
    DWA out = minimize(d);
    EXPECT_EQ(out.num_states(), 3u);
    EXPECT_EQ(language_difference(d, out), "");
  }
}

// A chain of `length` states ending in a final sink, plus `wide` states at
// height 1 hanging off the start; each of those leaves for the sink by a
// label of its own, so no two states of height 1 can merge.
DWA chain_with_wide_height(size_t length, size_t wide) {
  std::vector<Edge> edges;
  const StateId sink = static_cast<StateId>(length - 1);
  for (StateId s = 0; s + 1 < length; ++s) edges.push_back({s, 0, s + 1, W(0, {1})});
  for (size_t i = 0; i < wide; ++i) {
    const StateId s = static_cast<StateId>(length + i);
    edges.push_back({0, static_cast<Label>(100 + i), s, W(0, {1})});
    edges.push_back({s, static_cast<Label>(1000 + i), sink, W(0, {1})});
  }
  return make_dwa(length + wide, edges, {{sink, W(0, {1})}});
}

TEST(Minimize, SmallDirectPathLimits) {
  struct Case {
    size_t length, wide;
    bool small_direct;
  } cases[] = {{150, 0, true}, {200, 0, false}, {100, 63, true}, {80, 64, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.length << "+" << c.wide);
    // Height 1 holds the chain's last but one state and the wide states.
    DWA d = chain_with_wide_height(c.length, c.wide);
    ScopedEnv profile(kProfile, "");
    ::testing::internal::CaptureStderr();
    DWA out = minimize(d);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[weighted_dwa_minimize_small_direct]") != std::string::npos,
              c.small_direct);
    EXPECT_EQ(err.find("[weighted_dwa_minimize] ") != std::string::npos, !c.small_direct);
    EXPECT_EQ(out.num_states(), c.length + c.wide);
    EXPECT_EQ(language_difference(d, out), "");
  }
}

// A state's weights outside its own forward domain must not reach the words
// of a state it is merged with. s (reached with {1,2}) and m (reached with
// {3}) have disjoint forward domains, so they merge; m's {2} on `c` lies
// outside m's domain and must not show in the word "a c".
TEST(Minimize, PathConditionedMergeKeepsWeightsOutsideDomainsApart) {
  DWA d = make_dwa(4,
                   {{0, 0, 1, W(0, {1, 2})},
                    {0, 1, 2, W(0, {3})},
                    {1, 2, 3, W(0, {1})},
                    {2, 2, 3, W(0, {2, 3})}},
                   {{3, Weight::all()}});
  ScopedEnv env(kNoSmallDirect, "1");
  DWA out = minimize_owned_path_conditioned(d);
  EXPECT_EQ(language_difference(d, out), "");
  EXPECT_EQ(out.eval_word(std::vector<Label>{0, 2}), W(0, {1}));
  EXPECT_EQ(out.num_states(), 3u);
}

std::string dump(const DWA& d) {
  std::string s = "start " + std::to_string(d.start_state()) + "\n";
  for (size_t i = 0; i < d.num_states(); ++i) s += std::to_string(i) + ": " + d.states()[i].debug() + "\n";
  return s;
}

// Forward domains do not bound what reaches a sink, so sinks with different
// finals on a common domain stay apart: s1 (domain full, final {1}) and s2
// (reached with {1,2}, final {2}).
TEST(Minimize, PathConditionedSinksAreCompared) {
  DWA d = make_dwa(4,
                   {{0, 0, 1, Weight::all()}, {0, 1, 2, W(0, {1, 2})}, {2, 2, 3, W(0, {1, 2})}},
                   {{1, W(0, {1})}, {3, W(0, {2})}});
  ScopedEnv env(kNoSmallDirect, "1");
  DWA out = minimize_owned_path_conditioned(d);
  EXPECT_EQ(language_difference(d, out), "");
  EXPECT_EQ(out.eval_word(std::vector<Label>{1, 2}), W(0, {2}));
}

// Random acyclic DWAs keep every word's weight on every road.
TEST(Minimize, RandomDifferentialKeepsEveryWordWeight) {
  struct Road {
    const char* name;
    bool no_small_direct, no_pairwise_small, path_conditioned, force_overlap;
    const char* ranges;  // ZORVANE_POINTWISE_TSID_RANGES
  } roads[] = {{"small direct", false, false, false, false, nullptr},
               {"general pairwise", true, false, false, false, nullptr},
               {"general pointwise", true, true, false, false, nullptr},
               {"general TSID ranges", true, true, false, false, "1"},
               {"general TSID ranges, auto", true, true, false, false, "auto"},
               {"general overlap-indexed", true, true, false, true, nullptr},
               {"path conditioned", true, false, true, false, nullptr},
               {"path conditioned pointwise", true, true, true, false, nullptr},
               {"path conditioned TSID ranges", true, true, true, false, "on"},
               {"path conditioned overlap-indexed", true, true, true, true, nullptr}};
  std::mt19937 rng(4512);
  for (int round = 0; round < 1000; ++round) {
    testing::RandomAutomatonShape shape;
    shape.states = 2 + rng() % 10;
    shape.labels = 1 + static_cast<int32_t>(rng() % 3);
    shape.tsids = 1 + rng() % 3;
    const size_t n = shape.states;
    DWA d = testing::random_acyclic_dwa(rng, shape);
    for (const Road& road : roads) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " " << road.name);
      ScopedEnv a(kNoSmallDirect, road.no_small_direct ? "" : nullptr);
      ScopedEnv b(kNoPairwiseSmall, road.no_pairwise_small ? "" : nullptr);
      ScopedEnv o("ZORVANE_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED",
                  road.force_overlap ? "1" : nullptr);
      ScopedEnv r("ZORVANE_POINTWISE_TSID_RANGES", road.ranges);
      // The path-conditioned roads also check themselves by difference search.
      ScopedEnv c(kAssertForward, road.path_conditioned ? "" : nullptr);
      DWA out = road.path_conditioned ? minimize_owned_path_conditioned(d) : minimize(d);
      ASSERT_EQ(language_difference(d, out), "") << dump(d) << "----\n" << dump(out);
      EXPECT_LE(out.num_states(), n);
      if (!road.no_small_direct && n <= 192) {
        // The small direct path does not look at the mode.
        DWA conditioned = minimize_owned_path_conditioned(d);
        ASSERT_EQ(conditioned.num_states(), out.num_states());
        EXPECT_EQ(conditioned.start_state(), out.start_state());
        for (StateId s = 0; s < out.num_states(); ++s)
          EXPECT_EQ(conditioned.states()[s], out.states()[s]);
      }
    }
  }
}

// 120 states at one height (beyond the pairwise sizes, with the
// pointwise overlay cache on by default), drawn from a small weight palette
// so that many are exact copies or compatible: every grouping road keeps
// every word's weight.
TEST(Minimize, RandomWideHeightKeepsEveryWordWeight) {
  struct Road {
    const char* name;
    bool path_conditioned;
    const char* force_overlap;
    const char* ranges;
  } roads[] = {{"pointwise", false, nullptr, nullptr},
               {"TSID ranges", false, nullptr, "1"},
               {"overlap-indexed", false, "", nullptr},
               {"path conditioned pointwise", true, nullptr, nullptr},
               {"path conditioned overlap-indexed", true, "true", nullptr}};
  std::mt19937 rng(77);
  for (int round = 0; round < 12; ++round) {
    testing::RandomWeights weights(rng, 1 + rng() % 6, 4);
    constexpr StateId kMiddle = 120, kBottom = 6;
    const StateId first_bottom = 1 + kMiddle;
    DWA d = make_dwa(1 + kMiddle + kBottom, {}, {});
    for (StateId m = 0; m < kMiddle; ++m) {
      d.add_transition(0, static_cast<Label>(m), 1 + m, weights.next());
      for (Label l = 0; l < 3; ++l)
        if (weights.coin(0.5))
          d.add_transition(1 + m, l, first_bottom + static_cast<StateId>(weights.pick(kBottom)),
                           weights.next());
      if (weights.coin(0.3)) d.set_final_weight(1 + m, weights.next());
    }
    for (StateId b = 0; b < kBottom; ++b) d.set_final_weight(first_bottom + b, weights.next());
    for (const Road& road : roads) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " " << road.name);
      ScopedEnv a(kNoSmallDirect, "");
      ScopedEnv o("ZORVANE_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED", road.force_overlap);
      ScopedEnv r("ZORVANE_POINTWISE_TSID_RANGES", road.ranges);
      ScopedEnv c(kAssertForward, road.path_conditioned ? "" : nullptr);
      DWA out = road.path_conditioned ? minimize_owned_path_conditioned(d) : minimize(d);
      ASSERT_EQ(language_difference(d, out), "");
    }
  }
}

// Many states at one height, some mergeable and some not, over wide TSID
// ranges: the pointwise road, and the overlap-indexed road with broad
// probes, summaries and their rebuilds, keep the language and merge what can
// be merged.
TEST(Minimize, WideHeightKeepsLanguageOnBothGroupingRoads) {
  // Start 0, sink 1 (full final). S_i (i < 140): label 0 to the sink with
  // token i on TSIDs 0..299. T_j (j < 20): the same plus a final on token j,
  // which S_j does not have.
  std::vector<Edge> edges;
  std::vector<std::pair<StateId, Weight>> finals{{1, Weight::all()}};
  auto wide = [](uint32_t token) {
    return Weight::from_uniform(0, 299, weight::RangeSet::single(token));
  };
  StateId next = 2;
  for (uint32_t i = 0; i < 140; ++i, ++next) {
    edges.push_back({0, static_cast<Label>(i), next, wide(i)});
    edges.push_back({next, 0, 1, wide(i)});
  }
  for (uint32_t j = 0; j < 20; ++j, ++next) {
    edges.push_back({0, static_cast<Label>(1000 + j), next, wide(j)});
    edges.push_back({next, 0, 1, wide(j)});
    finals.push_back({next, wide(j)});
  }
  DWA d = make_dwa(next, edges, finals);
  for (bool overlap : {false, true}) {
    SCOPED_TRACE(overlap ? "overlap-indexed" : "pointwise");
    ScopedEnv a(kNoSmallDirect, "");
    ScopedEnv force("ZORVANE_WEIGHTED_MINIMIZE_FORCE_OVERLAP_INDEXED", overlap ? "" : nullptr);
    ScopedEnv profile(kProfile, "");
    ::testing::internal::CaptureStderr();
    DWA out = minimize(d);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(language_difference(d, out), "");
    // Start, the merged S states, the merged T states, the sink.
    EXPECT_EQ(out.num_states(), 4u);
    EXPECT_EQ(err.find("[weighted_dwa_minimize_pointwise]") != std::string::npos, !overlap);
    if (overlap) {
      EXPECT_NE(err.find(" summary_promotions=1 "), std::string::npos) << err;
      EXPECT_NE(err.find(" summary_snapshot_rebuilds=1 "), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace zorvane::weighted_automata
