// Retain, topological order, reachable and co-reachable prunes and the label
// depth of L2P terminal NWAs.
#include "zorvane/terminal_dwa/l2p/postprocess/prune.hpp"

#include <gtest/gtest.h>

#include "terminal_dwa/l2p/postprocess/nwa_fixtures.hpp"

namespace zorvane::terminal_dwa::l2p::postprocess {
namespace {

using namespace testing;

const Weight kEmpty = Weight::empty();

TEST(RetainNwaStates, NothingRemovedLeavesTheNwaAlone) {
  // 0 -a/empty-> 1, 0 -eps/empty-> 1: edges with empty weights survive a
  // retain that removes no state, even when asked to drop them.
  const NWA original = make_nwa(2, {0}, {{0, 1, 1, kEmpty}, {0, kEps, 1, kEmpty}}, {{1}});
  const bool all_true[] = {true, true};
  const bool longer[] = {true, true, false};
  for (std::span<const bool> keep :
       {std::span<const bool>(), std::span<const bool>(all_true), std::span<const bool>(longer)}) {
    NWA nwa = original;
    EXPECT_FALSE(retain_nwa_states(nwa, keep, true)) << keep.size();
    EXPECT_EQ(nwa.states(), original.states());
    EXPECT_EQ(nwa.start_states(), original.start_states());
  }
}

TEST(RetainNwaStates, CompactsInOrderAndRewritesEdges) {
  // Keep states 1 and 3 of four: old 1 -> 0, old 3 -> 1.
  NWA nwa = make_nwa(4, {3, 1, 3},
                     {{1, 5, 3, W(0, {1})},
                      {1, 5, 2},                 // into a removed state
                      {1, 6, 0},                 // label 6 loses its only target
                      {1, kEps, 2},              // the epsilon list empties
                      {3, 7, 1, kEmpty},         // empty weight, dropped on request
                      {3, kEps, 1, W(1, {2})}},
                     {{1, W(0, {3})}, {3, kEmpty}});
  ASSERT_TRUE(nwa.num_transitions() > 0);  // fills the cache the retain must reset
  const bool keep[] = {false, true, false, true};
  EXPECT_TRUE(retain_nwa_states(nwa, keep, true));
  EXPECT_FALSE(nwa.transitions_cache_is_set_for_testing());
  ASSERT_EQ(nwa.num_states(), 2u);
  EXPECT_EQ(nwa.start_states(), (std::vector<StateId>{1, 0, 1}));
  const NWAState& s0 = nwa.states()[0];
  EXPECT_EQ(s0.final_weight, W(0, {3}));
  ASSERT_EQ(s0.transitions.size(), 1u);
  EXPECT_EQ(s0.transitions.at(5), (std::vector<WeightedTarget>{{1, W(0, {1})}}));
  EXPECT_TRUE(s0.epsilons.empty());
  const NWAState& s1 = nwa.states()[1];
  ASSERT_TRUE(s1.final_weight.has_value());  // an empty final weight is copied as it is
  EXPECT_TRUE(s1.final_weight->is_empty());
  EXPECT_TRUE(s1.transitions.empty());
  EXPECT_EQ(s1.epsilons, (std::vector<WeightedTarget>{{0, W(1, {2})}}));
}

TEST(RetainNwaStates, ShortKeepIsAnInvariantViolation) {
  NWA nwa = make_nwa(3, {0}, {}, {});
  const bool keep[] = {true, false};
  EXPECT_NE(invariant_message([&] { retain_nwa_states(nwa, keep, false); }), "");
}

TEST(TopologicalOrder, KahnOrderAndCycles) {
  // 2 -> 0 -> 1 and 2 -> 1: in-degree 0 first, then first in first out.
  EXPECT_EQ(topological_order(make_nwa(3, {2}, {{2, 1, 0}, {0, kEps, 1}, {2, 4, 1}}, {})),
            (std::vector<StateId>{2, 0, 1}));
  EXPECT_TRUE(topological_order(NWA()).empty());
  // 0 -> 1 -> 2 -> 1: state 1 and 2 are on a cycle, 3 only behind it.
  const NWA cyclic = make_nwa(4, {0}, {{0, 1, 1}, {1, 1, 2}, {2, kEps, 1}, {2, 1, 3}}, {{3}});
  EXPECT_EQ(topological_order(cyclic), (std::vector<StateId>{0}));
  EXPECT_FALSE(max_structural_label_depth_to_final(cyclic).has_value());
  EXPECT_NE(invariant_message([] { topological_order(make_nwa(1, {0}, {{0, 1, 5}}, {})); }), "");
}

TEST(PruneUnreachable, EdgesWithEmptyWeightsStillReach) {
  // 0 -a/empty-> 1; 2 is unreachable.
  NWA nwa = make_nwa(3, {0}, {{0, 1, 1, kEmpty}, {2, 1, 1}}, {{1}});
  EXPECT_TRUE(prune_unreachable_states(nwa));
  ASSERT_EQ(nwa.num_states(), 2u);
  EXPECT_EQ(nwa.states()[0].transitions.at(1), (std::vector<WeightedTarget>{{1, kEmpty}}));
  EXPECT_FALSE(prune_unreachable_states(nwa));
  NWA empty;
  EXPECT_FALSE(prune_unreachable_states(empty));
}

TEST(PruneNonCoreachable, EmptyWeightsNeitherLeadNorSeed) {
  // 0 -a-> 1 (final), 0 -b/empty-> 2 (final): 2 is final and stays, the
  // empty edge into it goes because other states are removed. 3 -a/empty-> 1:
  // 3 reaches a final state only through an empty edge and goes. 4 has an
  // empty final weight and goes.
  NWA nwa = make_nwa(5, {0},
                     {{0, 1, 1}, {0, 2, 2, kEmpty}, {3, 1, 1, kEmpty}, {0, kEps, 4}},
                     {{1}, {2}, {4, kEmpty}});
  EXPECT_TRUE(prune_non_coreachable_states(nwa));
  ASSERT_EQ(nwa.num_states(), 3u);
  const NWAState& s0 = nwa.states()[0];
  EXPECT_EQ(s0.transitions.size(), 1u);
  EXPECT_EQ(s0.transitions.at(1), (std::vector<WeightedTarget>{{1, Weight::all()}}));
  EXPECT_TRUE(s0.epsilons.empty());

  // Everything co-reachable: nothing changes, empty edges included.
  const NWA whole = make_nwa(2, {0}, {{0, 1, 1}, {0, 2, 1, kEmpty}}, {{1}});
  NWA copy = whole;
  EXPECT_FALSE(prune_non_coreachable_states(copy));
  EXPECT_EQ(copy.states(), whole.states());
  NWA empty;
  EXPECT_FALSE(prune_non_coreachable_states(empty));
}

TEST(MaxStructuralLabelDepth, Cases) {
  struct Case {
    const char* name;
    NWA nwa;
    std::optional<size_t> depth;
  };
  const Case cases[] = {
      {"final start", make_nwa(1, {0}, {}, {{0}}), 0},
      {"epsilon to final", make_nwa(2, {0}, {{0, kEps, 1}}, {{1}}), 0},
      {"a b epsilon", make_nwa(4, {0}, {{0, 1, 1}, {1, 2, 2}, {2, kEps, 3}}, {{3}}), 2},
      {"longest of two", make_nwa(3, {0}, {{0, 1, 1}, {1, 1, 2}, {0, 3, 2}}, {{2}, {1}}), 2},
      {"empty weight does not count",
       make_nwa(3, {0}, {{0, 1, 1}, {1, 2, 2, kEmpty}}, {{2}, {1}}), 1},
      {"empty final weight", make_nwa(2, {0}, {{0, 1, 1}}, {{1, kEmpty}}), std::nullopt},
      {"no final reachable", make_nwa(2, {0}, {{0, 1, 1}}, {}), std::nullopt},
      {"no start", make_nwa(1, {}, {}, {{0}}), std::nullopt},
      {"no states", NWA(), std::nullopt},
      {"best start", make_nwa(3, {2, 0}, {{0, 1, 1}, {1, 1, 2}}, {{2}}), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(max_structural_label_depth_to_final(c.nwa), c.depth) << c.name;
}

TEST(Prunes, KeepTheLanguageOfRandomNwas) {
  for (uint32_t seed = 0; seed < 150; ++seed) {
    std::mt19937 rng(seed);
    const NWA original = random_nwa(rng, 3 + seed % 6, 3, 0.15);
    NWA pruned = original;
    prune_unreachable_states(pruned);
    EXPECT_EQ(language_difference(original, pruned), std::nullopt) << "seed " << seed;
    EXPECT_FALSE(prune_unreachable_states(pruned)) << "seed " << seed;
    prune_non_coreachable_states(pruned);
    EXPECT_EQ(language_difference(original, pruned), std::nullopt) << "seed " << seed;
    EXPECT_FALSE(prune_non_coreachable_states(pruned)) << "seed " << seed;
  }
}

}  // namespace
}  // namespace zorvane::terminal_dwa::l2p::postprocess
