#include <gtest/gtest.h>

#include "test_weights.hpp"
#include "zorvane/weighted_automata/dwa.hpp"

namespace zorvane::weighted_automata {
namespace {

using testing::packed_row;
using testing::W;

std::vector<uint32_t> classes(const PooledDwaParts& p) {
  std::vector<uint32_t> out;
  for (const auto& r : p.state_refs) out.push_back(r.row_class);
  return out;
}

DWA with_states(int n) {
  DWA d;
  for (int i = 1; i < n; ++i) d.add_state();
  return d;
}

TEST(DwaPooledParts, AllEmptyOwnedRowsFormOneClass) {
  const PooledDwaParts p = with_states(3).packed_pooled_parts();
  EXPECT_EQ(classes(p), (std::vector<uint32_t>{0, 0, 0}));
  ASSERT_EQ(p.unique_rows.size(), 1u);
  EXPECT_TRUE(p.unique_rows[0].empty());
  EXPECT_TRUE(p.weights.empty());
  EXPECT_EQ(p.transition_count, 0u);
}

TEST(DwaPooledParts, RowClassesByContentOrIdentity) {
  const Weight a = W(0, {1});
  DwaRowMap content;
  content.emplace(1, WeightedTarget{0, a});

  // Not shared: equal owned rows share a class; a shared object with the same
  // content is a class of its own, shared by every state holding it.
  DWA d = with_states(5);
  d.add_transition(0, 1, 0, a);
  d.add_transition(1, 1, 0, a);
  auto shared = std::make_shared<DwaRowMap>(content);
  d.states_mut()[2].transitions = DwaTransitionMap::shared(shared);
  d.states_mut()[3].transitions = DwaTransitionMap::shared(shared);
  d.add_transition(4, 1, 0, W(0, {2}));
  const PooledDwaParts p = d.packed_pooled_parts();
  EXPECT_EQ(classes(p), (std::vector<uint32_t>{0, 0, 1, 1, 2}));
  EXPECT_EQ(p.unique_rows[0], p.unique_rows[1]);
  EXPECT_EQ(p.transition_count, 5u);  // the shared row counts twice

  // With the flag set, each owned row is its own class.
  DWA s(d.states(), 0, /*shared_transition_rows=*/true);
  EXPECT_EQ(classes(s.packed_pooled_parts()), (std::vector<uint32_t>{0, 1, 2, 2, 3}));
}

TEST(DwaPooledParts, PackedRowsAreClassedByObjectAndReadInPlace) {
  auto row = packed_row({1, 2}, {0, 1}, {0, 0}, {W(0, {1})});
  auto twin = packed_row({1, 2}, {0, 1}, {0, 0}, {W(0, {1})});
  DWA d({DWAState{DwaTransitionMap::packed(row), std::nullopt},
         DWAState{DwaTransitionMap::packed(row), std::nullopt},
         DWAState{DwaTransitionMap::packed(row), std::nullopt},
         DWAState{DwaTransitionMap::packed(twin), std::nullopt}},
        0);
  const PooledDwaParts p = d.packed_pooled_parts();
  EXPECT_EQ(classes(p), (std::vector<uint32_t>{0, 0, 0, 1}));
  EXPECT_EQ(p.transition_count, 8u);  // a row held by three states counts thrice
  ASSERT_EQ(p.unique_rows.size(), 2u);
  EXPECT_EQ(p.unique_rows[0], (std::vector<PooledRowEntry>{{1, 0, 0}, {2, 1, 0}}));
  EXPECT_FALSE(row->is_materialized_for_testing());
  EXPECT_FALSE(twin->is_materialized_for_testing());
}

TEST(DwaPooledParts, WeightAndTokenSetNumbering) {
  const Weight a = W(0, {1, 3});
  const Weight b = Weight::from_tsid_runs_shared(std::vector<weight::Run>{
      {0, 1, weight::shared_rangeset(weight::RangeSet::from_values({7}))},
      {3, 3, a.runs()[0].tokens}});
  const Weight final_only = W(2, {7});
  DWA d = with_states(3);
  d.add_transition(0, 5, 1, b);
  d.add_transition(0, 2, 1, a);
  d.add_transition(1, 1, 2, Weight::all());
  d.add_transition(1, 2, 2, Weight::empty());
  d.set_final_weight(2, a);           // used on a transition already
  d.set_final_weight(1, final_only);  // final only: numbered last
  const PooledDwaParts p = d.packed_pooled_parts();

  // Rows in label order: a (label 2) before b (label 5).
  ASSERT_EQ(p.unique_rows.size(), 3u);
  EXPECT_EQ(p.unique_rows[0], (std::vector<PooledRowEntry>{{2, 1, 0}, {5, 1, 1}}));
  EXPECT_EQ(p.unique_rows[1], (std::vector<PooledRowEntry>{{1, 2, 2}, {2, 2, 3}}));
  EXPECT_EQ(p.state_refs[1], (PooledStateRef{1, 4}));
  EXPECT_EQ(p.state_refs[2], (PooledStateRef{2, 0}));
  EXPECT_EQ(p.state_refs[0], (PooledStateRef{0, std::nullopt}));

  ASSERT_EQ(p.weights.size(), 5u);
  using E = std::tuple<uint32_t, uint32_t, uint32_t>;
  EXPECT_EQ(p.weights[0], (WeightPoolEntry{false, {E{0, 0, 0}}}));
  EXPECT_EQ(p.weights[1], (WeightPoolEntry{false, {E{0, 1, 1}, E{3, 3, 0}}}));
  EXPECT_EQ(p.weights[2], (WeightPoolEntry{true, {}}));   // full: no token set
  EXPECT_EQ(p.weights[3], (WeightPoolEntry{false, {}}));  // empty
  // {7} is the same interned set in b and final_only.
  EXPECT_EQ(p.weights[4], (WeightPoolEntry{false, {E{2, 2, 1}}}));
  ASSERT_EQ(p.token_sets.size(), 2u);
  EXPECT_TRUE(p.token_sets[0].same(a.runs()[0].tokens));
  EXPECT_EQ(p.token_sets[1]->values(), (std::vector<uint32_t>{7}));
}

TEST(DwaPooledParts, LargeAutomatonClassesDoNotDependOnThePool) {
  // Above the parallel thresholds for row keys and weight materialisation.
  DWA d = with_states(6000);
  std::vector<Weight> ws;
  for (uint32_t i = 0; i < 300; ++i) ws.push_back(W(i, {i}));
  for (StateId s = 0; s < d.num_states(); ++s) d.add_transition(s, 1, 0, ws[s % ws.size()]);
  const PooledDwaParts p = d.packed_pooled_parts();
  ASSERT_EQ(p.unique_rows.size(), ws.size());
  ASSERT_EQ(p.weights.size(), ws.size());
  for (StateId s = 0; s < d.num_states(); ++s) {
    ASSERT_EQ(p.state_refs[s].row_class, s % ws.size());
  }
  for (uint32_t i = 0; i < ws.size(); ++i) {
    ASSERT_EQ(p.weights[i], (WeightPoolEntry{false, {{i, i, i}}}));
  }
}

}  // namespace
}  // namespace zorvane::weighted_automata
