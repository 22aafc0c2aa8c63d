#include "zorvane/artifact/mapped_artifact.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "weighted_automata/test_weights.hpp"

namespace zorvane::artifact {
namespace {

using weighted_automata::DwaRowMap;
using weighted_automata::DwaTransitionMap;
using weighted_automata::WeightedTarget;
using weighted_automata::testing::packed_row;
using weighted_automata::testing::W;
using Kind = DwaTransitionMap::Kind;

// Distinct weights, one per index, so a listing can be read back as indices.
Weight w(uint32_t i) { return W(0, {i}); }

template <class List>
std::vector<Weight> values(const List& refs) {
  std::vector<Weight> out;
  for (const auto* r : refs) out.push_back(*r);
  return out;
}

TEST(WeightRefs, DwaListingOrder) {
  struct Case {
    const char* name;
    DWA dwa;
    std::vector<Weight> expected;
  };
  DWA empty;
  DWA final_only;
  final_only.set_final_weight(0, w(1));
  // Final weight first, then labels in signed order (-4 before 2 before 7);
  // state 1 has no final weight; state 2 lists the same interned weight twice.
  DWA mixed;
  mixed.add_state();
  mixed.add_state();
  mixed.set_final_weight(0, w(1));
  mixed.add_transition(0, 7, 1, w(7));
  mixed.add_transition(0, 2, 1, w(2));
  mixed.add_transition(0, -4, 2, w(4));
  mixed.add_transition(1, 3, 2, w(3));
  mixed.add_transition(2, 1, 0, w(9));
  mixed.add_transition(2, 5, 0, w(9));
  mixed.set_final_weight(2, Weight::empty());
  Case cases[] = {
      {"empty", empty, {}},
      {"final only", final_only, {w(1)}},
      {"mixed", mixed, {w(1), w(4), w(2), w(7), w(3), Weight::empty(), w(9), w(9)}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(values(weight_refs(c.dwa)), c.expected);
    EXPECT_EQ(values(weight_refs_mut(c.dwa)), c.expected);
  }
}

TEST(WeightRefs, NwaListingOrder) {
  NWA nwa;
  nwa.add_state();
  nwa.add_state();
  nwa.add_transition(0, 5, 1, w(5));
  nwa.add_epsilon(0, 1, w(8));
  nwa.add_transition(0, -1, 1, w(2));
  nwa.add_transition(0, -1, 0, w(3));  // second edge on one label: insertion order
  nwa.set_final_weight(0, w(1));
  nwa.add_transition(1, 0, 0, w(6));
  nwa.set_final_weight(1, w(7));
  const std::vector<Weight> expected = {w(1), w(2), w(3), w(5), w(8), w(7), w(6)};
  EXPECT_EQ(values(weight_refs(nwa)), expected);

  (void)nwa.num_transitions();
  (void)nwa.is_acyclic();
  auto refs = weight_refs_mut(nwa);
  EXPECT_FALSE(nwa.transitions_cache_is_set_for_testing());
  EXPECT_FALSE(nwa.acyclic_cache_is_set_for_testing());
  EXPECT_EQ(values(refs), expected);
}

// The writable listing detaches every shared or packed row before handing
// out references: a rewrite must reach this automaton only, and the cached
// graph facts must be recomputed afterwards.
TEST(WeightRefs, WritableDwaListingOwnsRowsAndDropsCaches) {
  DWA dwa;
  dwa.add_state();
  dwa.add_state();
  auto shared = std::make_shared<DwaRowMap>();
  (*shared)[4] = WeightedTarget{2, w(4)};
  dwa.states_mut()[0].transitions = DwaTransitionMap::shared(shared);
  dwa.states_mut()[1].transitions =
      DwaTransitionMap::packed(packed_row({1, 3}, {2, 2}, {0, 1}, {w(1), w(3)}));
  dwa.set_final_weight(2, w(9));
  const DWA before = dwa;  // shares the shared map and the packed row
  EXPECT_EQ(dwa.num_transitions(), 3u);
  EXPECT_TRUE(dwa.is_acyclic());

  const auto read = weight_refs(dwa);
  auto write = weight_refs_mut(dwa);
  ASSERT_EQ(read.size(), write.size());
  for (const auto& state : dwa.states()) EXPECT_EQ(state.transitions.kind(), Kind::Owned);
  EXPECT_FALSE(dwa.transition_count_cache_is_set_for_testing());
  EXPECT_FALSE(dwa.acyclic_cache_is_set_for_testing());

  // The two listings of the unchanged artifact name the same slots.
  const auto reread = weight_refs(dwa);
  for (size_t i = 0; i < write.size(); ++i) EXPECT_EQ(reread[i], write[i]) << i;

  for (Weight* slot : write) *slot = Weight::empty();
  for (const Weight* slot : weight_refs(dwa)) EXPECT_TRUE(slot->is_empty());
  // The copy taken before still sees the original weights.
  EXPECT_EQ(values(weight_refs(before)), (std::vector<Weight>{w(4), w(1), w(3), w(9)}));
  EXPECT_EQ((*shared)[4].weight, w(4));
}

TEST(WeightRefs, ListsPairsAndTables) {
  ParserTopAccept top;
  top.direct_regular_l1_complete_by_terminal = {{3, w(31)}, {1, w(30)}};
  top.parser_top_accept_parts = {{2, {w(22), w(21)}}, {-5, {w(20)}}};
  top.parser_top_accept = {{9, w(11)}, {-1, w(10)}};
  const std::vector<Weight> top_order = {w(10), w(11), w(20), w(22), w(21), w(30), w(31)};
  EXPECT_EQ(values(top.weight_refs()), top_order);
  EXPECT_EQ(values(top.weight_refs_mut()), top_order);

  DWA d1;
  d1.set_final_weight(0, w(1));
  NWA n2;
  n2.add_state();
  n2.add_transition(0, 1, 0, w(2));
  WeightTableU32 table = {{7, w(41)}, {0, w(40)}};

  // All automata in list order before any table entry.
  std::pair<std::vector<TerminalAutomaton>, WeightTableU32> automata_and_table{
      {TerminalAutomaton(d1), TerminalAutomaton(n2)}, table};
  EXPECT_EQ(values(weight_refs(automata_and_table)),
            (std::vector<Weight>{w(1), w(2), w(40), w(41)}));

  // ((A, B), C) lists A, then B, then C.
  std::pair<std::pair<DWA, ParserTopAccept>, WeightTableU32> nested{{d1, top}, table};
  std::vector<Weight> expected = {w(1)};
  expected.insert(expected.end(), top_order.begin(), top_order.end());
  expected.push_back(w(40));
  expected.push_back(w(41));
  EXPECT_EQ(values(weight_refs(nested)), expected);
  EXPECT_EQ(values(weight_refs_mut(nested)), expected);

  MappedArtifact<std::vector<DWA>> mapped{{d1, d1}, {}};
  EXPECT_EQ(values(mapped.weight_refs()), (std::vector<Weight>{w(1), w(1)}));
  WeightTableI32 signed_table = {{1, w(51)}, {-1, w(50)}};
  EXPECT_EQ(values(weight_refs(signed_table)), (std::vector<Weight>{w(50), w(51)}));
}

}  // namespace
}  // namespace zorvane::artifact
