// The LR builders on textbook grammars: hand-computed cells, stack depths and
// replace-top flags, state counts that separate LALR(1) from canonical LR(1),
// the core-merged and legacy builders, switches, budget and determinism.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <functional>

#include "glr/table/table_test_support.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/glr/table/core_merged.hpp"
#include "zorvane/glr/table/lalr.hpp"
#include "zorvane/glr/table/lr1.hpp"
#include "zorvane/glr/table/pending.hpp"
#include "zorvane/glr/table/same_core_merge.hpp"
#include "zorvane/glr/table/table_driver.hpp"

namespace zorvane::glr {
namespace {

using testing::analyzed;
using test_support::ScopedEnv;

constexpr uint32_t kA = 0, kB = 1, kC = 2, kD = 3, kE = 4;

// The state reached from 0 over a path of symbols (shift or goto), following
// plain shifts and the shift of a split.
uint32_t walk(const GLRTable& t, const std::vector<Symbol>& path) {
  uint32_t s = 0;
  for (const Symbol& x : path) {
    if (x.is_nonterminal()) {
      const ShiftTarget* g = t.goto_rows[s].get(x.id);
      EXPECT_NE(g, nullptr) << "no goto on " << x.debug() << " from " << s;
      if (g == nullptr) return 0;
      s = g->target;
    } else {
      const Action* a = t.action[s].get(x.id);
      EXPECT_NE(a, nullptr) << "no action on " << x.debug() << " from " << s;
      if (a == nullptr) return 0;
      if (a->is<action::Shift>()) {
        s = a->as<action::Shift>().target;
      } else {
        s = a->as<action::Split>().shift.value().target;
      }
    }
  }
  return s;
}

// The cell's action; Skip (which LR builders never make) when empty.
Action at(const GLRTable& t, uint32_t state, uint32_t terminal) {
  const Action* a = t.action.at(state).get(terminal);
  return a ? *a : Action::skip();
}

Symbol T(uint32_t id) { return Symbol::terminal(id); }
Symbol N(uint32_t id) { return Symbol::nonterminal(id); }

GLRTable lalr(const AnalyzedGrammar& g, bool quotient = true) { return build_lalr_table_impl(g, quotient); }
GLRTable lr1(const AnalyzedGrammar& g) {
  LR1Automaton a = build_lr1_item_sets_with_preclosure_reuse(g, true);
  return build_lr1_table(g, a.item_sets, a.transitions);
}

TEST(PendingActionTest, FoldsCellsIntoNormalForm) {
  PendingAction twice;
  twice.reduces = {{5, 2}, {5, 2}};
  EXPECT_EQ(PendingAction::finish(twice), Action::reduce(5, 2));
  PendingAction sr;
  sr.shift = ShiftTarget{3, false};
  sr.reduces = {{1, 1}};
  EXPECT_EQ(PendingAction::finish(sr), Action(action::Split{ShiftTarget{3, false}, {{1, 1}}, false}));
  PendingAction ra;
  ra.reduces = {{1, 1}};
  ra.accept = true;
  EXPECT_EQ(PendingAction::finish(ra), Action(action::Split{std::nullopt, {{1, 1}}, true}));
  PendingAction three;
  three.reduces = {{5, 2}, {3, 1}, {5, 2}};
  EXPECT_EQ(PendingAction::finish(three), Action(action::Split{std::nullopt, {{3, 1}, {5, 2}}, false}));
  EXPECT_FALSE(PendingAction::maybe_finish(PendingAction{}).has_value());
  try {
    (void)PendingAction::finish(PendingAction{});
    FAIL() << "finish of an empty cell must unwind";
  } catch (const invariant::InternalInvariantViolation& v) {
    EXPECT_EQ(v.message, "PendingAction::finish called on an empty action");
  }
}

TEST(PendingActionTest, TableAssemblyRowForms) {
  std::vector<TransitionMap> maps(1);
  for (uint32_t i = 0; i < 9; ++i) maps[0][N(i)] = TransitionTarget{0, false, false};
  PendingTable p = initialize_pending_and_goto(maps);
  EXPECT_TRUE(p.forwarded.empty());
  for (uint32_t t = 0; t < 9; ++t) p.pending[0][t].accept = true;
  AnalyzedGrammar g = analyzed("S -> a", 9);
  GLRTable t = finish_table(g, std::move(p), GlrTableConstruction::Lalr, AdmissionPolicy::ExactSimulation);
  EXPECT_EQ(t.goto_rows[0].form(), SparseRowForm::Large);
  EXPECT_EQ(t.action[0].sparse()->form(), SparseRowForm::Sorted);
}

TEST(LalrTest, SingleTerminalGrammar) {
  AnalyzedGrammar g = analyzed("S -> a", 1);
  GLRTable t = lalr(g);
  ASSERT_EQ(t.num_states, 3u) << t.debug_rows();
  EXPECT_EQ(t.construction, GlrTableConstruction::Lalr);
  EXPECT_EQ(t.admission_policy, AdmissionPolicy::ExactSimulation);
  EXPECT_EQ(at(t, 0, kA), Action::shift(1, false));
  EXPECT_EQ(at(t, 1, kEndOfInput), Action::reduce(0, 1));
  EXPECT_EQ(*t.goto_rows[0].get(0), (ShiftTarget{2, false}));
  EXPECT_EQ(at(t, 2, kEndOfInput), Action::accept());
  EXPECT_TRUE(t.debug().starts_with(
            "GLRTable { action: [Sparse(Inline([(0, Shift(1, false))])), Sparse(Inline([(4294967295, Reduce(0, 1))])), "
            "Sparse(Inline([(4294967295, Accept)]))], goto: [Inline([(0, (2, false))]), "))
      << t.debug();
}

TEST(LalrTest, ChainGrammarReplacesTopAndPopsOne) {
  AnalyzedGrammar g = analyzed("S -> a b c", 3);
  for (const GLRTable& t : {lalr(g), lr1(g)}) {
    EXPECT_EQ(at(t, 0, kA), Action::shift(1, false)) << t.debug_rows();
    const uint32_t after_a = 1;
    const Action* b = t.action[after_a].get(kB);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->as<action::Shift>().replace_top);
    const uint32_t after_b = b->as<action::Shift>().target;
    const Action* c = t.action[after_b].get(kC);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->as<action::Shift>().replace_top);
    EXPECT_EQ(at(t, c->as<action::Shift>().target, kEndOfInput), Action::reduce(0, 1));
  }
  // The canonical item sets: depth 3 after a, 2 after b, 1 after c.
  LR1Automaton a = build_lr1_item_sets_with_preclosure_reuse(g, true);
  ASSERT_EQ(a.item_sets.size(), 5u);
  EXPECT_EQ(a.item_sets[1].begin()->first, (LR1ItemCore{1, 1, 3, false}));
  EXPECT_EQ(a.item_sets[3].begin()->first, (LR1ItemCore{1, 2, 2, false}));
  EXPECT_EQ(a.item_sets[4].begin()->first, (LR1ItemCore{1, 3, 1, false}));
  EXPECT_TRUE(a.transitions[1].at(T(kB)).replace_top);
  EXPECT_TRUE(a.transitions[3].at(T(kC)).replace_top);
  EXPECT_FALSE(a.transitions[0].at(T(kA)).replace_top);
}

