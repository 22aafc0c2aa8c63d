#include "zorvane/weighted_automata/epsilon_elimination.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "test_weights.hpp"
#include "word_weights.hpp"

namespace zorvane::weighted_automata {
namespace {

using testing::W;

// Weights over TSID 0 with the given tokens.
Weight T(std::initializer_list<uint32_t> tokens) { return W(0, tokens); }

std::string error_of(const NWA& nwa) {
  auto r = eliminate_acyclic_epsilons(nwa);
  return r ? "<ok>" : r.error().message();
}

TEST(EpsilonElimination, RefusesOutOfRangeTargetsAndCycles) {
  struct Case {
    const char* name;
    std::function<void(NWA&)> build;
    std::string expected;
  };
  const Case cases[] = {
      {"epsilon target past the end", [](NWA& n) { n.add_epsilon(1, 2, T({1})); },
       "epsilon target out of range"},
      // The same state also has a bad labelled edge: the epsilon is reported.
      {"epsilon reported first",
       [](NWA& n) {
         n.add_transition(1, 0, 7, T({1}));
         n.add_epsilon(1, 2, T({1}));
       },
       "epsilon target out of range"},
      {"labelled target past the end", [](NWA& n) { n.add_transition(0, 3, 2, T({1})); },
       "transition target out of range"},
      {"epsilon self-loop", [](NWA& n) { n.add_epsilon(1, 1, T({1})); },
       "epsilon elimination requires an acyclic NWA"},
      {"epsilon and label form a cycle",
       [](NWA& n) {
         n.add_transition(0, 1, 1, T({1}));
         n.add_epsilon(1, 0, Weight::empty());
       },
       "epsilon elimination requires an acyclic NWA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NWA n;
    n.add_state();
    n.add_state();
    c.build(n);
    EXPECT_EQ(error_of(n), c.expected);
  }
}

TEST(EpsilonElimination, WithoutEpsilonsMergesEdgesPerTarget) {
  NWA n;
  for (int i = 0; i < 3; ++i) n.add_state();
  n.add_transition(0, 4, 2, T({1}));
  n.add_transition(0, 4, 1, T({2}));
  n.add_transition(0, 4, 2, T({3}));
  n.add_transition(0, 5, 1, Weight::empty());  // dropped, label and all
  n.set_final_weight(2, T({1}));
  n.set_final_weight(1, Weight::empty());  // empty final weights are dropped
  n.set_start_states({0, 0});
  auto r = eliminate_acyclic_epsilons(n);
  ASSERT_TRUE(r.has_value());
  const auto& s0 = r->states()[0];
  ASSERT_EQ(s0.transitions.size(), 1u);
  const auto& list = s0.transitions.at(4);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].target, 1u);  // ascending targets
  EXPECT_EQ(list[0].weight, T({2}));
  EXPECT_EQ(list[1].target, 2u);
  EXPECT_EQ(list[1].weight, T({1, 3}));
  EXPECT_FALSE(r->states()[1].final_weight.has_value());
  EXPECT_EQ(r->states()[2].final_weight, T({1}));
  EXPECT_EQ(r->start_states(), (std::vector<StateId>{0, 0}));
}

// s -e(w1)-> t -e(w2)-> u -a(w3)-> v: each state inherits the chain behind it
// restricted by every epsilon weight on the way; finals likewise.
TEST(EpsilonElimination, ChainsRestrictByEveryEpsilonWeight) {
  NWA n;
  for (int i = 0; i < 6; ++i) n.add_state();
  const StateId s = 0, t = 1, u = 2, v = 3, x = 4, y = 5;
  n.add_epsilon(s, t, T({1, 2, 3}));
  n.add_epsilon(t, u, T({2, 3, 4}));
  n.add_transition(u, 7, v, T({3, 4, 5}));
  n.set_final_weight(u, T({2, 9}));
  // x reaches a final state only through an epsilon whose weight misses it.
  n.add_epsilon(x, y, T({1}));
  n.set_final_weight(y, T({2}));
  n.set_start_states({s});
  auto r = eliminate_acyclic_epsilons(n);
  ASSERT_TRUE(r.has_value());
  for (const auto& st : r->states()) EXPECT_TRUE(st.epsilons.empty());
  auto edge = [&](StateId q) {
    const auto& tr = r->states()[q].transitions;
    return tr.count(7) ? tr.at(7) : NwaEdgeList{};
  };
  ASSERT_EQ(edge(s).size(), 1u);
  EXPECT_EQ(edge(s)[0].target, v);
  EXPECT_EQ(edge(s)[0].weight, T({3}));
  ASSERT_EQ(edge(t).size(), 1u);
  EXPECT_EQ(edge(t)[0].weight, T({3, 4}));
  EXPECT_EQ(r->states()[s].final_weight, T({2}));
  EXPECT_EQ(r->states()[t].final_weight, T({2}));
  EXPECT_FALSE(r->states()[x].final_weight.has_value());
  // Unreachable states keep their ids and their own behaviour.
  EXPECT_EQ(r->num_states(), 6u);
  EXPECT_EQ(r->states()[y].final_weight, T({2}));
  EXPECT_FALSE(r->transitions_cache_is_set_for_testing());
}

TEST(EpsilonElimination, TokenDeterminism) {
  NWA none;
  EXPECT_TRUE(is_token_deterministic_epsilon_free(none));
  NWA n;
  for (int i = 0; i < 3; ++i) n.add_state();
  n.add_transition(0, 1, 1, W(0, {1, 2}));
  n.add_transition(0, 1, 2, W(0, {3}));
  n.add_transition(0, 1, 2, W(1, {1}));  // same target, still disjoint
  EXPECT_TRUE(is_token_deterministic_epsilon_free(n));
  NWA overlapping = n;
  overlapping.add_transition(0, 1, 1, W(0, {2, 5}));
  EXPECT_FALSE(is_token_deterministic_epsilon_free(overlapping));
  NWA with_epsilon = n;
  with_epsilon.add_epsilon(1, 2, Weight::empty());
  EXPECT_FALSE(is_token_deterministic_epsilon_free(with_epsilon));
}

}  // namespace
}  // namespace zorvane::weighted_automata

namespace zorvane::weighted_automata {
namespace {

// Random acyclic NWAs with epsilon edges: every word keeps its weight, and
// no epsilon edge is left.
TEST(EpsilonElimination, RandomDifferentialAgainstEnumeration) {
  std::mt19937 rng(150);
  for (int round = 0; round < 400; ++round) {
    testing::RandomAutomatonShape shape;
    shape.states = 2 + round % 7;
    shape.labels = 1 + round % 3;
    shape.epsilon_chance = 0.2 + 0.1 * (round % 4);
    shape.edge_chance = 0.25;
    const NWA input = testing::random_acyclic_nwa(rng, shape);
    auto out = eliminate_acyclic_epsilons(input);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    for (const auto& st : out->states()) ASSERT_TRUE(st.epsilons.empty());
    const auto diff = testing::describe_word_weight_difference(testing::nwa_word_weights(input),
                                                               testing::nwa_word_weights(*out));
    ASSERT_FALSE(diff.has_value()) << "round " << round << ": " << *diff;
  }
}

}  // namespace
}  // namespace zorvane::weighted_automata
