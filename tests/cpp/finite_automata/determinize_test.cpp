// Subset construction and the epsilon-closure workspace.
#include <gtest/gtest.h>

#include "zorvane/finite_automata/determinize.hpp"
#include "label_test_support.hpp"

namespace zorvane::finite_automata::unweighted_u32 {
namespace {

using determinize::ClosureScratch;
using determinize::determinize;
using dfa::DFA;
using nfa::NFA;
using testing::invariant_message;

DFA dfa_of(std::vector<std::pair<bool, std::map<Label, StateId>>> states, StateId start = 0) {
  DFA d;
  for (auto& [acc, tr] : states) d.states.push_back({acc, std::move(tr)});
  d.start_state = start;
  return d;
}

TEST(Determinize, TrivialInputsGiveOneState) {
  NFA n = NFA::new_();
  EXPECT_EQ(determinize(n), DFA::new_());
  n.states[0].is_accepting = true;
  EXPECT_EQ(determinize(n), dfa_of({{true, {}}}));

  // No states, no start states, or only out-of-range start states.
  EXPECT_EQ(determinize(NFA()), DFA::new_());
  NFA no_start = NFA::new_();
  no_start.states[0].is_accepting = true;
  no_start.start_states.clear();
  EXPECT_EQ(determinize(no_start), DFA::new_());
  no_start.start_states = {1, 40};
  EXPECT_EQ(determinize(no_start), DFA::new_());
}

TEST(Determinize, NumbersStatesByLabelOrderAndMergesTargets) {
  NFA n = NFA::new_();
  n.add_state();
  n.add_state();
  n.add_transition(0, 5, 1);
  n.add_transition(0, -2, 2);
  EXPECT_EQ(determinize(n), dfa_of({{false, {{-2, 1}, {5, 2}}}, {false, {}}, {false, {}}}));

  NFA m = NFA::new_();
  m.add_state();
  m.add_state();
  m.add_transition(0, 7, 1);
  m.add_transition(0, 7, 2);
  m.states[2].is_accepting = true;
  EXPECT_EQ(determinize(m), dfa_of({{false, {{7, 1}}}, {true, {}}}));
}

// Fixed numbering: breadth-first discovery, labels ascending, closures
// through epsilon edges, repeated subsets shared. Hash seeds differ between
// runs, so this also pins the numbering across runs.
TEST(Determinize, GoldenNumbering) {
  NFA n;
  n.states.resize(6);
  n.start_states = {0};
  n.add_transition(0, 1, 1);
  n.add_transition(0, 1, 2);
  n.add_transition(0, -1, 3);
  n.add_epsilon(1, 4);
  n.add_transition(2, 0, 5);
  n.add_transition(3, 0, 5);
  n.add_transition(4, 0, 5);
  n.states[4].is_accepting = true;
  n.states[5].is_accepting = true;
  EXPECT_EQ(determinize(n).debug(),
            "DFA { states: [DFAState { is_accepting: false, transitions: {-1: 1, 1: 2} }, "
            "DFAState { is_accepting: false, transitions: {0: 3} }, "
            "DFAState { is_accepting: true, transitions: {0: 3} }, "
            "DFAState { is_accepting: true, transitions: {} }], start_state: 0 }");
}

TEST(Determinize, CyclicInputIsRefused) {
  NFA n = NFA::new_();
  n.add_state();
  n.add_transition(0, 1, 1);
  n.add_epsilon(1, 0);
  EXPECT_EQ(invariant_message([&] { (void)determinize(n); }), "determinize: input NFA is cyclic");
  NFA self = NFA::new_();
  self.add_epsilon(0, 0);
  EXPECT_EQ(invariant_message([&] { (void)determinize(self); }), "determinize: input NFA is cyclic");
}

TEST(Determinize, OutOfRangeTargetsAreDroppedNotRead) {
  // A lone target past the state count must not be looked at (its epsilon
  // list does not exist); it yields no transition.
  NFA n = NFA::new_();
  n.add_transition(0, 3, 1);
  n.add_transition(0, 4, 1000000);
  n.states[0].is_accepting = true;
  EXPECT_EQ(determinize(n), dfa_of({{true, {}}}));

  NFA m = NFA::new_();
  m.add_state();
  m.add_transition(0, 3, 1);
  m.add_transition(0, 3, 9);  // mixed bucket: the out-of-range id is skipped
  m.add_epsilon(1, 12);
  EXPECT_EQ(determinize(m), dfa_of({{false, {{3, 1}}}, {false, {}}}));
}

TEST(ClosureScratch, SortedDeduplicatedAndReusable) {
  NFA n;
  n.states.resize(5);
  n.add_epsilon(3, 1);
  n.add_epsilon(1, 4);
  n.add_epsilon(4, 3);  // closures may follow epsilon cycles
  n.add_epsilon(4, 99);
  ClosureScratch scratch(n.states.size());
  const std::vector<StateId> seeds{3, 3, 7, 0};
  EXPECT_EQ(scratch.epsilon_closure(n.states, seeds), (std::vector<StateId>{0, 1, 3, 4}));
  const std::vector<StateId> two{2};
  EXPECT_EQ(scratch.epsilon_closure(n.states, two), (std::vector<StateId>{2}));
  EXPECT_TRUE(scratch.epsilon_closure(n.states, std::vector<StateId>{}).empty());
  // A scratch sized for fewer states grows instead of reading past its end.
  ClosureScratch small(1);
  EXPECT_EQ(small.epsilon_closure(n.states, seeds), (std::vector<StateId>{0, 1, 3, 4}));
}

TEST(DeterminizeProperty, PreservesTheLanguageOfRandomAcyclicNfas) {
  std::mt19937 rng(20240611);
  for (int iter = 0; iter < 600; ++iter) {
    const NFA n = testing::random_acyclic_nfa(rng, 8);
    ASSERT_TRUE(n.compute_is_acyclic());
    const DFA d = determinize(n);
    SCOPED_TRACE(::testing::Message() << "iteration " << iter << "\nresult " << d.debug());
    EXPECT_TRUE(d.compute_is_acyclic());
    // Words one longer than any path also check that nothing extra is accepted.
    const size_t bound = n.states.size() + 1;
    auto got = testing::dfa_outcomes(d, d.start_state, bound);
    auto want = testing::nfa_outcomes(n, bound);
    EXPECT_EQ(testing::language_of(got), testing::language_of(want));
    // Beyond the language, a DFA edge exists exactly where the NFA has a
    // live path. The empty word is the exception: without start states the
    // NFA has no path but the DFA still has its one start state.
    got[0] = want[0] = 0;
    EXPECT_EQ(got, want);
    // Every DFA state is reachable (states are created on discovery).
    EXPECT_EQ(testing::reachable(d).size(), d.states.size());
    EXPECT_EQ(determinize(n), d);
  }
}

}  // namespace
}  // namespace zorvane::finite_automata::unweighted_u32