// E -> E + T | T; T -> T * F | F; F -> ( E ) | id with + = a, * = b, ( = c,
// ) = d, id = e.
constexpr const char* kExpr = "S -> S a A | A; A -> A b B | B; B -> c S d | e";

TEST(TextbookTest, ExpressionGrammarCells) {
  AnalyzedGrammar g = analyzed(kExpr, 5);
  for (const GLRTable& t : {lalr(g), lr1(g)}) {
    SCOPED_TRACE(t.debug_rows());
    EXPECT_FALSE(t.has_ambiguity());
    // After id at the top level: F -> id . reduces on {+, *, $} (LALR adds ")").
    const uint32_t id = walk(t, {T(kE)});
    for (uint32_t x : {kA, kB, kEndOfInput}) EXPECT_EQ(at(t, id, x), Action::reduce(2, 1));
    EXPECT_EQ(t.action[id].get(kC), nullptr);
    // After E: shift + or accept at the end.
    const uint32_t e = walk(t, {N(0)});
    EXPECT_EQ(at(t, e, kEndOfInput), Action::accept());
    EXPECT_TRUE(t.action[e].get(kA)->is<action::Shift>());
    // After T from the start: reduce E -> T on +, $ ; shift *.
    const uint32_t tt = walk(t, {N(1)});
    EXPECT_EQ(at(t, tt, kA), Action::reduce(0, 1));
    EXPECT_EQ(at(t, tt, kEndOfInput), Action::reduce(0, 1));
    EXPECT_TRUE(t.action[tt].get(kB)->is<action::Shift>());
    // After E + T: reduce E -> E + T popping the two entries it occupies
    // (the + replaced the E entry).
    const uint32_t plus = walk(t, {N(0), T(kA)});
    EXPECT_TRUE(t.action[walk(t, {N(0)})].get(kA)->as<action::Shift>().replace_top);
    const uint32_t ept = t.goto_rows[plus].get(1)->target;
    EXPECT_EQ(at(t, ept, kEndOfInput), Action::reduce(0, 2));
    // Inside parentheses the end of input is no lookahead (canonical and LALR).
    const uint32_t inner_id = walk(t, {T(kC), T(kE)});
    EXPECT_EQ(at(t, inner_id, kD), Action::reduce(2, 1));
  }
}

