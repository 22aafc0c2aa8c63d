#include "zorvane/weighted_automata/dwa.hpp"

#include <absl/container/flat_hash_set.h>
#include <gtest/gtest.h>

#include <string>

#include "test_weights.hpp"

namespace zorvane::weighted_automata {
namespace {

using testing::local_copy;
using testing::packed_row;
using testing::W;
using Kind = DwaTransitionMap::Kind;

TEST(Dwa, NewAutomaton) {
  DWA d;
  EXPECT_EQ(d.num_states(), 1u);
  EXPECT_EQ(d.start_state(), 0u);
  EXPECT_EQ(d.num_transitions(), 0u);
  EXPECT_TRUE(d.is_acyclic());
  EXPECT_FALSE(d.shared_transition_rows());
  EXPECT_FALSE(d.states()[0].final_weight.has_value());
}

TEST(Dwa, AddTransitionAndCaches) {
  DWA d;
  const StateId s1 = d.add_state();
  d.add_transition(0, 5, s1, W(0, {1}));
  EXPECT_EQ(d.num_transitions(), 1u);
  EXPECT_TRUE(d.is_acyclic());

  // A source equal to the state count is ignored, but the caches are emptied.
  d.add_transition(2, 1, 0, W(0, {1}));
  EXPECT_FALSE(d.transition_count_cache_is_set_for_testing());
  EXPECT_FALSE(d.acyclic_cache_is_set_for_testing());
  EXPECT_EQ(d.num_transitions(), 1u);

  // Replacing a label keeps the row length and takes the new target/weight.
  d.add_transition(0, 5, 0, W(0, {2}));
  EXPECT_EQ(d.num_transitions(), 1u);
  const WeightedTarget* e = d.states()[0].transitions.find(5);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->target, 0u);
  EXPECT_EQ(e->weight, W(0, {2}));
  EXPECT_FALSE(d.is_acyclic());  // now a self-loop

  // set_final_weight and add_state keep the caches.
  d.set_final_weight(1, W(0, {3}));
  d.set_final_weight(9, W(0, {3}));  // ignored
  d.add_state();
  EXPECT_TRUE(d.transition_count_cache_is_set_for_testing());
  EXPECT_TRUE(d.acyclic_cache_is_set_for_testing());

  // A copy carries computed caches along.
  DWA copy = d;
  EXPECT_TRUE(copy.transition_count_cache_is_set_for_testing());
  EXPECT_FALSE(copy.is_acyclic());
}

TEST(Dwa, AcyclicityIgnoresMissingTargets) {
  DWA d;
  d.add_state();
  d.add_transition(0, 1, 1, W(0, {1}));
  d.add_transition(1, 1, 7, W(0, {1}));  // target past the state list
  EXPECT_TRUE(d.is_acyclic());
  d.add_transition(1, 2, 0, W(0, {1}));
  EXPECT_FALSE(d.is_acyclic());
  EXPECT_TRUE(DWA({}, 0).is_acyclic());
}

// 0 -1-> 1 -2-> 2 (final {2,3}),  0 -3-> 3 (no final), 1 -4-> 9 (missing);
// state 1 is final with {1..4}; the start state is final with {7}.
DWA example_dwa() {
  DWA d;
  for (int i = 0; i < 3; ++i) d.add_state();
  d.add_transition(0, 1, 1, W(0, {1, 2, 3, 4}));
  d.add_transition(1, 2, 2, W(0, {2, 3, 4}));
  d.add_transition(0, 3, 3, W(0, {1}));
  d.add_transition(1, 4, 9, W(0, {1}));
  d.set_final_weight(0, W(0, {7}));
  d.set_final_weight(1, W(0, {1, 2, 3, 4}));
  d.set_final_weight(2, W(0, {2, 3}));
  return d;
}

TEST(Dwa, EvalWord) {
  struct Case {
    const char* name;
    std::vector<Label> word;
    Weight expected;
  };
  const Case cases[] = {
      {"empty word gives the start's final weight", {}, W(0, {7})},
      {"one step", {1}, W(0, {1, 2, 3, 4})},
      {"path and final weight intersect", {1, 2}, W(0, {2, 3})},
      {"missing label", {2}, Weight::empty()},
      {"missing label mid-word", {1, 1}, Weight::empty()},
      {"ends in a non-final state", {3}, Weight::empty()},
      {"word continues past the end", {1, 2, 2}, Weight::empty()},
      {"target outside the automaton", {1, 4}, Weight::empty()},
      {"target outside the automaton, then more", {1, 4, 1}, Weight::empty()},
  };
  const DWA d = example_dwa();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(d.eval_word(c.word), c.expected);
  }
}

TEST(Dwa, EvalWordDisjointPathWeightsGiveEmpty) {
  DWA d;
  d.add_state();
  d.add_transition(0, 1, 1, W(0, {1}));
  d.set_final_weight(1, W(1, {1}));  // another TSID
  EXPECT_TRUE(d.eval_word(std::vector<Label>{1}).is_empty());
  d.set_final_weight(1, Weight::all());
  EXPECT_EQ(d.eval_word(std::vector<Label>{1}), W(0, {1}));
  // A start state outside the automaton accepts nothing.
  d.set_start_state(5);
  EXPECT_TRUE(d.eval_word({}).is_empty());
}

TEST(Dwa, EvalWordReadsPackedRows) {
  DWA d;
  d.add_state();
  d.states_mut()[0].transitions =
      DwaTransitionMap::packed(packed_row({-3, 4}, {1, 0}, {1, 0}, {W(0, {1, 2}), W(0, {2})}));
  d.set_final_weight(1, W(0, {2, 5}));
  EXPECT_EQ(d.eval_word(std::vector<Label>{-3}), W(0, {2}));
  EXPECT_EQ(d.eval_word(std::vector<Label>{4, -3}), W(0, {2}));
  EXPECT_TRUE(d.eval_word(std::vector<Label>{3}).is_empty());
}

