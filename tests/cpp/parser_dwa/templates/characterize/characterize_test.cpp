// The characterisation engine and its drivers: the single-action cases on
// hand-made tables, then a differential check on textbook, JSON and random
// grammars: applying the characterisation to a reachable stack gives exactly
// the stacks the table itself reaches.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <random>

#include <fmt/format.h>

#include "glr/table/table_test_support.hpp"
#include "parser_dwa/templates/characterize/characterization_sim.hpp"
#include "parser_dwa/templates/textbook_grammars.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/glr/table/table_driver.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/parser_dwa/templates/characterize/characterize.hpp"
#include "zorvane/parser_dwa/templates/characterize/drivers.hpp"

namespace zorvane::parser_dwa::templates::characterize {
namespace {

using glr::Action;
using glr::GLRTable;
using M = StackMatcher;
using test_support::ScopedEnv;

constexpr uint32_t kT = 0;  // the terminal under test

GLRTable blank(uint32_t n, uint32_t terminals = 1) { return testing::blank_table(n, terminals); }
void act(GLRTable& t, uint32_t s, Action a, uint32_t terminal = kT) { t.action[s].insert(terminal, std::move(a)); }
void go(GLRTable& t, uint32_t from, uint32_t nt, uint32_t to, bool replace = false) {
  t.goto_rows[from].insert(nt, glr::ShiftTarget{to, replace});
}

TerminalCharacterization characterize(const GLRTable& t, uint32_t terminal = kT) {
  auto index = build_characterization_index_for_terminal_count(t, t.num_terminals);
  auto r = try_characterize_terminal(t, index, terminal);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : TerminalCharacterization{};
}

TEST(CharacterizeTest, InitialActions) {
  struct Case {
    const char* name;
    Action action;
    bool forwarded;
    std::vector<InitialEscape> escapes;
    std::vector<InitialReduce> reduces;
  };
  const std::vector<Case> cases{
      {"shift", Action::shift(4, false), false, {{{M::single(1)}, {1, 4}}}, {}},
      {"replace shift", Action::shift(4, true), false, {{{M::single(1)}, {4}}}, {}},
      {"skip", Action::skip(), false, {{{M::single(1)}, {1}}}, {}},
      {"accept", Action::accept(), false, {}, {}},
      {"reduce 1", Action::reduce(7, 1), false, {}, {{{M::single(1)}, 7}}},
      {"reduce 3", Action::reduce(7, 3), false, {}, {{{M::single(1), M::any(), M::any()}, 7}}},
      {"forwarded reduce 1", Action::reduce(7, 1), true, {}, {{{M::single(1), M::any()}, 7}}},
      {"replace shifts", Action::replace_shifts({3, 2}), false, {{{M::single(1)}, {2}}, {{M::single(1)}, {3}}}, {}},
      {"split, accept ignored", glr::action::Split{glr::ShiftTarget{4, false}, {{7, 1}}, true}, false,
       {{{M::single(1)}, {1, 4}}}, {{{M::single(1)}, 7}}},
  };
  for (const Case& c : cases) {
    GLRTable t = blank(5);
    act(t, 1, c.action);
    if (c.forwarded) t.forwarded_shifts.insert({1, kT});
    TerminalCharacterization got = characterize(t);
    EXPECT_EQ(got.escapes, c.escapes) << c.name << ": " << got.debug();
    EXPECT_EQ(got.reduces, c.reduces) << c.name << ": " << got.debug();
    EXPECT_TRUE(got.nt_escapes.empty() && got.nt_rereduces.empty()) << c.name;
  }
}

TEST(CharacterizeTest, EmptyReductionsFollowTheGoto) {
  // Reduce(A, 0) in 1; goto on A from 1 to 2 (push) or 3 (replace); 2 and 3 shift.
  GLRTable t = blank(6);
  act(t, 1, Action::reduce(0, 0));
  act(t, 2, Action::shift(5, false));
  go(t, 1, 0, 2);
  TerminalCharacterization push = characterize(t);
  // Escapes from 1 through the goto, and from 2 seeded by itself; 2's
  // incoming goto yields the continuation.
  EXPECT_EQ(push.escapes, (std::vector<InitialEscape>{{{M::single(1)}, {1, 2, 5}}, {{M::single(2)}, {2, 5}}}));
  EXPECT_EQ(push.nt_escapes, (std::vector<NtEscape>{{0, {M::single(1)}, {1, 2, 5}}}));

  t.goto_rows[1] = glr::GotoRow{};
  go(t, 1, 0, 2, true);
  TerminalCharacterization replaced = characterize(t);
  EXPECT_EQ(replaced.escapes[0], (InitialEscape{{M::single(1)}, {2, 5}}));
  EXPECT_EQ(replaced.nt_escapes, (std::vector<NtEscape>{{0, {M::single(1)}, {2, 5}}}));
}

TEST(CharacterizeTest, NonterminalContinuations) {
  struct Case {
    const char* name;
    Action action_of_w;
    bool replace;
    std::vector<NtEscape> escapes;
    std::vector<NtRereduce> rereduces;
  };
  const std::vector<Case> cases{
      {"shift", Action::shift(6, false), false, {{3, {M::single(1)}, {1, 2, 6}}}, {}},
      {"reduce 2", Action::reduce(4, 2), false, {}, {{3, {M::single(1)}, 4}}},
      {"reduce 2 replaced", Action::reduce(4, 2), true, {}, {{3, {M::single(1), M::any()}, 4}}},
  };
  for (const Case& c : cases) {
    GLRTable t = blank(7);
    act(t, 2, c.action_of_w);
    go(t, 1, 3, 2, c.replace);
    TerminalCharacterization got = characterize(t);
    EXPECT_EQ(got.nt_escapes, c.escapes) << c.name << ": " << got.debug();
    EXPECT_EQ(got.nt_rereduces, c.rereduces) << c.name << ": " << got.debug();
  }
}

TEST(CharacterizeTest, GuardsRevealAndDrop) {
  using glr::GuardedStackShift;
  using glr::StackShiftGuard;
  auto guarded = [](std::vector<StackShiftGuard> guards, uint32_t pop) {
    return Action(glr::action::GuardedStackShifts{{GuardedStackShift{std::move(guards), pop, {9}}}});
  };
  struct Case {
    const char* name;
    Action action;
    std::vector<InitialEscape> escapes;
  };
  const std::vector<Case> cases{
      {"revealed", guarded({{1, {3, 4}}}, 1),
       {{{M::single(1), M::single(3)}, {3, 9}}, {{M::single(1), M::single(4)}, {4, 9}}}},
      {"known top holds", guarded({{0, {1}}}, 1), {{{M::single(1)}, {9}}}},
      {"known top fails", guarded({{0, {2}}}, 1), {}},
      {"deeper than the pops", guarded({{2, {3}}}, 1), {}},
      {"decreasing depths", guarded({{1, {3}}, {0, {1}}}, 1), {}},
      {"empty guard set", guarded({{1, {}}}, 1), {}},
      {"constrains below", guarded({{1, {3, 4}}}, 2), {{{M::single(1), M::many({3, 4})}, {9}}}},
  };
  for (const Case& c : cases) {
    GLRTable t = blank(10);
    act(t, 1, c.action);
    EXPECT_EQ(characterize(t).escapes, c.escapes) << c.name;
  }
}

TEST(CharacterizeTest, ReductionCycleIsRefused) {
  // Continuations from gotos A into 2 and B into 3, whose reductions pop past
  // the seed: A re-reduces to B and B to A.
  GLRTable t = blank(4);
  act(t, 2, Action::reduce(1, 2));
  act(t, 3, Action::reduce(0, 2));
  go(t, 1, 0, 2);
  go(t, 1, 1, 3);
  auto index = build_characterization_index_for_terminal_count(t, 1);
  auto r = try_characterize_terminal(t, index, kT);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "terminal characterization for terminal 0 contains a reduction cycle: [0, 1, 0]");
  // The selected driver returns the text; the full driver unwinds with it.
  auto sel = try_characterize_selected_terminals_for_terminal_count(t, 1, {true});
  ASSERT_FALSE(sel);
  EXPECT_EQ(sel.error(), r.error());
  try {
    (void)characterize_terminals_profiled(t, 1);
    FAIL() << "expected an invariant stop";
  } catch (const invariant::InternalInvariantViolation& e) {
    EXPECT_EQ(e.message, r.error());
  }
  // The compile-entry form reports it as a compile error.
  auto entry = try_characterize_terminals_profiled(t, 1);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().kind(), ErrorKind::Compilation);
  EXPECT_EQ(entry.error().message(), "terminal 0 template compilation failed: " + r.error() +
                                         "; refusing table fallback");
}