TEST(TextbookTest, DanglingElseKeepsShiftReduceSplit) {
  // S -> if S | if S else S | x with if = a, else = b, x = c.
  AnalyzedGrammar g = analyzed("S -> a S | a S b S | c", 3);
  for (const GLRTable& t : {lalr(g), lr1(g)}) {
    SCOPED_TRACE(t.debug_rows());
    // The conflict needs an enclosing "if": at the top level only the end
    // of input may follow a complete "if S" (canonical LR(1) keeps it apart).
    const uint32_t s = walk(t, {T(kA), T(kA), N(0)});
    const Action* cell = t.action[s].get(kB);
    ASSERT_NE(cell, nullptr);
    ASSERT_TRUE(cell->is<action::Split>()) << cell->debug();
    const auto& split = cell->as<action::Split>();
    ASSERT_TRUE(split.shift.has_value());
    EXPECT_TRUE(split.shift->replace_top);
    // S -> if S completes with depth 1: the S entry replaced nothing, the
    // goto on S from "if" replaced the if entry.
    EXPECT_EQ(split.reduces, (std::vector<ReduceEntry>{{0, 1}}));
    EXPECT_FALSE(split.accept);
    EXPECT_TRUE(t.has_ambiguity());
  }
}

TEST(TextbookTest, AmbiguousBinaryGrammar) {
  AnalyzedGrammar g = analyzed("S -> S a S | b", 2);
  for (const GLRTable& t : {lalr(g), lr1(g)}) {
    SCOPED_TRACE(t.debug_rows());
    const uint32_t s = walk(t, {N(0), T(kA), N(0)});
    EXPECT_EQ(at(t, s, kA), Action(action::Split{ShiftTarget{walk(t, {N(0), T(kA)}), true}, {{0, 2}}, false}));
    EXPECT_EQ(at(t, s, kEndOfInput), Action::reduce(0, 2));
  }
}

TEST(TextbookTest, EpsilonRuleReducesWithPopZero) {
  AnalyzedGrammar g = analyzed("S -> A b; A -> a |", 2);
  for (const GLRTable& t : {lalr(g), lr1(g)}) {
    SCOPED_TRACE(t.debug_rows());
    EXPECT_EQ(at(t, 0, kB), Action::reduce(1, 0));
    EXPECT_EQ(at(t, 0, kA), Action::shift(walk(t, {T(kA)}), false));
    const uint32_t after_a = walk(t, {T(kA)});
    EXPECT_EQ(at(t, after_a, kB), Action::reduce(1, 1));
  }
}

