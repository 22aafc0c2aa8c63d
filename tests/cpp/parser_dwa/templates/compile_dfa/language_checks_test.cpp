// Shortest distinguishing words between label automata.
#include <gtest/gtest.h>

#include "template_test_support.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/language_checks.hpp"

namespace zorvane::parser_dwa::templates::compile_dfa {
namespace {

using namespace testing;

NFA nfa_of_dfa(const DFA& d) {
  NFA n;
  n.states.resize(d.states.size());
  n.start_states = {d.start_state};
  for (StateId s = 0; s < d.states.size(); ++s) {
    n.states[s].is_accepting = d.states[s].is_accepting;
    for (const auto& [l, t] : d.states[s].transitions) n.add_transition(s, l, t);
  }
  return n;
}

TEST(LanguageChecks, DfaCases) {
  struct Case {
    const char* name;
    DFA a, b;
    std::optional<Witness> expected;
  };
  const std::vector<Case> cases = {
      {"renumbered", dfa_of(3, {2}, {{0, 3, 1}, {1, P(5), 2}}), dfa_of(3, {1}, {{2, 3, 0}, {0, P(5), 1}}, 2),
       std::nullopt},
      {"empty word", dfa_of(1, {0}, {}), dfa_of(1, {}, {}), Witness{}},
      {"push 5 sorts first", dfa_of(3, {2}, {{0, 3, 1}, {1, P(5), 2}}), dfa_of(3, {2}, {{0, 3, 1}, {1, P(6), 2}}),
       Witness{3, P(5)}},
      {"DEFAULT is a plain label", dfa_of(2, {1}, {{0, D, 1}}), dfa_of(2, {1}, {{0, 4, 1}}), Witness{4}},
      // Out-of-range start and targets are dead states.
      {"out of range", dfa_of(2, {}, {{0, 1, 7}}, 9), dfa_of(0, {}, {}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_dfa_language_mismatch(c.a, c.b), c.expected) << c.name;
    EXPECT_EQ(find_nfa_dfa_language_mismatch_with_batched_targets(nfa_of_dfa(c.a), c.b), c.expected)
        << c.name;
  }
}

TEST(LanguageChecks, NfaCases) {
  // Epsilon to an accepting state against a rejecting start.
  NFA eps = NFA::new_();
  eps.add_state();
  eps.states[1].is_accepting = true;
  eps.add_epsilon(0, 1);
  EXPECT_EQ(find_nfa_dfa_language_mismatch_with_batched_targets(eps, dfa_of(1, {}, {})), Witness{});

  // Two paths for one word against a DFA that accepts it once; a target past
  // the state count is a dead end, not a crash.
  NFA two = NFA::new_();
  for (int i = 0; i < 3; ++i) two.add_state();
  two.states[3].is_accepting = true;
  two.add_transition(0, 1, 1);
  two.add_transition(0, 1, 2);
  two.add_transition(0, 1, 99);
  two.add_transition(1, P(2), 3);
  two.add_transition(2, P(2), 3);
  two.add_epsilon(2, 42);
  EXPECT_EQ(find_nfa_dfa_language_mismatch_with_batched_targets(
                two, dfa_of(3, {2}, {{0, 1, 1}, {1, P(2), 2}})),
            std::nullopt);
}

// Differential against brute-force enumeration: a returned witness is
// distinguishing and no shorter word is; no witness means equal languages up
// to the longest word either automaton can read.
TEST(LanguageChecks, AgreeWithBruteForce) {
  std::mt19937 rng(7);
  const std::vector<Label> alphabet{P(1), 0, 1, D};
  const auto words = all_words(alphabet, 5);
  for (int round = 0; round < 300; ++round) {
    const DFA a = random_acyclic_dfa(rng, 1 + rng() % 5, alphabet);
    // Half the time compare with a relabelled copy, which often agrees.
    DFA b = (round % 2) ? random_acyclic_dfa(rng, 1 + rng() % 5, alphabet) : a;
    if (round % 4 == 0 && !b.states.empty()) b.states[rng() % b.states.size()].is_accepting ^= (rng() % 3 == 0);
    const NFA na = nfa_of_dfa(a);
    for (const auto& got : {find_dfa_language_mismatch(a, b),
                            find_nfa_dfa_language_mismatch_with_batched_targets(na, b)}) {
      std::optional<Witness> expected;
      for (const auto& w : words) {
        if (dfa_accepts(a, w) != dfa_accepts(b, w)) {
          expected = w;
          break;
        }
      }
      ASSERT_EQ(got.has_value(), expected.has_value()) << round;
      if (got) {
        EXPECT_EQ(got->size(), expected->size()) << round;
        EXPECT_NE(dfa_accepts(a, *got), dfa_accepts(b, *got)) << round;
      }
    }
  }
}

}  // namespace
}  // namespace zorvane::parser_dwa::templates::compile_dfa