TEST(Dwa, ShareExactTransitionRows) {
  DWA d;
  for (int i = 0; i < 3; ++i) d.add_state();
  d.add_transition(0, 1, 3, W(0, {1}));
  d.add_transition(1, 1, 3, W(0, {1}));
  d.add_transition(2, 1, 3, W(0, {2}));
  d.add_transition(2, 2, 3, W(0, {1}));
  const size_t count = d.num_transitions();
  DWA s = std::move(d).share_exact_transition_rows_owned();
  EXPECT_TRUE(s.shared_transition_rows());
  for (const auto& st : s.states()) EXPECT_EQ(st.transitions.kind(), Kind::Shared);
  // Equal rows hold one map; different ones keep their own.
  EXPECT_EQ(s.states()[0].transitions.shared_identity(), s.states()[1].transitions.shared_identity());
  EXPECT_NE(s.states()[0].transitions.shared_identity(), s.states()[2].transitions.shared_identity());
  EXPECT_TRUE(s.transition_count_cache_is_set_for_testing());  // caches are kept
  EXPECT_EQ(s.num_transitions(), count);

  // Running it again changes nothing; a later write only unshares one row.
  const uintptr_t id0 = s.states()[0].transitions.shared_identity();
  DWA again = std::move(s).share_exact_transition_rows_owned();
  EXPECT_EQ(again.states()[0].transitions.shared_identity(), id0);
  again.add_transition(0, 9, 1, W(0, {1}));
  EXPECT_EQ(again.states()[0].transitions.kind(), Kind::Owned);
  EXPECT_EQ(again.states()[1].transitions.shared_identity(), id0);
  EXPECT_EQ(again.states()[1].transitions.len(), 1u);
}

TEST(Dwa, ShareExactTransitionRowsSkipsSmallAndLeavesPackedRows) {
  DWA one;
  one.add_transition(0, 1, 0, W(0, {1}));
  DWA s1 = std::move(one).share_exact_transition_rows_owned();
  EXPECT_FALSE(s1.shared_transition_rows());
  EXPECT_EQ(s1.states()[0].transitions.kind(), Kind::Owned);

  DWA d;
  d.add_state();
  auto row = packed_row({1}, {1}, {0}, {W(0, {1})});
  d.states_mut()[0].transitions = DwaTransitionMap::packed(row);
  d.add_transition(1, 1, 1, W(0, {1}));
  DWA s = std::move(d).share_exact_transition_rows_owned();
  EXPECT_EQ(s.states()[0].transitions.kind(), Kind::Packed);
  EXPECT_FALSE(row->is_materialized_for_testing());  // only owned rows are hashed
  EXPECT_EQ(s.states()[1].transitions.kind(), Kind::Shared);
}

TEST(Dwa, ShareExactTransitionRowsOnTheParallelPath) {
  // Enough states to hash on the pool; rows cycle through three contents.
  DWA d;
  const Weight ws[3] = {W(0, {1}), W(0, {2}), W(1, {1})};
  for (int i = 0; i < 5000; ++i) d.add_state();
  for (StateId i = 0; i < d.num_states(); ++i) d.add_transition(i, 1, 0, ws[i % 3]);
  DWA s = std::move(d).share_exact_transition_rows_owned();
  absl::flat_hash_set<uintptr_t> maps;
  for (StateId i = 0; i < s.num_states(); ++i) {
    maps.insert(s.states()[i].transitions.shared_identity());
    EXPECT_EQ(s.states()[i].transitions.shared_identity(),
              s.states()[i % 3].transitions.shared_identity());
  }
  EXPECT_EQ(maps.size(), 3u);
}

TEST(Dwa, ToNwa) {
  const DWA d = example_dwa();
  NWA n = d.to_nwa();
  EXPECT_EQ(n.start_states(), std::vector<StateId>{0});
  ASSERT_EQ(n.num_states(), d.num_states());
  EXPECT_EQ(n.num_transitions(), d.num_transitions());
  for (StateId s = 0; s < d.num_states(); ++s) {
    SCOPED_TRACE(s);
    const NWAState& ns = n.states()[s];
    EXPECT_TRUE(optional_weights_equal(ns.final_weight, d.states()[s].final_weight));
    EXPECT_TRUE(ns.epsilons.empty());
    ASSERT_EQ(ns.transitions.size(), d.states()[s].transitions.len());
    for (const auto& [label, edges] : ns.transitions) {
      ASSERT_EQ(edges.size(), 1u);
      EXPECT_EQ(edges[0], *d.states()[s].transitions.find(label));
    }
  }
}

TEST(Dwa, Stats) {
  const Weight a = W(0, {1, 3});  // one run, two ranges
  const Weight b = Weight::from_uniform(0, 1, weight::RangeSet::from_values({1, 3}));
  DWA d;
  d.add_state();
  d.add_state();
  d.add_transition(0, 1, 1, a);
  d.add_transition(0, 2, 1, a);  // same target: one edge
  d.add_transition(0, 3, 2, b);
  d.add_transition(1, 1, 2, local_copy(a));  // equal but distinct weight
  d.set_final_weight(2, a);
  const DwaStats st = d.stats();
  EXPECT_EQ(st.states, 3u);
  EXPECT_EQ(st.transitions, 4u);
  EXPECT_EQ(st.edges, 3u);
  // a: 1 run + set {1,3} 2 ranges; b: 1 run (same set); local copy: 1 run
  // (its set is the same shared value).
  EXPECT_EQ(st.weight_storage, 5u);
}

}  // namespace
}  // namespace zorvane::weighted_automata