// LALR(1) merges the two "c" states and gets a reduce/reduce conflict that
// canonical LR(1) keeps apart.
constexpr const char* kNotLalr = "S -> a A d | b B d | a B e | b A e; A -> c; B -> c";

TEST(StateCountTest, LalrAndCanonicalDiffer) {
  AnalyzedGrammar g = analyzed(kNotLalr, 5);
  GLRTable l = lalr(g, false);
  GLRTable lq = lalr(g, true);
  GLRTable c = lr1(g);
  EXPECT_EQ(l.num_states, 13u);
  // The quotient joins the four states that reduce a whole S on the end.
  EXPECT_EQ(lq.num_states, 10u);
  EXPECT_EQ(c.num_states, 14u);
  EXPECT_TRUE(l.has_ambiguity());
  EXPECT_FALSE(c.has_ambiguity());
  LR1Automaton a = build_lr1_item_sets_with_preclosure_reuse(g, true);
  GLRTable legacy = build_legacy_row_bisim_table(g, a.item_sets, a.transitions);
  EXPECT_EQ(legacy.num_states, 14u);  // same-core c states have different rows
  auto merged = build_experimental_core_merged_table(g, a.item_sets, a.transitions);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->num_states, 13u);
  EXPECT_EQ(merged->construction, GlrTableConstruction::ExperimentalCoreMerged);
  const uint32_t cs = walk(*merged, {T(kA), T(kC)});
  EXPECT_EQ(at(*merged, cs, kD), Action(action::Split{std::nullopt, {{1, 1}, {2, 1}}, false}));
}

GLRTable table_of(std::vector<std::vector<std::pair<uint32_t, Action>>> rows) {
  GLRTable t;
  t.num_states = static_cast<uint32_t>(rows.size());
  t.num_terminals = 3;
  for (auto& r : rows) t.action.push_back(ActionRow::from_pairs(std::move(r)));
  t.goto_rows.resize(rows.size());
  return t;
}

TEST(SameCoreMergeTest, MergesEqualRowsAndSplitsByTargets) {
  const std::vector<Item> k0{{0, 0, 1}}, k1{{1, 1, 1}}, k2{{2, 1, 1}};
  // 1 and 2 share a core and shift to 3 and 4, which share a core and have
  // equal rows: both pairs merge.
  GLRTable joined = table_of({{{0, Action::shift(1, false)}, {1, Action::shift(2, false)}},
                              {{2, Action::shift(3, true)}},
                              {{2, Action::shift(4, true)}},
                              {{kEndOfInput, Action::reduce(0, 1)}},
                              {{kEndOfInput, Action::reduce(0, 1)}}});
  GLRTable m = merge_same_core_lr1_states(joined, {k0, k1, k1, k2, k2});
  ASSERT_EQ(m.num_states, 3u) << m.debug_rows();
  EXPECT_EQ(at(m, 0, 1), Action::shift(1, false));
  EXPECT_EQ(at(m, 1, 2), Action::shift(2, true));
  // When 3 and 4 differ, 1 and 2 split in the next round.
  GLRTable apart = table_of({{{0, Action::shift(1, false)}, {1, Action::shift(2, false)}},
                             {{2, Action::shift(3, true)}},
                             {{2, Action::shift(4, true)}},
                             {{kEndOfInput, Action::reduce(0, 1)}},
                             {{kEndOfInput, Action::reduce(1, 1)}}});
  EXPECT_EQ(merge_same_core_lr1_states(apart, {k0, k1, k1, k2, k2}).num_states, 5u);
  // Different cores never merge; complete advance rows must agree too.
  EXPECT_EQ(merge_same_core_lr1_states(joined, {k0, k1, k2, k1, k2}).num_states, 5u);
  GLRTable with_advance = joined;
  with_advance.rebuild_advance_rows_from_actions();
  with_advance.advance[4].set(0);
  // 3 and 4 stay apart by their advance rows, and then so do 1 and 2.
  EXPECT_EQ(merge_same_core_lr1_states(with_advance, {k0, k1, k1, k2, k2}).num_states, 5u);
  EXPECT_EQ(core_classes({k0, k1, k1, k2, k1}), (StateMap{0, 1, 1, 3, 1}));
  EXPECT_EQ(nontrivial_partition_members({0, 1, 1, 3, 1}),
            (std::map<uint32_t, std::vector<uint32_t>>{{1, {1, 2, 4}}}));
}

