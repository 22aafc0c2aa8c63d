#include "zorvane/weighted_automata/dwa_row.hpp"

#include <gtest/gtest.h>

#include "test_weights.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/weighted_automata/dwa.hpp"
#include "zorvane/weighted_automata/nwa.hpp"

namespace zorvane::weighted_automata {
namespace {

using testing::local_copy;
using testing::packed_row;
using testing::W;
using Kind = DwaTransitionMap::Kind;

DwaRowMap two_entry_map() {
  DwaRowMap m;
  m.emplace(-3, WeightedTarget{1, W(0, {1, 2})});
  m.emplace(4, WeightedTarget{0, W(0, {2})});
  return m;
}

std::vector<std::tuple<Label, StateId, Weight>> collect(const DwaTransitionMap& row) {
  std::vector<std::tuple<Label, StateId, Weight>> out;
  auto it = row.entries();
  while (auto e = it.next()) out.emplace_back(e->label, e->target, *e->weight);
  return out;
}

TEST(DwaRow, AllKindsReadTheSameEntries) {
  auto packed = packed_row({-3, 4}, {1, 0}, {1, 0}, {W(0, {2}), W(0, {1, 2})});
  const DwaTransitionMap rows[] = {
      DwaTransitionMap::owned(two_entry_map()),
      DwaTransitionMap::shared(std::make_shared<DwaRowMap>(two_entry_map())),
      DwaTransitionMap::packed(packed),
  };
  const auto expected = collect(rows[0]);
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(std::get<0>(expected[0]), -3);  // signed order
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.kind()));
    EXPECT_EQ(row.len(), 2u);
    EXPECT_EQ(collect(row), expected);
    EXPECT_TRUE(row == rows[0]);
    EXPECT_TRUE(rows[0] == row);
    ASSERT_NE(row.find(4), nullptr);
    EXPECT_EQ(row.find(4)->weight, W(0, {2}));
    EXPECT_EQ(row.find(5), nullptr);
  }
}

TEST(DwaRow, PackedRowBuildsItsMapOnlyWhenAMapIsRequested) {
  auto row = packed_row({1, 2, 3}, {0, 0, 0}, {0, 0, 0}, {W(0, {1})});
  DwaTransitionMap map = DwaTransitionMap::packed(row);
  EXPECT_EQ(map.len(), 3u);
  EXPECT_EQ(collect(map).size(), 3u);
  EXPECT_FALSE(row->is_materialized_for_testing());

  // The transition count of an all-packed automaton does not build maps.
  DWA d({DWAState{map, std::nullopt}, DWAState{map, std::nullopt}}, 0);
  EXPECT_EQ(d.num_transitions(), 6u);
  EXPECT_FALSE(row->is_materialized_for_testing());

  // Reading through the map view builds it once, for every holder.
  EXPECT_EQ(map.deref().size(), 3u);
  EXPECT_TRUE(row->is_materialized_for_testing());
  EXPECT_EQ(&d.states()[0].transitions.deref(), &map.deref());
}

TEST(DwaRow, PackedRowOutOfRangeIndexFails) {
  auto row = packed_row({1, 2}, {0, 0}, {0, 5}, {W(0, {1})});
  auto it = DwaTransitionMap::packed(row).entries();
  EXPECT_TRUE(it.next().has_value());
  EXPECT_THROW(it.next(), invariant::InternalInvariantViolation);
  EXPECT_THROW(row->materialized(), invariant::InternalInvariantViolation);

  auto bad_seq = std::make_shared<const PackedDwaTransitionRow>(row->pool, 3, 0, 0);
  EXPECT_THROW(bad_seq->len(), invariant::InternalInvariantViolation);
}

