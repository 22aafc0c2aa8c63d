// Unit-reduction inlining, its cell rewrites and subset states: the budget
// rollback, exception set, subset-state merging, and a differential over
// random grammars where each table pass alone, and the whole pipeline, keep
// the accepted strings of legacy and core-merged tables.
#include <gtest/gtest.h>

#include <random>

#include "glr/table/table_test_support.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/glr/table/cell_rewrites.hpp"
#include "zorvane/glr/table/core_merged.hpp"
#include "zorvane/glr/table/lr1.hpp"
#include "zorvane/glr/table/predecessors.hpp"
#include "zorvane/glr/table/prune.hpp"
#include "zorvane/glr/table/row_merge.hpp"
#include "zorvane/glr/table/subset_states.hpp"
#include "zorvane/glr/table/suffix_quotient.hpp"
#include "zorvane/glr/table/table_driver.hpp"
#include "zorvane/glr/table/unit_inline.hpp"

namespace zorvane::glr {
namespace {

using namespace testing;
using test_support::ScopedEnv;

GLRTable legacy_table(const AnalyzedGrammar& g) {
  LR1Automaton a = build_lr1_item_sets_with_preclosure_reuse(g, true);
  GLRTable t = build_legacy_row_bisim_table(g, a.item_sets, a.transitions);
  t.rebuild_advance_rows_from_actions();
  return t;
}

// The reduce of the first A on lookahead a becomes one stack shift: pop the
// a, push the goto of A and the shift of the second a.
constexpr const char* kUnitGrammar = "S -> A A | b; A -> a";

TEST(UnitInlineTest, InliningKeepsLanguageAndReportsChangedStates) {
  AnalyzedGrammar g = analyzed(kUnitGrammar, 2);
  GLRTable t = legacy_table(g);
  const GLRTable before = t;
  const UnitInlineReport r = collapse_sr_unit_reductions_with_compatible_gotos_except(t, BitSet(2));
  EXPECT_FALSE(r.aborted);
  EXPECT_FALSE(r.reason);
  EXPECT_FALSE(r.changed_states.empty());
  EXPECT_TRUE(std::is_sorted(r.changed_states.begin(), r.changed_states.end()));
  EXPECT_NE(t.debug_rows(), before.debug_rows());
  t.validate_structure("inlined");
  for (const char* s : {"aa", "a", "aaa", "b", "ab", ""}) {
    EXPECT_EQ(recognise(t, word(s)), recognise(before, word(s))) << s;
  }
}

// The brief's budget-1 case: one iteration allowed, the first applies
// updates, so the charge for the second aborts and everything is undone.
TEST(UnitInlineTest, ExhaustedBudgetRollsBackFully) {
  AnalyzedGrammar g = analyzed(kUnitGrammar, 2);
  struct Case {
    const char* name;
    const char* reason;
  };
  for (const Case& c : {Case{"ZORVANE_UNIT_REDUCTION_INLINE_MAX_ITERATIONS", "iterations"},
                        Case{"ZORVANE_UNIT_REDUCTION_INLINE_MAX_CELLS", "cells"},
                        Case{"ZORVANE_UNIT_REDUCTION_INLINE_MAX_STACK_VISITS", "stack_effect_visits"}}) {
    ScopedEnv e(c.name, "1");
    GLRTable t = legacy_table(g);
    const GLRTable before = t;
    const UnitInlineReport r = collapse_sr_unit_reductions_with_compatible_gotos_except(t, BitSet(2));
    EXPECT_TRUE(r.aborted) << c.name;
    ASSERT_TRUE(r.reason) << c.name;
    EXPECT_STREQ(*r.reason, c.reason) << c.name;
    EXPECT_TRUE(r.changed_states.empty()) << c.name;
    EXPECT_EQ(t.debug(), before.debug()) << c.name;
  }
  // Zero or text gives the default: the run commits.
  ScopedEnv e("ZORVANE_UNIT_REDUCTION_INLINE_MAX_ITERATIONS", "0");
  GLRTable t = legacy_table(g);
  EXPECT_FALSE(collapse_sr_unit_reductions_with_compatible_gotos_except(t, BitSet(2)).aborted);
}

TEST(UnitInlineTest, ExceptedTerminalsAndTablesWithoutCandidates) {
  AnalyzedGrammar g = analyzed(kUnitGrammar, 2);
  GLRTable t = legacy_table(g);
  const GLRTable before = t;
  BitSet all(2);
  for (uint32_t x = 0; x < 2; ++x) all.set(x);
  // Only the end-of-input cells stay candidates; S's reduces there inline or not,
  // but no cell of a real terminal changes.
  (void)collapse_sr_unit_reductions_with_compatible_gotos_except(t, all);
  for (uint32_t s = 0; s < before.num_states; ++s) {
    for (uint32_t x = 0; x < 2; ++x) {
      const Action* a = before.action[s].get(x);
      const Action* b = t.action[s].get(x);
      ASSERT_EQ(a == nullptr, b == nullptr);
      if (a) { EXPECT_EQ(*a, *b); }
    }
  }
  // Shifts only: nothing to do, one iteration, committed.
  GLRTable plain;
  plain.num_states = 2;
  plain.num_terminals = 1;
  plain.action.resize(2);
  plain.goto_rows.resize(2);
  (void)plain.action[0].insert(0, Action::shift(1, false));
  (void)plain.action[1].insert(kEndOfInput, Action::accept());
  const UnitInlineReport r = collapse_sr_unit_reductions_with_compatible_gotos_except(plain, BitSet(1));
  EXPECT_FALSE(r.aborted);
  EXPECT_TRUE(r.changed_states.empty());
  EXPECT_EQ(r.iterations, 1u);
}

// State 3 is reached from 1 and from 2 and reduces N0 popping one state on
// terminal 1; the gotos of 1 and 2 lead on to states that shift 6.
GLRTable two_predecessor_table(uint32_t goto_of_2) {
  GLRTable t;
  t.num_states = 7;
  t.num_terminals = 2;
  t.action.resize(7);
  t.goto_rows.resize(7);
  (void)t.action[0].insert(0, Action::shift(1, false));
  (void)t.action[0].insert(1, Action::shift(2, false));
  (void)t.action[1].insert(0, Action::shift(3, false));
  (void)t.action[2].insert(0, Action::shift(3, false));
  (void)t.action[3].insert(1, Action::reduce(0, 1));
  (void)t.goto_rows[1].insert(0, ShiftTarget{4, false});
  (void)t.goto_rows[2].insert(0, ShiftTarget{goto_of_2, false});
  (void)t.action[4].insert(1, Action::shift(6, false));
  (void)t.action[5].insert(1, Action::shift(6, false));
  return t;
}

std::optional<StackEffectResult> effects_of_reduce(const GLRTable& t) {
  SubsetBook book = SubsetBook::identity(t.num_states);
  const Predecessors preds = build_runtime_state_predecessors(t, t.num_states, book.members);
  StackEffectCaches caches;
  StackEffectVisiting visiting;
  std::vector<ReadRecord> reads;
  UnitInlineBudget budget = UnitInlineBudget::from_env();
  return stack_effects_for_action(t, preds, 3, 1, 3, *t.action[3].get(1), StackEffectFrame{}, caches, visiting,
                                  reads, budget);
}

TEST(StackEffectFrameTest, PredecessorsWithDifferentGotosAreGuarded) {
  std::optional<StackEffectResult> r = effects_of_reduce(two_predecessor_table(5));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->origin_dependent);
  const std::vector<GuardedStackShift> want{{{{1, {1}}}, 1, {4, 6}}, {{{1, {2}}}, 1, {5, 6}}};
  EXPECT_EQ(r->effects, want);
  // Both predecessors reach 4: one unguarded effect, still origin dependent.
  r = effects_of_reduce(two_predecessor_table(4));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->origin_dependent);
  EXPECT_EQ(r->effects, (std::vector<GuardedStackShift>{{{}, 1, {4, 6}}}));
  // A cycle back to the same frame, state, terminal and variant: none.
  GLRTable loop = two_predecessor_table(4);
  (void)loop.action[4].insert(1, Action::reduce(0, 1));
  (void)loop.goto_rows[1].insert(0, ShiftTarget{4, true});
  EXPECT_FALSE(effects_of_reduce(loop));
}