TEST(CharacterizeTest, EndlessEmptyReductionsRunOutOfBudget) {
  // Reduce(A, 0) in 1 with a push goto back to 1: the known stack grows by
  // one state per step and no configuration ever repeats.
  GLRTable t = blank(2);
  act(t, 1, Action::reduce(0, 0));
  go(t, 1, 0, 1);
  auto index = build_characterization_index_for_terminal_count(t, 1);
  auto r = try_characterize_terminal(t, index, kT);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "terminal characterization for terminal 0 exceeded its search budget of 4000000 stack entries");
}

TEST(CharacterizeTest, NoActionAnywhereIsEmpty) {
  GLRTable t = blank(3, 2);
  act(t, 1, Action::shift(2, false), 1);
  EXPECT_EQ(characterize(t, 0), TerminalCharacterization{});
}

TEST(CharacterizeDriversTest, GroupsAndMasks) {
  // Terminals 0 and 1 act nowhere; 2 and 3 shift alike; 3 also has a forwarded
  // cell without an action, which separates it from 2.
  GLRTable t = blank(3, 4);
  act(t, 1, Action::shift(2, false), 2);
  act(t, 1, Action::shift(2, false), 3);
  t.forwarded_shifts.insert({2, 3});
  CharacterizationProfile p = characterize_terminals_profiled(t, 4);
  EXPECT_EQ(p.action_signature_classes, 3u);
  EXPECT_EQ(p.max_action_signature_multiplicity, 2u);
  EXPECT_EQ(p.action_quotient_hits, 1u);
  EXPECT_FALSE(p.characterization_quotient_disabled);
  EXPECT_EQ(p.characterizations.at(0), TerminalCharacterization{});
  EXPECT_EQ(p.characterizations.at(2), p.characterizations.at(3));
  {
    ScopedEnv off("ZORVANE_DISABLE_CHARACTERIZATION_QUOTIENT", "1");
    CharacterizationProfile q = characterize_terminals_profiled(t, 4);
    EXPECT_TRUE(q.characterization_quotient_disabled);
    EXPECT_EQ(q.action_quotient_hits, 0u);
    EXPECT_EQ(q.characterizations, p.characterizations);
  }
  CharacterizationProfile none = characterize_terminals_profiled(t, 0);
  EXPECT_TRUE(none.characterizations.empty());
  EXPECT_EQ(none.max_action_signature_multiplicity, 0u);

  auto sel = try_characterize_selected_terminals_for_terminal_count(t, 4, {false, true, false, true});
  ASSERT_TRUE(sel) << sel.error();
  EXPECT_EQ(sel->size(), 2u);
  EXPECT_EQ(sel->at(3), p.characterizations.at(3));
  auto short_mask = try_characterize_selected_terminals_for_terminal_count(t, 4, {true, true, true});
  ASSERT_FALSE(short_mask);
  EXPECT_EQ(short_mask.error(), "selected template mask must cover the terminal domain");
  EXPECT_TRUE(try_characterize_selected_terminals_for_terminal_count(t, 0, {})->empty());

  ScopedEnv profile("ZORVANE_PROFILE_COMPOSE", "");  // presence is enough
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(try_characterize_selected_terminals_for_terminal_count(t, 4, {true, false, true, true}));
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(line.starts_with("[zorvane/profile][selected_terminal_characterization] selected=3 groups=3 index_ms="))
      << line;
  EXPECT_NE(line.find(" total_ms="), std::string::npos) << line;
}