TEST(SameCoreMergeTest, LegacyLimit) {
  AnalyzedGrammar g = analyzed(kExpr, 5);
  LR1Automaton a = build_lr1_item_sets_with_preclosure_reuse(g, true);
  GLRTable canon = build_lr1_table(g, a.item_sets, a.transitions);
  for (const char* v : {"+10", "0", "-5", "word"}) {
    ScopedEnv limit("ZORVANE_SAME_CORE_MAX_PRE_MERGE_STATES", v);
    ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "");
    ::testing::internal::CaptureStderr();
    GLRTable t = build_legacy_row_bisim_table(g, a.item_sets, a.transitions);
    std::string err = ::testing::internal::GetCapturedStderr();
    const bool skipped = std::string(v) == "+10";
    EXPECT_EQ(err.find("same_core_skip_reason=pre_merge_states") != std::string::npos, skipped) << v << err;
    EXPECT_EQ(t.num_states, canon.num_states);
  }
}

TEST(CoreMergedTest, RowFormAgreesWithItemForm) {
  for (const char* text : {kExpr, kNotLalr, "S -> a S | a S b S | c"}) {
    AnalyzedGrammar g = analyzed(text, 5);
    LR1Automaton a = build_lr1_item_sets_with_preclosure_reuse(g, true);
    auto items = build_experimental_core_merged_table(g, a.item_sets, a.transitions);
    ASSERT_TRUE(items);
    for (const char* on : {" TRUE ", "on"}) {
      ScopedEnv env("ZORVANE_DISABLE_DIRECT_CORE_TABLE", on);
      auto rows = build_experimental_core_merged_table(g, a.item_sets, a.transitions);
      ASSERT_TRUE(rows);
      EXPECT_TRUE(*rows == *items) << text << "\n" << rows->debug_rows() << items->debug_rows();
    }
    EXPECT_FALSE(build_experimental_core_merged_table(g, a.item_sets, {}).has_value());
  }
}

TEST(Lr1Test, SwitchesLeaveItemSetsUnchanged) {
  AnalyzedGrammar g = analyzed(kExpr, 5);
  LR1Automaton base = build_lr1_item_sets_with_preclosure_reuse(g, true);
  LR1Automaton no_reuse = build_lr1_item_sets_with_preclosure_reuse(g, false);
  EXPECT_EQ(base.item_sets, no_reuse.item_sets);
  EXPECT_EQ(base.transitions, no_reuse.transitions);
  ScopedEnv env("ZORVANE_DISABLE_LR1_EMISSION_CACHE", "TRUE");
  LR1Automaton no_cache = build_lr1_item_sets_with_preclosure_reuse(g, true);
  EXPECT_EQ(base.item_sets, no_cache.item_sets);
  EXPECT_EQ(base.transitions, no_cache.transitions);
  for (size_t s = 0; s < base.item_sets.size(); ++s) {
    for (size_t r = s + 1; r < base.item_sets.size(); ++r) EXPECT_NE(base.item_sets[s], base.item_sets[r]);
  }
}

TEST(LalrTest, SlrShortcutSwitch) {
  AnalyzedGrammar g = analyzed(kNotLalr, 5);
  GLRTable with = lalr(g, false);
  {
    ScopedEnv env("ZORVANE_LALR_TRY_SLR_FAST_PATH", "No");
    EXPECT_EQ(lalr(g, false).debug_rows(), with.debug_rows());
  }
  // SLR-clean expression grammar: FOLLOW lookaheads and the same table.
  AnalyzedGrammar e = analyzed(kExpr, 5);
  GLRTable slr = lalr(e);
  ScopedEnv env("ZORVANE_LALR_TRY_SLR_FAST_PATH", "off");
  EXPECT_EQ(lalr(e).debug_rows(), slr.debug_rows());
}

