// The POP/READ/PUSH split of template automata and its recombination.
#include <gtest/gtest.h>

#include "template_test_support.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/commit_split.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/language_checks.hpp"

namespace zorvane::parser_dwa::templates::compile_dfa {
namespace {

using namespace testing;
using test_support::ScopedEnv;
using Table = artifact::HandOverTable;
constexpr std::nullopt_t N = std::nullopt;

CommitTemplateDfas split_of(DFA pop, DFA read, DFA push, Table a, Table b, Table c) {
  return {std::move(pop), std::move(read), std::move(push), std::move(a), std::move(b), std::move(c)};
}

TEST(CommitSplit, WorkedSplits) {
  ScopedEnv validate("ZORVANE_VALIDATE_COMPILER_TEMPLATES", "1");
  struct Case {
    const char* name;
    DFA input;
    CommitTemplateDfas expected;
  };
  const std::vector<Case> cases = {
      {"a READ", dfa_of(3, {2}, {{0, 3, 1}, {1, P(3), 2}}),
       split_of(dfa_of(1, {}, {}), dfa_of(2, {}, {{0, 3, 1}}), dfa_of(1, {0}, {}), {0}, {N}, {N, 0})},
      // Edge 2 comes before DEFAULT, so POP state 1 is the dead state.
      {"READ beside DEFAULT", dfa_of(5, {3, 4}, {{0, 2, 1}, {1, P(2), 3}, {0, D, 4}}),
       split_of(dfa_of(3, {2}, {{0, 2, 1}, {0, D, 2}}), dfa_of(2, {}, {{0, 2, 1}}), dfa_of(1, {0}, {}), {0, N, N},
                {N, N, N}, {N, 0})},
      {"start without edges", dfa_of(1, {0}, {}),
       split_of(dfa_of(1, {0}, {}), DFA(), DFA(), {N}, {N}, {})},
      {"start out of range", dfa_of(2, {1}, {{0, 1, 1}}, 5),
       split_of(dfa_of(1, {}, {}), DFA(), DFA(), {N}, {N}, {})},
      {"pushes only", dfa_of(3, {2}, {{0, P(4), 1}, {1, P(5), 2}}),
       split_of(dfa_of(1, {}, {}), DFA(), dfa_of(3, {2}, {{0, P(4), 1}, {1, P(5), 2}}), {N}, {0}, {})},
      // Not READs: other symbol pushed back, accepting middle, two edges.
      {"pop then push other", dfa_of(3, {2}, {{0, 3, 1}, {1, P(4), 2}}),
       split_of(dfa_of(2, {}, {{0, 3, 1}}), DFA(), dfa_of(2, {1}, {{0, P(4), 1}}), {N, N}, {N, 0}, {})},
      {"accepting middle", dfa_of(3, {1, 2}, {{0, 3, 1}, {1, P(3), 2}}),
       split_of(dfa_of(2, {1}, {{0, 3, 1}}), DFA(), dfa_of(2, {1, 0}, {{0, P(3), 1}}), {N, N}, {N, 0}, {})},
      {"middle with two edges", dfa_of(3, {2}, {{0, 3, 1}, {1, P(3), 2}, {1, P(4), 2}}),
       split_of(dfa_of(2, {}, {{0, 3, 1}}), DFA(), dfa_of(2, {1}, {{0, P(3), 1}, {0, P(4), 1}}), {N, N},
                {N, 0}, {})},
      // Two READs from one state share the READ source; READs into the same
      // state share the target. A state reached by popping and by pushing has
      // one POP and one PUSH state.
      {"shared READ states", dfa_of(4, {3}, {{0, 1, 1}, {0, 2, 2}, {1, P(1), 3}, {2, P(2), 3}}),
       split_of(dfa_of(1, {}, {}), dfa_of(2, {}, {{0, 1, 1}, {0, 2, 1}}), dfa_of(1, {0}, {}), {0}, {N}, {N, 0})},
      {"pop phase and push phase", dfa_of(3, {1, 2}, {{0, P(1), 1}, {0, 5, 1}, {1, P(2), 2}}),
       split_of(dfa_of(2, {1}, {{0, 5, 1}}), DFA(), dfa_of(3, {1, 2}, {{0, P(1), 1}, {1, P(2), 2}}), {N, N},
                {0, 1}, {})},
  };
  for (const auto& c : cases) {
    auto got = try_split_commit_template_dfas(c.input);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.expected) << c.name << "\n" << got->debug();
  }
}

TEST(CommitSplit, RefusesPhaseViolations) {
  const std::vector<std::pair<const char*, DFA>> cases = {
      {"pop after push", dfa_of(3, {2}, {{0, P(1), 1}, {1, 4, 2}})},
      {"DEFAULT after push", dfa_of(3, {2}, {{0, P(1), 1}, {1, D, 2}})},
      {"pop after READ", dfa_of(4, {3}, {{0, 3, 1}, {1, P(3), 2}, {2, 4, 3}})},
      {"second READ", dfa_of(5, {4}, {{0, 3, 1}, {1, P(3), 2}, {2, 4, 3}, {3, P(4), 4}})},
  };
  for (const auto& [name, input] : cases) EXPECT_FALSE(try_split_commit_template_dfas(input)) << name;
}

TEST(CommitSplit, RecombinationPanicsOnMalformedSplits) {
  auto bad_read = split_of(dfa_of(1, {}, {}), dfa_of(2, {}, {{0, P(1), 1}}), DFA(), {0}, {N}, {N, N});
  EXPECT_EQ(invariant_message([&] { recombine_split_commit_template_language(bad_read); }),
            "split commit read DFA contains non-concrete read label -2147483647");
  auto bad_push = split_of(dfa_of(1, {}, {}), DFA(), dfa_of(2, {}, {{0, 7, 1}}), {N}, {0}, {});
  EXPECT_EQ(invariant_message([&] { recombine_split_commit_template_language(bad_push); }),
            "split commit push DFA contains non-push label 7");
}

// Random templates shaped pops, optional READ, pushes: the split's
// recombination must accept exactly the template's words (DEFAULT as a plain
// label), and validation must not refuse it.
TEST(CommitSplit, RecombinationKeepsTheLanguage) {
  ScopedEnv validate("ZORVANE_VALIDATE_TEMPLATE_QUOTIENT", "yes");
  std::mt19937 rng(11);
  const std::vector<Label> pops{0, 1, D}, pushes{P(0), P(1)};
  std::vector<Label> alphabet = pushes;
  alphabet.insert(alphabet.end(), pops.begin(), pops.end());
  const auto words = all_words(alphabet, 5);
  for (int round = 0; round < 300; ++round) {
    // States 0..k-1 pop (edges to higher pop states or to a push state),
    // states k..n-1 push; a READ shape is inserted some of the time.
    const StateId k = 1 + rng() % 3, n = k + 1 + rng() % 3;
    DFA t;
    t.states.resize(n);
    for (StateId s = 0; s < n; ++s) {
      t.states[s].is_accepting = rng() % 3 == 0;
      for (Label l : s < k ? alphabet : pushes) {
        if (rng() % 2) continue;
        const StateId lo = is_push_label(l) ? std::max(s + 1, k) : s + 1;
        if (lo >= n) continue;
        t.add_transition(s, l, lo + rng() % (n - lo));
      }
    }
    if (rng() % 2) {
      const StateId mid = t.add_state(), after = t.add_state();
      t.add_transition(rng() % k, 1, mid);
      t.add_transition(mid, P(1), after);
      t.states[after].is_accepting = true;
      if (rng() % 2) t.add_transition(after, P(0), n - 1);
    }
    const auto split = try_split_commit_template_dfas(t);
    ASSERT_TRUE(split.has_value()) << round;
    const NFA back = recombine_split_commit_template_language(*split);
    EXPECT_EQ(split->pop_to_read.size(), split->pop.states.size());
    EXPECT_EQ(split->pop_to_push.size(), split->pop.states.size());
    EXPECT_EQ(split->read_to_push.size(), split->read.states.size());
    for (const auto& w : words) ASSERT_EQ(nfa_accepts(back, w), dfa_accepts(t, w)) << round;
  }
}

}  // namespace
}  // namespace zorvane::parser_dwa::templates::compile_dfa