using templates::testing::GrammarCase;

// Every terminal's characterisation predicts the table's own step on every
// reachable stack. Terminals whose reductions can repeat without bound are
// refused with the cycle text instead. The selected driver gives the same
// answer with 1 and 4 threads. Returns the number of refused terminals.
size_t check_grammar(const GrammarCase& g) {
  using glr::GlrTableConstruction;
  size_t refused = 0;
  for (GlrTableConstruction c : {GlrTableConstruction::LegacyRowBisim, GlrTableConstruction::Lalr}) {
    auto table = glr::build_table_with_direct_regular_policy(glr::testing::analyzed(g.text, g.terminals), c, false);
    EXPECT_TRUE(table) << table.error().display();
    if (!table) return refused;
    const std::vector<bool> all(g.terminals, true);
    tbb::task_arena one(1), four(4);
    auto p = one.execute([&] { return try_characterize_selected_terminals_for_terminal_count(*table, g.terminals, all); });
    auto q = four.execute([&] { return try_characterize_selected_terminals_for_terminal_count(*table, g.terminals, all); });
    EXPECT_EQ(p, q) << g.name;
    const auto index = build_characterization_index_for_terminal_count(*table, g.terminals);
    std::map<uint32_t, TerminalCharacterization> records;
    for (uint32_t t = 0; t < g.terminals; ++t) {
      auto r = try_characterize_terminal(*table, index, t);
      if (r) {
        if (p) { EXPECT_EQ(p->at(t), *r) << g.name; }
        records.emplace(t, std::move(*r));
        continue;
      }
      ++refused;
      EXPECT_FALSE(p) << g.name;
      const std::string prefix = fmt::format("terminal characterization for terminal {} ", t);
      EXPECT_TRUE(r.error().starts_with(prefix + "contains a reduction cycle: [") ||
                  r.error().starts_with(prefix + "exceeded its search budget"))
          << r.error();
    }
    if (!table->forwarded_shifts.empty()) continue;  // the plain step below does not model them
    for (const testing::Stack& s : testing::reachable_stacks(*table, g.terminals, 4)) {
      for (const auto& [t, record] : records) {
        auto want = testing::table_step(*table, s, t);
        if (!want) continue;
        EXPECT_EQ(testing::characterization_step(record, s), *want)
            << g.name << " terminal " << t << " stack size " << s.size() << "\n"
            << record.debug() << "\n"
            << table->debug_rows();
        if (testing::characterization_step(record, s) != *want) return refused;
      }
    }
  }
  return refused;
}

TEST(CharacterizeDifferentialTest, TextbookAndJsonGrammars) {
  for (const GrammarCase& g : templates::testing::textbook_and_json()) {
    const size_t refused = check_grammar(g);
    // Right recursion before a terminal repeats its reduction without bound.
    EXPECT_EQ(refused > 0, g.name == "dangling else" || g.name == "ambiguous") << g.name << " " << refused;
  }
}

TEST(CharacterizeDifferentialTest, RandomGrammars) {
  std::mt19937 rng(34201);
  for (int round = 0; round < 25; ++round) {
    (void)check_grammar({"random " + std::to_string(round), glr::testing::random_grammar(rng), 3});
  }
}

}  // namespace
}  // namespace zorvane::parser_dwa::templates::characterize