std::string stderr_of(const std::function<void()>& f) {
  ScopedEnv profile("ZORVANE_PROFILE_COMPILE", "");
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

TEST(ProfileTest, BuilderLines) {
  AnalyzedGrammar expr = analyzed(kExpr, 5);
  std::string slr = stderr_of([&] { (void)lalr(expr); });
  EXPECT_NE(slr.find("[zorvane/profile][lalr_detail] try_slr=true selected_slr=true slr_conflict=false "), std::string::npos)
      << slr;
  EXPECT_NE(slr.find(" lookahead_ms=0.000 "), std::string::npos);
  EXPECT_NE(slr.find(" transitions="), std::string::npos);
  std::string full = stderr_of([&] { (void)lalr(analyzed(kNotLalr, 5)); });
  EXPECT_NE(full.find("[zorvane/profile][lalr_lookahead] states=13 "), std::string::npos) << full;
  EXPECT_NE(full.find("selected_slr=false slr_conflict=true"), std::string::npos);
  std::string items = stderr_of([&] { (void)build_lr1_item_sets_with_preclosure_reuse(expr, false); });
  EXPECT_NE(items.find("[zorvane/profile][lr1_item_sets] states="), std::string::npos) << items;
  EXPECT_NE(items.find(" preclosure_reuses=0 "), std::string::npos);
  EXPECT_NE(items.find("cached_emissions=true"), std::string::npos);
  ScopedEnv cache_off("ZORVANE_DISABLE_LR1_EMISSION_CACHE", " on ");
  std::string no_cache = stderr_of([&] { (void)lr1(expr); });
  EXPECT_NE(no_cache.find("cached_emissions=false"), std::string::npos) << no_cache;
  EXPECT_NE(no_cache.find("[zorvane/profile][lr1_table] init_ms="), std::string::npos);
}

TEST(BudgetTest, CanonicalLr1StopsWithResourceLimit) {
  AnalyzedGrammar g = analyzed(kExpr, 5);
  auto r = build_table_with_direct_regular_policy(g, GlrTableConstruction::LegacyRowBisim, false,
                                                  Lr1Budget{5, 1u << 24});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Compilation);
  EXPECT_EQ(r.error().message(), "resource limit exceeded: canonical LR(1) construction exceeded 5 states");
  auto items = build_table_with_direct_regular_policy(g, GlrTableConstruction::LegacyRowBisim, false,
                                                      Lr1Budget{1000, 20});
  ASSERT_FALSE(items.has_value());
  EXPECT_EQ(items.error().message(), "resource limit exceeded: canonical LR(1) construction exceeded 20 items");
  auto lalr_states = build_table_with_direct_regular_policy(g, GlrTableConstruction::Lalr, false, Lr1Budget{5, 1u << 24});
  ASSERT_FALSE(lalr_states.has_value());
  EXPECT_EQ(lalr_states.error().message(), "resource limit exceeded: LR(0) construction exceeded 5 states");
}

TEST(DeterminismTest, OneAndFourThreadsGiveIdenticalTables) {
  // Wide enough that the parallel paths run (many frontier states).
  std::string text = kExpr;
  for (int i = 0; i < 12; ++i) text += "; B -> c " + std::string(1, static_cast<char>('C' + i)) + " d";
  for (int i = 0; i < 12; ++i) {
    text += "; " + std::string(1, static_cast<char>('C' + i)) + " -> S a e | e | A b " +
            std::string(1, static_cast<char>('C' + (i + 1) % 12));
  }
  AnalyzedGrammar g = analyzed(text, 5);
  for (GlrTableConstruction c : {GlrTableConstruction::LegacyRowBisim, GlrTableConstruction::Lalr,
                                 GlrTableConstruction::ExperimentalCoreMerged}) {
    tbb::task_arena one(1), four(4);
    auto a = one.execute([&] { return build_table_with_direct_regular_policy(g, c, false); });
    auto b = four.execute([&] { return build_table_with_direct_regular_policy(g, c, false); });
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->debug_rows(), b->debug_rows());
    EXPECT_TRUE(*a == *b);
  }
}

}  // namespace
}  // namespace zorvane::glr
