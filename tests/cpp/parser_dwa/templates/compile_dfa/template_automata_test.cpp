// Template automata from characterizations, direct-regular tables and given
// automata.
#include <gtest/gtest.h>

#include "characterization_test_support.hpp"
#include "template_test_support.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/language_checks.hpp"
#include "zorvane/parser_dwa/templates/compile_dfa/template_automata.hpp"

namespace zorvane::parser_dwa::templates::compile_dfa {
namespace {

using namespace testing;
using characterize::InitialEscape;
using characterize::InitialReduce;
using characterize::NtEscape;
using test_support::ScopedEnv;

StackMatcher S(uint32_t s) { return StackMatcher::single(s); }
const StackMatcher kAny = StackMatcher::any();

TEST(TemplateAutomata, CharacterizationCases) {
  TerminalCharacterization ladder;
  ladder.reduces = {{{S(7), kAny, kAny}, 10}};
  ladder.nt_escapes = {{10, {S(2)}, {9}}};
  ladder.all_nts = {10};
  TerminalCharacterization ladder_reused = ladder;
  ladder_reused.reduces.push_back({{S(5), kAny, kAny}, 10});
  TerminalCharacterization twice;
  twice.escapes = {{{S(3)}, {4}}, {{S(3)}, {4}}};
  TerminalCharacterization dead_matcher;  // States([]) spells nothing
  dead_matcher.escapes = {{{StackMatcher{StackMatcher::Kind::States, 0, {}}}, {1}}};
  struct Case {
    const char* name;
    TerminalCharacterization c;
    std::set<Word> language;
    uint64_t nfa_states;
  };
  const std::vector<Case> cases = {
      {"no entries", {}, {}, 2},
      {"empty escape", {{{{}, {}}}, {}, {}, {}, {}}, {{}}, 2},
      {"State then Any, two pushes", {{{{S(3), kAny}, {4, 5}}}, {}, {}, {}, {}}, {{3, D, P(4), P(5)}}, 5},
      // 0, X, accept, two ladder states, one push state.
      {"DEFAULT ladder", ladder, {{7, D, D, 2, P(9)}}, 6},
      {"ladder reused", ladder_reused, {{7, D, D, 2, P(9)}, {5, D, D, 2, P(9)}}, 6},
      {"identical escapes laid once", twice, {{3, P(4)}}, 3},
      {"reduce to a nonterminal without state", {{}, {{{S(1)}, 4}}, {}, {}, {}}, {}, 2},
      {"States([])", dead_matcher, {}, 3},
  };
  for (const auto& c : cases) {
    const auto [dfa, sample] = compile_template_dfa_with_profile(c.c, false);
    EXPECT_EQ(dfa_language(dfa), c.language) << c.name;
    EXPECT_EQ(sample.nfa_states, c.nfa_states) << c.name;
    if (c.language.empty()) { EXPECT_EQ(dfa, DFA::new_()) << c.name; }
  }
}

TEST(TemplateAutomata, EmptyMapAndQuotient) {
  const auto [none, empty_profile] = Templates::from_characterizations_profiled({});
  EXPECT_TRUE(none.dfas.empty() && none.nwa_skeletons.empty());
  EXPECT_EQ(empty_profile.terminals + empty_profile.unique_characterizations + empty_profile.quotient_hits +
                empty_profile.largest_group + empty_profile.nfa_states.weighted_sum,
            0u);

  TerminalCharacterization a;
  a.escapes = {{{S(1)}, {2}}};
  TerminalCharacterization b;
  b.escapes = {{{kAny}, {}}};
  ScopedEnv validate("ZORVANE_VALIDATE_COMPILER_TEMPLATES", "1");
  const auto [t, p] = Templates::from_characterizations_profiled({{4, a}, {1, b}, {9, a}});
  EXPECT_EQ(p.terminals, 3u);
  EXPECT_EQ(p.unique_characterizations, 2u);
  EXPECT_EQ(p.quotient_hits, 1u);
  EXPECT_EQ(p.largest_group, 2u);
  EXPECT_EQ(t.dfas.at(4), t.dfas.at(9));
  EXPECT_EQ(t.nwa_skeletons.at(4).states(), t.nwa_skeletons.at(9).states());
  EXPECT_EQ(dfa_language(t.dfas.at(1)), (std::set<Word>{{D}}));
  EXPECT_TRUE(Templates::from_characterizations_with_outputs({{4, a}}, false).first.nwa_skeletons.empty());

  // The skeleton mirrors the automaton: same numbering, one entry per edge,
  // final weights exactly on accepting states.
  const auto& dfa = t.dfas.at(4);
  const auto& sk = t.nwa_skeletons.at(4);
  ASSERT_EQ(sk.num_states(), dfa.states.size());
  EXPECT_EQ(sk.start_states(), std::vector<StateId>{dfa.start_state});
  for (size_t i = 0; i < dfa.states.size(); ++i) {
    EXPECT_EQ(sk.states()[i].final_weight.has_value(), dfa.states[i].is_accepting);
    EXPECT_EQ(sk.states()[i].transitions.size(), dfa.states[i].transitions.size());
    for (const auto& [l, target] : dfa.states[i].transitions) {
      ASSERT_EQ(sk.states()[i].transitions.at(l).size(), 1u);
      EXPECT_EQ(sk.states()[i].transitions.at(l)[0].target, target);
    }
  }
}

// Differential: every compiled automaton spells exactly the characterization's
// words, with and without minimisation, in parallel or not, with every
// validation switched on.
TEST(TemplateAutomata, LanguageMatchesTheCharacterization) {
  ScopedEnv validate("ZORVANE_VALIDATE_TEMPLATE_QUOTIENT", "1");
  std::mt19937 rng(21);
  CharacterizationMap map;
  for (uint32_t t = 0; t < 120; ++t) map[t] = random_characterization(rng);
  map[200] = map[3];  // a guaranteed quotient hit
  const Templates parallel = Templates::from_characterizations(map);
  for (const auto& [t, c] : map) ASSERT_EQ(dfa_language(parallel.dfas.at(t)), reference_language(c)) << t;
  {
    ScopedEnv serial("ZORVANE_DISABLE_MACRO_PARALLELISM", "1");
    const Templates sequential = Templates::from_characterizations(map);
    EXPECT_EQ(sequential.dfas, parallel.dfas);
  }
  ScopedEnv skip("ZORVANE_SKIP_TEMPLATE_MINIMIZE", "1");
  const auto [unminimized, profile] = Templates::from_characterizations_profiled(map);
  EXPECT_TRUE(profile.minimize_skipped);
  EXPECT_EQ(profile.minimize_ms, 0.0);
  for (const auto& [t, dfa] : unminimized.dfas) {
    EXPECT_EQ(find_dfa_language_mismatch(dfa, parallel.dfas.at(t)), std::nullopt) << t;
  }
}

TEST(TemplateAutomata, DirectRegularTable) {
  using glr::Action;
  using glr::ActionRow;
  using glr::action::StackShifts;
  // Terminal 0: states 0 and 2 both replace the top by {5}; state 1 by {6, 7}.
  // Terminal 1 has no action; terminal 3 is past the count and ignored.
  std::vector<ActionRow> rows = {
      ActionRow::from_pairs({{0, Action::shift(5, true)}, {3, Action::shift(1, false)}}),
      ActionRow::from_pairs({{0, StackShifts{{{1, {7}}, {1, {6}}, {1, {7}}}}}}),
      ActionRow::from_pairs({{0, Action::shift(5, true)}, {2, StackShifts{}}}),
  };
  auto t = Templates::from_direct_regular_table(rows, 3);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->dfas.at(0), dfa_of(4, {1}, {{0, 0, 2}, {0, 2, 2}, {2, P(5), 1}, {0, 1, 3}, {3, P(6), 1}, {3, P(7), 1}}));
  EXPECT_EQ(t->dfas.at(1), DFA::new_());
  // An empty stack-shift list appends nothing but still makes state 2 a source.
  EXPECT_EQ(t->dfas.at(2), dfa_of(3, {1}, {{0, 2, 2}}));
  EXPECT_EQ(t->nwa_skeletons.size(), 3u);

  const std::vector<std::vector<ActionRow>> refused = {
      {ActionRow::from_pairs({{0, Action::shift(1, false)}})},
      {ActionRow::from_pairs({{1, StackShifts{{{2, {1}}}}}})},
      {ActionRow::from_pairs({{0, Action::reduce(1, 1)}})},
  };
  for (const auto& r : refused) EXPECT_FALSE(Templates::from_direct_regular_table(r, 3).has_value());
}

TEST(TemplateAutomata, GivenAutomataGetSkeletons) {
  const DFA d = dfa_of(2, {1}, {{0, 3, 1}});
  const Templates t = Templates::from_terminal_dfas({{5, d}});
  EXPECT_EQ(t.dfas.at(5), d);
  EXPECT_EQ(t.nwa_skeletons.at(5).states(), dfa_to_nwa_skeleton(d).states());
}

}  // namespace
}  // namespace zorvane::parser_dwa::templates::compile_dfa
