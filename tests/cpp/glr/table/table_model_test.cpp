// Actions, rows and the table record: equality and hashing, the row forms and
// their conversions, derived rows, ambiguity, markers, composition checks,
// structure validation, pass helpers and pruning.
#include <gtest/gtest.h>

#include "test_support/scoped_env.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/glr/table/pass_helpers.hpp"
#include "zorvane/glr/table/prune.hpp"
#include "zorvane/glr/table/table_env.hpp"

namespace zorvane::glr {
namespace {

using test_support::ScopedEnv;

Action stack_shifts(std::vector<StackShift> l) { return action::StackShifts{std::move(l)}; }

TEST(ActionTest, EqualityHashAndSharing) {
  Action ab = stack_shifts({{1, {2}}, {0, {3}}});
  Action ba = stack_shifts({{0, {3}}, {1, {2}}});
  EXPECT_NE(ab, ba);
  EXPECT_EQ(ab.hash(), stack_shifts({{1, {2}}, {0, {3}}}).hash());
  Action r = Action::replace_shifts({1, 4});
  Action copy = r;
  EXPECT_EQ(copy.as<action::ReplaceShifts>().states.get(), r.as<action::ReplaceShifts>().states.get());
  EXPECT_EQ(copy, r);
  EXPECT_EQ(Action::replace_shifts({1, 4}), r);
  EXPECT_EQ(Action::replace_shifts({1, 4}).hash(), r.hash());
  EXPECT_EQ(Action::shift(3, false).debug(), "Shift(3, false)");
  EXPECT_EQ(Action(action::Split{ShiftTarget{3, false}, {{1, 2}}, false}).debug(),
            "Split { shift: Some((3, false)), reduces: [(1, 2)], accept: false }");
  EXPECT_EQ(Action::accept().debug(), "Accept");
}

TEST(ActionTest, GuardedStackShiftOrderAndDedup) {
  GuardedStackShift x{{{0, {1}}}, 1, {2}}, y{{{0, {1, 2}}}, 1, {2}};
  std::vector<GuardedStackShift> list{x, x, y, x};
  dedup_guarded_stack_shifts(list);
  EXPECT_EQ(list, (std::vector<GuardedStackShift>{x, y, x}));
  std::sort(list.begin(), list.end());
  dedup_guarded_stack_shifts(list);
  EXPECT_EQ(list, (std::vector<GuardedStackShift>{x, y}));
}

TEST(SparseRowTest, FormsAndOrder) {
  SparseRow<int> row;
  for (uint32_t k = 0; k < 8; ++k) row.insert(k, static_cast<int>(k));
  EXPECT_EQ(row.form(), SparseRowForm::Inline);
  EXPECT_EQ(row.insert(3, 30), std::optional<int>(3));
  EXPECT_EQ(row.form(), SparseRowForm::Inline);
  row.insert(8, 8);
  EXPECT_EQ(row.form(), SparseRowForm::Large);
  EXPECT_EQ(*row.get(3), 30);
  row.remove(8);
  EXPECT_EQ(row.form(), SparseRowForm::Large);

  SparseRow<int> abc = SparseRow<int>::from_pairs({{1, 1}, {2, 2}, {3, 3}});
  abc.remove(1);
  EXPECT_EQ(abc.entries(), (std::vector<std::pair<uint32_t, int>>{{3, 3}, {2, 2}}));
  EXPECT_EQ(abc, SparseRow<int>::large_from({{2, 2}, {3, 3}}));
  EXPECT_NE(abc, SparseRow<int>::from_pairs({{2, 2}}));

  SparseRow<int> sorted = SparseRow<int>::from_sorted({{1, 1}, {3, 3}, {5, 5}, {7, 7}, {9, 9}, {11, 11}, {13, 13},
                                                       {15, 15}, {17, 17}});
  EXPECT_EQ(sorted.form(), SparseRowForm::Sorted);
  sorted.insert(4, 4);
  sorted.remove(1);
  EXPECT_EQ(sorted.entries().front().first, 3u);
  EXPECT_EQ(sorted.entries()[1].first, 4u);
}

ActionRow sparse_row(std::vector<std::pair<uint32_t, Action>> entries) {
  return ActionRow::from_pairs(std::move(entries));
}

TEST(ActionRowTest, CompressDefault) {
  std::vector<std::pair<uint32_t, Action>> five, six_same, six_diff;
  for (uint32_t t = 0; t < 5; ++t) five.emplace_back(t, Action::reduce(1, 1));
  for (uint32_t t = 0; t < 6; ++t) six_same.emplace_back(t, Action::reduce(1, 1));
  for (uint32_t t = 0; t < 6; ++t) six_diff.emplace_back(t, Action::reduce(t, 1));
  ActionRow a = sparse_row(five);
  a.compress_default(10);
  EXPECT_EQ(a.form(), ActionRowForm::Sparse);
  ActionRow b = sparse_row(six_same);
  b.compress_default(10);
  ASSERT_EQ(b.form(), ActionRowForm::Default);
  EXPECT_EQ(b.default_form()->exceptions.size(), 4u);
  EXPECT_EQ(b.get(7), nullptr);
  EXPECT_EQ(*b.get(2), Action::reduce(1, 1));
  EXPECT_EQ(b.get(kEndOfInput), nullptr);
  ActionRow c = sparse_row(six_diff);
  c.compress_default(10);
  EXPECT_EQ(c.form(), ActionRowForm::Sparse);
  auto with_eof = six_same;
  with_eof.emplace_back(kEndOfInput, Action::accept());
  ActionRow d = sparse_row(with_eof);
  d.compress_default(10);
  EXPECT_EQ(d.form(), ActionRowForm::Sparse);

  // Insert of the default drops the exception; remove adds a hole.
  b.insert(7, Action::reduce(1, 1));
  EXPECT_EQ(b.default_form()->exceptions.get(7), nullptr);
  EXPECT_EQ(b.remove(7), std::optional<Action>(Action::reduce(1, 1)));
  ASSERT_NE(b.default_form()->exceptions.get(7), nullptr);
  EXPECT_EQ(b.get(7), nullptr);
  b.insert(kEndOfInput, Action::accept());
  EXPECT_EQ(b.form(), ActionRowForm::Sparse);
  EXPECT_EQ(*b.get(kEndOfInput), Action::accept());
  EXPECT_EQ(*b.get(0), Action::reduce(1, 1));

  EXPECT_EQ(b.debug(), "Sparse(Inline([(0, Reduce(1, 1)), (1, Reduce(1, 1)), (2, Reduce(1, 1)), (3, Reduce(1, 1)), "
                      "(4, Reduce(1, 1)), (5, Reduce(1, 1)), (4294967295, Accept)]))")
      << "a default row expanded by an end-of-input insert";
  ActionRow empty(DefaultActions{Action::accept(), {}, 0});
  EXPECT_EQ(empty.debug(), "Default { default: Accept, exceptions: Inline([]), num_terminals: 0 }");
  EXPECT_TRUE(empty.entries().empty());
}

TEST(ActionRowTest, IndexedEntries) {
  auto make = [](uint32_t n, uint32_t first) {
    std::vector<std::pair<uint32_t, Action>> e;
    for (uint32_t i = 0; i < n; ++i) e.emplace_back(first + i, Action::shift(i, false));
    return e;
  };
  EXPECT_EQ(ActionRow::from_indexed_entries(make(8, 0)).form(), ActionRowForm::Sparse);
  EXPECT_EQ(ActionRow::from_indexed_entries(make(255, 0)).form(), ActionRowForm::Sparse);
  EXPECT_EQ(ActionRow::from_indexed_entries(make(9, 16376)).form(), ActionRowForm::Sparse);
  auto repeated = make(9, 0);
  repeated[8].first = 0;
  EXPECT_EQ(ActionRow::from_indexed_entries(repeated).form(), ActionRowForm::Sparse);
  ActionRow ix = ActionRow::from_indexed_entries(make(9, 0));
  ASSERT_EQ(ix.form(), ActionRowForm::Indexed);
  EXPECT_EQ(ix.indexed()->eof_slot, 255);
  EXPECT_EQ(*ix.get(4), Action::shift(4, false));
  EXPECT_EQ(ix.get(20), nullptr);
  auto with_eof = make(9, 0);
  with_eof[3].first = kEndOfInput;
  ActionRow ie = ActionRow::from_indexed_entries(with_eof);
  EXPECT_EQ(ie.indexed()->eof_slot, 3);
  EXPECT_EQ(*ie.get(kEndOfInput), Action::shift(3, false));
  ie.insert(100, Action::accept());
  EXPECT_EQ(ie.form(), ActionRowForm::Sparse);
  EXPECT_EQ(*ie.get(kEndOfInput), Action::shift(3, false));
}

GLRTable two_state_table() {
  GLRTable t;
  t.num_states = 2;
  t.num_terminals = 4;
  t.action.push_back(sparse_row({{2, Action::shift(1, false)}, {kEndOfInput, Action::reduce(0, 1)}}));
  t.action.push_back(sparse_row({{1, Action(action::Split{std::nullopt, {{0, 1}}, true})}}));
  t.goto_rows.resize(2);
  return t;
}

TEST(GlrTableTest, AdvanceRows) {
  GLRTable t = two_state_table();
  t.rebuild_advance_rows_from_actions();
  EXPECT_EQ(t.advance[0], BitSet::from_sparse_u32(5, std::vector<uint32_t>{2, 4}));
  t.rebuild_unconditional_advance_rows();
  EXPECT_EQ(t.unconditional_advance[0], BitSet::from_sparse_u32(4, std::vector<uint32_t>{2}));
  EXPECT_TRUE(t.unconditional_advance[1].is_empty());
  EXPECT_TRUE(t.advance_row_intersects(0, BitSet::from_sparse_u32(5, std::vector<uint32_t>{4})));
  EXPECT_FALSE(t.advance_row_intersects(1, BitSet::from_sparse_u32(5, std::vector<uint32_t>{4})));

  GLRTable e = two_state_table();
  e.extend_advance_rows_from_actions();
  EXPECT_TRUE(e.advance.empty());
  EXPECT_TRUE(e.advance_row_intersects(0, BitSet::from_sparse_u32(5, std::vector<uint32_t>{2})));
  e.advance.push_back(BitSet(5));
  e.extend_advance_rows_from_actions();
  ASSERT_EQ(e.advance.size(), 2u);
  EXPECT_TRUE(e.advance[1].contains(1));
}

TEST(GlrTableTest, Ambiguity) {
  EXPECT_EQ(action_ambiguity(Action(action::Split{ShiftTarget{1, false}, {{0, 1}}, false})),
            (Ambiguity{AmbiguityKind::Split, 2}));
  EXPECT_EQ(action_ambiguity(Action(action::Split{std::nullopt, {{0, 1}}, true})),
            (Ambiguity{AmbiguityKind::Split, 2}));
  auto guarded = [](std::vector<uint32_t> a, uint32_t da, std::vector<uint32_t> b, uint32_t db) {
    return Action(action::GuardedStackShifts{{GuardedStackShift{{{da, a}}, 1, {5}}, GuardedStackShift{{{db, b}}, 1, {6}}}});
  };
  EXPECT_FALSE(action_ambiguity(guarded({1}, 0, {2}, 0)));
  EXPECT_TRUE(action_ambiguity(guarded({1, 2}, 0, {2}, 0)));
  EXPECT_TRUE(action_ambiguity(guarded({1}, 0, {2}, 1)));
  EXPECT_FALSE(action_ambiguity(guarded({}, 0, {2}, 1)));
  EXPECT_FALSE(guarded_stack_shift_constraints({{0, {}}}).has_value());
  auto both = guarded_stack_shift_constraints({{0, {1, 2}}, {0, {2, 3}}});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->at(0), (std::set<uint32_t>{2}));
  GLRTable t = two_state_table();
  EXPECT_TRUE(t.has_ambiguity());
  EXPECT_FALSE(t.has_guarded_stack_shifts());
}

TEST(GlrTableTest, GuardedShiftIndex) {
  GLRTable t = two_state_table();
  t.action[1].insert(3, Action(action::GuardedStackShifts{
                            {GuardedStackShift{{{0, {1, 2}}, {2, {1}}}, 1, {0}}, GuardedStackShift{{}, 0, {1}}}}));
  t.rebuild_guarded_shift_index();
  const GuardedShiftCellIndex& ix = t.guarded_shift_index[1].at(3);
  EXPECT_EQ(ix.guard_pops, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(ix.guard_counts, (std::vector<uint16_t>{2, 0}));
  EXPECT_EQ(ix.unguarded_indices, (std::vector<uint32_t>{1}));
  EXPECT_EQ(ix.by_guard_key.at({0, 2}), (std::vector<uint32_t>{0}));
  EXPECT_TRUE(t.has_guarded_stack_shifts());
}

TEST(GlrTableTest, EmbeddedMarkers) {
  GLRTable t;
  t.rules.push_back(Rule{1, {Symbol::nonterminal(0)}});
  t.nonterminal_display_names = {"A", "S"};
  t.set_embedded_start_nullable(true);
  t.set_embedded_start_nullable(true);
  EXPECT_TRUE(t.embedded_start_nullable());
  t.set_embedded_start_nullable(false);
  EXPECT_EQ(t.nonterminal_display_names[1], "S");
  t.nonterminal_display_names[1] = "S" + std::string(kEmbeddedEndTokenMarker) + "7,,+8,x,9";
  t.set_embedded_start_nullable(true);
  EXPECT_EQ(t.embedded_end_token_ids(), (std::vector<uint32_t>{7, 8, 9}));
  EXPECT_TRUE(t.embedded_start_nullable());
  t.nonterminal_display_names[1] = "S" + std::string(kEmbeddedEndTokenMarker) + "1" +
                                   std::string(kEmbeddedEndTokenMarker) + "7, 8,4294967296";
  EXPECT_EQ(t.embedded_end_token_ids(), (std::vector<uint32_t>{7}));
  GLRTable none;
  EXPECT_FALSE(none.embedded_start_nullable());
  EXPECT_TRUE(none.embedded_end_token_ids().empty());
}

TEST(GlrTableTest, ComposeChecks) {
  std::vector<ActionRow> rows;
  rows.push_back(sparse_row({{kEndOfInput, Action::accept()}}));
  rows.push_back(sparse_row({{kEndOfInput, Action::accept()}}));
  rows.push_back(sparse_row({{kEndOfInput, Action(action::Split{std::nullopt, {{0, 1}}, true})}}));
  EXPECT_EQ(compose::accept_state(rows).error(), "standalone child table must have exactly one EOF accept state, found 2");
  GLRTable t;
  t.num_states = 2;
  t.action.push_back(sparse_row({}));
  t.action.push_back(sparse_row({{kEndOfInput, Action::accept()}}));
  t.goto_rows.resize(2);
  Rule start{1, {Symbol::nonterminal(0)}};
  EXPECT_EQ(compose::subgrammar_child_return_pop(t, nullptr).error(),
            "standalone child table contains no augmented-start rule");
  EXPECT_EQ(compose::subgrammar_child_return_pop(t, &start).error(), "child start row has no goto for its root nonterminal");
  t.goto_rows[0].insert(0, ShiftTarget{1, false});
  EXPECT_EQ(*compose::subgrammar_child_return_pop(t, &start), 2u);
  t.goto_rows[0].insert(0, ShiftTarget{1, true});
  EXPECT_EQ(*compose::subgrammar_child_return_pop(t, &start), 1u);
  t.goto_rows[0].insert(0, ShiftTarget{0, true});
  EXPECT_EQ(compose::subgrammar_child_return_pop(t, &start).error(), "child root goto targets state 0, expected accept state 1");
  Rule bad{1, {Symbol::terminal(2)}};
  EXPECT_EQ(compose::subgrammar_child_return_pop(t, &bad).error(),
            "standalone child augmented-start rule must contain exactly one nonterminal, found [Terminal(2)]");
}

TEST(GlrTableTest, ValidateStructureMessage) {
  GLRTable t;
  t.num_states = 3;
  t.action.resize(3);
  t.goto_rows.resize(3);
  t.action[1].insert(5, Action::shift(3, false));
  try {
    t.validate_structure("after merge");
    FAIL();
  } catch (const invariant::InternalInvariantViolation& v) {
    EXPECT_EQ(v.message, "after merge: state 1 terminal 5 has invalid Action::Shift target 3 >= num_states 3");
  }
  t.action.pop_back();
  try {
    t.validate_structure("x");
    FAIL();
  } catch (const invariant::InternalInvariantViolation& v) {
    EXPECT_EQ(v.message, "x: action row count 2 does not match num_states 3");
  }
}

TEST(EnvReadersTest, Words) {
  {
    ScopedEnv e("ZORVANE_DISABLE_DEFAULT_ACTION_ROWS", " Yes ");
    EXPECT_FALSE(default_action_rows_enabled());
  }
  {
    ScopedEnv e("ZORVANE_DISABLE_DEFAULT_ACTION_ROWS", "2");
    EXPECT_TRUE(default_action_rows_enabled());
  }
  {
    ScopedEnv e("ZORVANE_TEST_FALSE_WORD", "");
    EXPECT_TRUE(env_false_word("ZORVANE_TEST_FALSE_WORD"));
  }
  {
    ScopedEnv e("ZORVANE_TEST_FALSE_WORD", "OFF");
    EXPECT_FALSE(env_false_word("ZORVANE_TEST_FALSE_WORD"));
  }
  for (auto [value, expected] : std::vector<std::pair<const char*, uint64_t>>{
           {"+12", 12}, {" 12", 7}, {"12 ", 7}, {"-1", 7}, {"1e3", 7}, {"0", 7}, {"", 7}}) {
    ScopedEnv e("ZORVANE_TEST_USIZE", value);
    EXPECT_EQ(pass_env_usize("ZORVANE_TEST_USIZE", 7), expected) << value;
  }
  for (auto [value, expected] : std::vector<std::pair<const char*, bool>>{
           {" OFF ", false}, {"False", false}, {"2", true}, {"", false}}) {
    ScopedEnv e("ZORVANE_TEST_FLAG", value);
    EXPECT_EQ(pass_env_flag_enabled("ZORVANE_TEST_FLAG", true), expected) << value;
  }
}

TEST(PassHelpersTest, StackShiftsAndRemapping) {
  EXPECT_FALSE(stack_shift_action({}).has_value());
  EXPECT_EQ(*stack_shift_action({{0, {7}}}), Action::shift(7, false));
  EXPECT_EQ(*stack_shift_action({{1, {7}}}), Action::shift(7, true));
  EXPECT_TRUE(stack_shift_action({{2, {7}}})->is<action::StackShifts>());
  EXPECT_TRUE(stack_shift_action({{0, {7, 8}}})->is<action::StackShifts>());
  EXPECT_EQ(*stack_shift_action({{1, {7}}, {1, {7}}}), Action::shift(7, true));

  StateMap map{0, 1, 2, 5, 5, 5, 6, 7, 8, 9};
  EXPECT_EQ(remap_action_targets(stack_shifts({{1, {3}}, {1, {4}}}), map), stack_shifts({{1, {5}}}));
  StateMap id{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  Action g(action::GuardedStackShifts{{GuardedStackShift{{{0, {9, 2, 9}}}, 1, {3}}}});
  EXPECT_EQ(remap_action_targets(g, id).as<action::GuardedStackShifts>().shifts[0].guards[0].states,
            (std::vector<uint32_t>{2, 9}));
  EXPECT_EQ(remap_action_targets(Action::replace_shifts({4, 1, 4}), id), Action::replace_shifts({1, 4}));
  Action split(action::Split{std::nullopt, {{0, 1}}, true});
  EXPECT_EQ(remap_action_targets(split, map), split);
  EXPECT_THROW(remap_action_targets(Action::shift(10, false), map), invariant::InternalInvariantViolation);

  std::vector<uint8_t> seen(6, 0);
  std::vector<uint32_t> out;
  push_action_targets(stack_shifts({{0, {5, 5, 6}}}), seen, out);
  EXPECT_EQ(out, (std::vector<uint32_t>{5}));
}

TEST(PruneTest, DropsUnreachableAndRenumbers) {
  GLRTable t;
  t.num_states = 3;
  t.action.push_back(sparse_row({{0, Action::shift(2, false)}}));
  t.action.push_back(sparse_row({{0, Action::shift(1, false)}}));
  t.action.push_back(sparse_row({{kEndOfInput, Action::accept()}}));
  t.goto_rows.resize(3);
  t.forwarded_shifts = {{1, 0}, {0, 0}};
  t.direct_regular_wide_frontiers = {{0, 0, {1, 2}}, {0, 0, {2}}};
  t.rebuild_advance_rows_from_actions();
  auto map = prune_unreachable_states_impl(t, true);
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (StateMap{0, 0xFFFFFFFF, 1}));
  EXPECT_EQ(t.num_states, 2u);
  EXPECT_EQ(*t.action[0].get(0), Action::shift(1, false));
  EXPECT_EQ(t.advance.size(), 2u);
  EXPECT_EQ(t.forwarded_shifts, (std::set<std::pair<uint32_t, uint32_t>>{{0, 0}}));
  ASSERT_EQ(t.direct_regular_wide_frontiers.size(), 1u);
  EXPECT_EQ(t.direct_regular_wide_frontiers[0].target_states, (std::vector<uint32_t>{1}));
  EXPECT_EQ(*prune_unreachable_states_impl(t, true), (StateMap{0, 1}));
  GLRTable empty;
  EXPECT_TRUE(prune_unreachable_states_impl(empty, true)->empty());

  // Reachable only through a guard, a non-top push, a replace list or a goto.
  GLRTable r;
  r.num_states = 6;
  r.action.push_back(sparse_row({{0, Action(action::GuardedStackShifts{{GuardedStackShift{{{0, {1}}}, 0, {}}}})},
                                 {1, stack_shifts({{0, {2, 0}}})},
                                 {2, Action::replace_shifts({3})}}));
  r.action.resize(6);
  r.goto_rows.resize(6);
  r.goto_rows[0].insert(0, ShiftTarget{4, false});
  EXPECT_EQ(*prune_unreachable_states_impl(r, true), (StateMap{0, 1, 2, 3, 4, 0xFFFFFFFF}));
}

}  // namespace
}  // namespace zorvane::glr