TEST(SubsetStateTest, MergedShiftsMakeTheSubsetOfTheUnion) {
  GLRTable t;
  t.num_states = 6;
  t.num_terminals = 2;
  t.action.resize(6);
  t.goto_rows.resize(6);
  (void)t.action[1].insert(0, Action::shift(3, false));
  (void)t.action[2].insert(0, Action::shift(4, false));
  (void)t.action[2].insert(1, Action::reduce(0, 1));
  (void)t.goto_rows[1].insert(0, ShiftTarget{5, false});
  (void)t.goto_rows[2].insert(0, ShiftTarget{5, false});
  t.rebuild_advance_rows_from_actions();
  SubsetBook book = SubsetBook::identity(6);
  UnitInlineBudget budget = UnitInlineBudget::from_env();
  std::optional<uint32_t> s = ensure_subset_state(t, {1, 2}, book, budget);
  ASSERT_TRUE(s);
  // 6 stands for {1, 2}; its shift on terminal 0 made 7 for {3, 4}.
  EXPECT_EQ(*s, 6u);
  EXPECT_EQ(t.num_states, 8u);
  EXPECT_EQ(book.members[7], (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(*t.action[6].get(0), Action::shift(7, false));
  EXPECT_EQ(*t.action[6].get(1), Action::reduce(0, 1));
  EXPECT_EQ(*t.goto_rows[6].get(0), (ShiftTarget{5, false}));
  EXPECT_TRUE(t.advance[6].contains(0) && t.advance[6].contains(1));
  EXPECT_EQ(ensure_subset_state(t, {1, 2}, book, budget), s);  // memoised
  EXPECT_EQ(ensure_subset_state(t, {4}, book, budget), 4u);      // one member: itself, no charge

  // Members that disagree on replace_top: the state and everything made
  // inside it roll back, and the set is remembered as failed.
  (void)t.action[1].insert(1, Action::shift(3, true));
  (void)t.action[2].insert(1, Action::shift(4, false));
  const std::string before = t.debug();
  SubsetBook book2 = SubsetBook::identity(6);
  book2.members.resize(t.num_states);
  EXPECT_FALSE(ensure_subset_state(t, {1, 2}, book2, budget));
  EXPECT_EQ(t.debug(), before);
  EXPECT_TRUE(book2.failed.contains(std::vector<uint32_t>{1, 2}));
}

TEST(SubsetStateTest, ExhaustedSyntheticBudgetRefusesWithoutMarking) {
  GLRTable t;
  t.num_states = 3;
  t.num_terminals = 1;
  t.action.resize(3);
  t.goto_rows.resize(3);
  ScopedEnv e("ZORVANE_UNIT_REDUCTION_INLINE_MAX_SYNTHETIC_STATES", "1");
  UnitInlineBudget budget = UnitInlineBudget::from_env();
  SubsetBook book = SubsetBook::identity(3);
  EXPECT_TRUE(ensure_subset_state(t, {1, 2}, book, budget));
  EXPECT_FALSE(ensure_subset_state(t, {0, 1}, book, budget));
  EXPECT_EQ(budget.reason(), UnitInlineAbort::SyntheticStates);
  EXPECT_FALSE(book.failed.contains(std::vector<uint32_t>{0, 1}));
}

// ------------------------------------------------------------ differential

constexpr uint32_t kTerminals = 3;
constexpr size_t kMaxLen = 4;

void expect_language(const GLRTable& table, const std::set<std::string>& language,
                     const std::vector<std::string>& inputs, const std::string& what, int& checked) {
  for (const std::string& s : inputs) {
    std::optional<bool> got = recognise(table, word(s));
    if (!got) return;
    ASSERT_EQ(*got, language.contains(s)) << what << " on \"" << s << "\"\n" << table.debug_rows();
  }
  ++checked;
}

TEST(TablePassesDifferentialTest, EachPassAndThePipelineKeepTheLanguage) {
  std::mt19937 rng(1717);
  const std::vector<std::string> inputs = all_strings(kTerminals, kMaxLen);
  int checked = 0, inlined = 0, quotiented = 0;
  const BitSet none(kTerminals);
  for (int round = 0; round < 40; ++round) {
    const std::string text = random_grammar(rng);
    AnalyzedGrammar g = analyzed(text, kTerminals);
    const std::set<std::string> language = enumerate_strings(parse_rules(text), 0, kMaxLen);
    LR1Automaton a = build_lr1_item_sets_with_preclosure_reuse(g, true);
    std::vector<std::pair<std::string, GLRTable>> bases;
    bases.emplace_back("legacy", build_legacy_row_bisim_table(g, a.item_sets, a.transitions));
    if (auto c = build_experimental_core_merged_table(g, a.item_sets, a.transitions)) {
      bases.emplace_back("core-merged", std::move(*c));
    }
    for (auto& [name, base] : bases) {
      base.rebuild_advance_rows_from_actions();
      const std::string where = name + " of " + text;
      {
        GLRTable t = base;
        const UnitInlineReport r = collapse_sr_unit_reductions_with_compatible_gotos_except(t, none);
        t.extend_advance_rows_from_actions();
        t.validate_structure("inlining");
        inlined += !r.changed_states.empty();
        expect_language(t, language, inputs, "inlining, " + where, checked);
        // The inlined table then through the later passes.
        (void)prune_unreachable_states_impl(t, false);
        merge_identical_rows(t);
        canonicalize_stack_shift_predecessors_except(t, none);
        const SuffixQuotientReport q = quotient_recognizer_stack_suffixes_except(t, none);
        quotiented += q.changed_cells > 0;
        t.validate_structure("later passes");
        expect_language(t, language, inputs, "inlining, merge, canonicalisation, quotient, " + where, checked);
      }
      {
        GLRTable t = base;
        (void)quotient_recognizer_stack_suffixes_except(t, none);
        expect_language(t, language, inputs, "quotient alone, " + where, checked);
      }
      {
        GLRTable t = base;
        canonicalize_stack_shift_predecessors_except(t, none);
        expect_language(t, language, inputs, "canonicalisation alone, " + where, checked);
      }
      {
        GLRTable t = base;
        merge_identical_rows(t);
        expect_language(t, language, inputs, "merge alone, " + where, checked);
      }
    }
    for (GlrTableConstruction c : {GlrTableConstruction::LegacyRowBisim, GlrTableConstruction::ExperimentalCoreMerged}) {
      auto t = build_table_with_direct_regular_policy(g, c, false);
      ASSERT_TRUE(t) << t.error().display();
      t->validate_structure("pipeline");
      expect_language(*t, language, inputs, std::string("pipeline ") + construction_name(c) + " of " + text, checked);
    }
  }
  EXPECT_GT(checked, 200);
  EXPECT_GT(inlined, 6);
  (void)quotiented;
}

}  // namespace
}  // namespace zorvane::glr