TEST(DwaRow, WriteViewCopiesOnWrite) {
  // A shared map with two holders: writing one leaves the other alone.
  auto shared = std::make_shared<DwaRowMap>(two_entry_map());
  DwaTransitionMap a = DwaTransitionMap::shared(shared);
  DwaTransitionMap b = a;  // another handle to the same map
  shared.reset();
  a.deref_mut().erase(4);
  EXPECT_EQ(a.kind(), Kind::Owned);
  EXPECT_EQ(a.len(), 1u);
  EXPECT_EQ(b.kind(), Kind::Shared);
  EXPECT_EQ(b.len(), 2u);

  // The last holder takes the map over without copying the entries.
  const WeightedTarget* entry = b.find(-3);
  DwaRowMap& owned = b.deref_mut();
  EXPECT_EQ(b.kind(), Kind::Owned);
  EXPECT_EQ(&owned.find(-3)->second, entry);

  // A packed row becomes an owned copy; the row object is untouched.
  auto row = packed_row({1}, {0}, {0}, {W(0, {1})});
  DwaTransitionMap p = DwaTransitionMap::packed(row);
  p.deref_mut()[1].target = 9;
  EXPECT_EQ(p.kind(), Kind::Owned);
  EXPECT_EQ(row->materialized().at(1).target, 0u);
}

TEST(DwaRow, CloneSharesSharedAndPackedObjects) {
  auto row = packed_row({1}, {0}, {0}, {W(0, {1})});
  const DwaTransitionMap p = DwaTransitionMap::packed(row);
  const DwaTransitionMap s = DwaTransitionMap::shared(std::make_shared<DwaRowMap>(two_entry_map()));
  const DwaTransitionMap o = DwaTransitionMap::owned(two_entry_map());
  EXPECT_EQ(DwaTransitionMap(p).shared_identity(), p.shared_identity());
  EXPECT_EQ(DwaTransitionMap(s).shared_identity(), s.shared_identity());
  EXPECT_EQ(DwaTransitionMap(o).shared_identity(), 0u);
  EXPECT_NE(&DwaTransitionMap(o).deref(), &o.deref());
}

TEST(DwaRow, RowAndStateEquality) {
  auto row = packed_row({1}, {0}, {0}, {W(0, {1})});
  // One packed row object: equal without building its map.
  const DWAState a{DwaTransitionMap::packed(row), W(0, {1})};
  const DWAState b{DwaTransitionMap::packed(row), W(0, {1})};
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(row->is_materialized_for_testing());
  EXPECT_FALSE(a == (DWAState{DwaTransitionMap::packed(row), W(0, {2})}));
  EXPECT_FALSE(a == (DWAState{DwaTransitionMap::packed(row), std::nullopt}));

  struct Case {
    const char* name;
    DwaRowMap other;
    bool equal;
  };
  DwaRowMap same;
  same.emplace(1, WeightedTarget{0, local_copy(W(0, {1}))});  // equal, distinct identity
  DwaRowMap other_target;
  other_target.emplace(1, WeightedTarget{1, W(0, {1})});
  DwaRowMap other_label;
  other_label.emplace(2, WeightedTarget{0, W(0, {1})});
  DwaRowMap other_weight;
  other_weight.emplace(1, WeightedTarget{0, W(0, {2})});
  DwaRowMap longer = same;
  longer.emplace(3, WeightedTarget{0, W(0, {1})});
  const Case cases[] = {
      {"equal weights by value", same, true},     {"other target", other_target, false},
      {"other label", other_label, false},        {"other weight", other_weight, false},
      {"longer", longer, false},                  {"empty", DwaRowMap{}, false},
  };
  const DwaTransitionMap packed = DwaTransitionMap::packed(row);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DwaTransitionMap::owned(c.other) == packed, c.equal);
    EXPECT_EQ(DwaTransitionMap::shared(std::make_shared<DwaRowMap>(c.other)) == packed, c.equal);
  }
}

TEST(DwaRow, DebugForms) {
  EXPECT_EQ(DwaTransitionMap().debug(), "Owned({})");
  EXPECT_EQ((DWAState{}).debug(), "DWAState { transitions: Owned({}), final_weight: None }");
  EXPECT_EQ(NWAState().debug(), "NWAState { final_weight: None, transitions: {}, epsilons: [] }");
  const Weight w = W(0, {1});
  auto row = packed_row({-2}, {3}, {0}, {w});
  EXPECT_EQ(DwaTransitionMap::packed(row).debug(), "Packed({-2: (3, " + w.debug() + ")})");
  NWAState n;
  n.transitions[1].push_back({2, w});
  n.epsilons.push_back({0, w});
  EXPECT_EQ(n.debug(), "NWAState { final_weight: None, transitions: {1: [(2, " + w.debug() +
                           ")]}, epsilons: [(0, " + w.debug() + ")] }");
}

}  // namespace
}  // namespace zorvane::weighted_automata
