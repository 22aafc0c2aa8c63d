#include "zorvane/weighted_automata/nwa.hpp"

#include <gtest/gtest.h>

#include "test_weights.hpp"
#include "zorvane/weighted_automata/error.hpp"
#include "zorvane/weighted_automata/terminal_automaton.hpp"

namespace zorvane::weighted_automata {
namespace {

using testing::W;
using Ids = std::vector<StateId>;

TEST(Nwa, EmptyAutomaton) {
  NWA n;
  EXPECT_TRUE(n.is_acyclic());
  EXPECT_EQ(n.num_transitions(), 0u);
  EXPECT_TRUE(n.body().empty());
}

TEST(Nwa, EdgesCountsAndOutOfRangeSources) {
  NWA n;
  n.add_state();
  n.add_state();
  n.add_transition(0, 3, 1, W(0, {1}));
  n.add_transition(0, 3, 1, W(0, {2}));  // same (from, label, to): kept twice
  n.add_transition(0, -1, 1, W(0, {1}));
  n.add_epsilon(1, 0, W(0, {1}));
  n.add_transition(2, 3, 0, W(0, {1}));  // source == state count: ignored
  n.add_epsilon(2, 0, W(0, {1}));
  EXPECT_EQ(n.num_transitions(), 4u);
  const auto& row = n.states()[0].transitions;
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row.begin()->first, -1);  // signed label order
  ASSERT_EQ(row.at(3).size(), 2u);
  EXPECT_EQ(row.at(3)[0].weight, W(0, {1}));  // insertion order
  EXPECT_EQ(row.at(3)[1].weight, W(0, {2}));
  EXPECT_FALSE(n.is_acyclic());  // 0 -> 1 -eps-> 0
}

TEST(Nwa, AcyclicityAndItsCache) {
  NWA n;
  for (int i = 0; i < 3; ++i) n.add_state();
  n.add_transition(0, 1, 1, W(0, {1}));
  n.add_epsilon(1, 2, W(0, {1}));
  n.add_transition(2, 1, 99, W(0, {1}));  // counted, ignored by the test
  EXPECT_EQ(n.num_transitions(), 3u);
  EXPECT_TRUE(n.is_acyclic());

  // Adding a state, a final weight or start states keeps the caches.
  n.add_state();
  n.set_final_weight(2, W(0, {1}));
  n.set_final_weight(40, W(0, {1}));  // ignored
  n.set_start_states({0, 0});
  EXPECT_TRUE(n.acyclic_cache_is_set_for_testing());
  EXPECT_TRUE(n.transitions_cache_is_set_for_testing());

  // An edge closing a cycle empties both caches.
  n.add_epsilon(2, 0, W(0, {1}));
  EXPECT_FALSE(n.acyclic_cache_is_set_for_testing());
  EXPECT_FALSE(n.transitions_cache_is_set_for_testing());
  EXPECT_FALSE(n.is_acyclic());
  EXPECT_EQ(n.num_transitions(), 4u);

  // A cycle among unreachable states and a self-loop both count.
  NWA u;
  for (int i = 0; i < 3; ++i) u.add_state();
  u.set_start_states({0});
  u.add_transition(1, 1, 2, W(0, {1}));
  u.add_transition(2, 1, 1, W(0, {1}));
  EXPECT_FALSE(u.is_acyclic());
  NWA loop;
  loop.add_state();
  loop.add_epsilon(0, 0, W(0, {1}));
  EXPECT_FALSE(loop.is_acyclic());
}

NWA chain(int states) {
  NWA n;
  for (int i = 0; i < states; ++i) n.add_state();
  for (int i = 0; i + 1 < states; ++i) n.add_transition(i, i, i + 1, W(0, {uint32_t(i)}));
  return n;
}

TEST(Nwa, AppendWithBodyAndUnion) {
  NWA a = chain(5);
  a.set_start_states({0});
  NWA b = chain(3);
  b.add_epsilon(2, 0, W(1, {1}));
  b.set_final_weight(2, W(0, {9}));
  b.set_start_states({1, 0, 1});

  EXPECT_EQ(a.append_with_body(NWA()), Ids{});
  EXPECT_EQ(a.num_states(), 5u);

  NWA u = a;
  const Ids joined = u.union_in_place(b, u.body());
  EXPECT_EQ(joined, (Ids{0, 6, 5, 6}));
  EXPECT_EQ(u.start_states(), Ids{0});  // not stored
  ASSERT_EQ(u.num_states(), 8u);
  EXPECT_EQ(u.states()[5].transitions.at(0)[0].target, 6u);
  EXPECT_EQ(u.states()[6].transitions.at(1)[0].target, 7u);
  EXPECT_EQ(u.states()[7].epsilons[0].target, 5u);
  EXPECT_TRUE(u.states()[7].final_weight->same(*b.states()[2].final_weight));  // shared
  EXPECT_FALSE(u.is_acyclic());
  EXPECT_EQ(u.num_transitions(), 4u + 3u);

  // The copies equal the originals once shifted back.
  for (StateId s = 0; s < 3; ++s) {
    NWAState shifted = u.states()[5 + s];
    for (auto& [label, edges] : shifted.transitions)
      for (auto& e : edges) e.target -= 5;
    for (auto& e : shifted.epsilons) e.target -= 5;
    EXPECT_TRUE(shifted == b.states()[s]) << s;
  }

  // Appending an automaton to itself doubles it.
  NWA self = chain(2);
  self.set_start_states({0});
  EXPECT_EQ(self.append_with_body(self), Ids{2});
  EXPECT_EQ(self.num_states(), 4u);
  EXPECT_EQ(self.states()[2].transitions.at(0)[0].target, 3u);
}

TEST(Nwa, AppendWrapsAt32Bits) {
  // Targets are shifted with 32-bit wrap-around, as state ids are u32.
  NWA a;
  a.add_state();
  NWA b;
  b.add_state();
  b.add_transition(0, 1, 0xFFFFFFFFu, W(0, {1}));
  a.append_with_body(b);
  EXPECT_EQ(a.states()[1].transitions.at(1)[0].target, 0u);
}

TEST(Nwa, IntoPartsAndStateEquality) {
  NWA n = chain(2);
  n.set_start_states({1});
  NWAState copy = n.states()[0];
  EXPECT_TRUE(copy == n.states()[0]);
  copy.epsilons.push_back({1, W(0, {1})});
  EXPECT_FALSE(copy == n.states()[0]);
  auto [states, starts] = std::move(n).into_parts();
  EXPECT_EQ(states.size(), 2u);
  EXPECT_EQ(starts, Ids{1});
}

TEST(TerminalAutomaton, StartStates) {
  DWA d;
  d.add_state();
  d.set_start_state(1);
  EXPECT_EQ(TerminalAutomaton(d).start_states(), Ids{1});
  NWA n = chain(2);
  EXPECT_EQ(TerminalAutomaton(n).start_states(), Ids{});
  n.set_start_states({1, 0, 1});
  TerminalAutomaton t(n);
  EXPECT_EQ(t.start_states(), (Ids{1, 0, 1}));
  EXPECT_EQ(t.kind(), TerminalAutomaton::Kind::Nwa);
  EXPECT_EQ(t.dwa(), nullptr);
}

TEST(TerminalAutomaton, Stats) {
  EXPECT_EQ(TerminalAutomaton(NWA()).stats(), (AutomatonStats{0, 0, 0, 0}));

  const Weight shared = W(0, {1, 3, 5});              // 1 run, 3 ranges
  const Weight same_set = W(4, {1, 3, 5});            // 1 run, same token set
  NWA n;
  n.add_state();
  n.add_state();
  n.add_transition(0, 1, 1, shared);
  n.add_transition(0, 2, 1, shared);
  n.add_epsilon(0, 1, shared);
  n.set_final_weight(1, shared);
  for (int i = 0; i < 10; ++i) n.add_transition(1, i, 0, shared);
  n.add_transition(1, 20, 1, same_set);
  const AutomatonStats st = TerminalAutomaton(n).stats();
  EXPECT_EQ(st.states, 2u);
  EXPECT_EQ(st.transitions, 14u);
  EXPECT_EQ(st.distinct_targets, 1u + 2u);
  EXPECT_EQ(st.interned_ranges, 1u + 3u + 1u);

  // A DWA reports its own statistics under the same names.
  DWA d;
  d.add_state();
  d.add_transition(0, 1, 1, shared);
  d.add_transition(0, 2, 1, same_set);
  d.set_final_weight(1, shared);
  EXPECT_EQ(TerminalAutomaton(d).stats(), (AutomatonStats{2, 2, 1, 5}));
}

TEST(WeightedAutomataError, Forms) {
  const Error e = compilation_error("no \"path\"");
  EXPECT_EQ(e.display(), "Compilation error: no \"path\"");
  EXPECT_EQ(e.debug(), "Compilation(\"no \\\"path\\\"\")");
}

}  // namespace
}  // namespace zorvane::weighted_automata
