// DEFAULT read as a wildcard rewritten to DEFAULT read as a fallback.
#include <gtest/gtest.h>

#include "template_test_support.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/default_specialization.hpp"

namespace zorvane::parser_dwa::templates::compile_dfa {
namespace {

using namespace testing;
using test_support::ScopedEnv;

TEST(DefaultSpecialization, WorkedCases) {
  struct Case {
    const char* name;
    DFA input, expected;
  };
  const std::vector<Case> cases = {
      // Scalar: reachable part, breadth-first; state 1 is unreachable.
      {"reachable copy", dfa_of(4, {3}, {{0, 5, 2}, {2, P(1), 3}, {1, 6, 3}}),
       dfa_of(3, {2}, {{0, 5, 1}, {1, P(1), 2}})},
      // Start --DEFAULT--> A (1), --5--> B (2): {A, B} is state 1 (label 5
      // first), {A} state 2.
      {"subset example", dfa_of(3, {1}, {{0, D, 1}, {0, 5, 2}}),
       dfa_of(3, {1, 2}, {{0, 5, 1}, {0, D, 2}})},
      {"subset example, B accepting", dfa_of(3, {2}, {{0, D, 1}, {0, 5, 2}}),
       dfa_of(3, {1}, {{0, 5, 1}, {0, D, 2}})},
      // A push edge never receives the DEFAULT targets.
      {"push beside DEFAULT", dfa_of(4, {1, 3}, {{0, D, 1}, {0, 5, 2}, {0, P(5), 3}}),
       dfa_of(4, {1, 2, 3}, {{0, P(5), 1}, {0, 5, 2}, {0, D, 3}})},
      // An out-of-range target forces the subset construction, where it is
      // a dead member.
      {"out-of-range target", dfa_of(2, {1}, {{0, 4, 9}, {0, 3, 1}}),
       dfa_of(3, {1}, {{0, 3, 1}, {0, 4, 2}})},
      {"start out of range", dfa_of(2, {1}, {{0, 4, 1}}, 7), dfa_of(1, {}, {})},
  };
  ScopedEnv validate("ZORVANE_VALIDATE_COMPILER_TEMPLATES", "on");
  for (const auto& c : cases) {
    const DFA got = specialize_template_dfa_defaults_for_commit_split_input(c.input);
    EXPECT_EQ(got, c.expected) << c.name << "\n" << got.debug();
    EXPECT_EQ(find_default_specialization_mismatch(c.input, got), std::nullopt) << c.name;
  }
  EXPECT_TRUE(template_has_scalar_default_semantics({}));
  EXPECT_TRUE(template_has_scalar_default_semantics(dfa_of(2, {}, {{0, D, 1}, {0, 3, 1}, {0, P(3), 0}}).states));
  EXPECT_FALSE(template_has_scalar_default_semantics(dfa_of(3, {}, {{0, D, 1}, {0, 3, 2}}).states));
}

TEST(DefaultSpecialization, MismatchSearches) {
  // Exactly one accepting start: the empty word.
  EXPECT_EQ(find_default_specialization_mismatch(dfa_of(1, {0}, {}), dfa_of(1, {}, {})), Witness{});
  // Fresh symbols: with 0, 1 and 3 in play the fresh symbol is 2, which only
  // DEFAULT covers; with nothing in play it is 0.
  const DFA with_default = dfa_of(2, {1}, {{0, D, 1}, {0, 0, 1}, {0, 1, 1}, {0, 3, 1}});
  const DFA explicit_only = dfa_of(2, {1}, {{0, 0, 1}, {0, 1, 1}, {0, 3, 1}});
  EXPECT_EQ(find_default_specialization_mismatch(with_default, explicit_only), Witness{2});
  EXPECT_EQ(find_default_specialization_mismatch(dfa_of(2, {1}, {{0, D, 1}}), dfa_of(1, {}, {})), Witness{0});
  // Non-scalar template: the wildcard reading accepts 5 through DEFAULT, a
  // fallback automaton that sends 5 to a dead state does not.
  const DFA wild = dfa_of(3, {1}, {{0, D, 1}, {0, 5, 2}});
  EXPECT_EQ(find_default_specialization_mismatch(wild, dfa_of(3, {1}, {{0, 5, 2}, {0, D, 1}})), Witness{5});

  ScopedEnv validate("ZORVANE_VALIDATE_COMPILER_TEMPLATES", "1");
  EXPECT_EQ(invariant_message([&] { specialize_template_dfa_defaults_for_commit_determinized(wild); }),
            "<no failure>");
}

// Differential: under the fallback reading the result accepts exactly the
// words the input accepts under the wildcard reading (symbol 3 stands for
// symbols no state names).
TEST(DefaultSpecialization, FallbackReadingEqualsWildcardReading) {
  ScopedEnv validate("ZORVANE_VALIDATE_COMPILER_TEMPLATES", "1");
  std::mt19937 rng(3);
  const std::vector<Label> alphabet{P(0), 0, 1, 2, D};
  const auto words = all_words({P(0), 0, 1, 2, 3}, 4);
  for (int round = 0; round < 300; ++round) {
    const DFA t = random_acyclic_dfa(rng, 1 + rng() % 6, alphabet, 0.45);
    const DFA s = specialize_template_dfa_defaults_for_commit_determinized(t);
    for (const auto& w : words) {
      ASSERT_EQ(dfa_accepts_concrete(s, w, false), dfa_accepts_concrete(t, w, true)) << round << "\n"
                                                                                     << t.debug();
    }
    EXPECT_EQ(find_default_specialization_mismatch(t, s), std::nullopt);
  }
}

}  // namespace
}  // namespace zorvane::parser_dwa::templates::compile_dfa
