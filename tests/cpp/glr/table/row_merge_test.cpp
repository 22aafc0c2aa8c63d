// Row merges: the worked examples of both strategies, the incremental merge
// from a dirty set (its examples and its agreement with the full merge on
// random tables), and a differential check that merging keeps the language
// of core-merged and legacy tables.
#include <gtest/gtest.h>

#include <random>

#include "glr/table/table_test_support.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/glr/table/core_merged.hpp"
#include "zorvane/glr/table/lr1.hpp"
#include "zorvane/glr/table/row_merge.hpp"

namespace zorvane::glr {
namespace {

using namespace testing;
using test_support::ScopedEnv;

using Row = std::vector<std::pair<uint32_t, Action>>;

GLRTable make_table(const std::vector<Row>& rows, uint32_t num_terminals = 4) {
  GLRTable t;
  t.num_terminals = num_terminals;
  t.num_states = static_cast<uint32_t>(rows.size());
  for (const Row& r : rows) {
    t.action.push_back(ActionRow::from_pairs(r));
    t.goto_rows.emplace_back();
  }
  return t;
}

Action sh(uint32_t s) { return Action::shift(s, false); }
Action rd(uint32_t nt, uint32_t pop) { return Action::reduce(nt, pop); }

// State 0 shifts to 1 and 2; 1 and 2 differ only by shifting to 3 and to 4;
// 3 and 4 are equal.
GLRTable chain_example() {
  return make_table({{{0, sh(1)}, {1, sh(2)}}, {{2, sh(3)}}, {{2, sh(4)}}, {{3, rd(0, 2)}}, {{3, rd(0, 2)}}});
}

TEST(RowMergeTest, ChainMergesInEveryStrategy) {
  for (const char* iterative : {static_cast<const char*>(nullptr), "1"}) {
    ScopedEnv force("ZORVANE_FORCE_ITERATIVE_ROW_MERGE", iterative);
    ScopedEnv detail("ZORVANE_PROFILE_GLR_ROW_MERGE_DETAIL", "1");
    GLRTable t = chain_example();
    t.forwarded_shifts = {{3, 1}, {4, 1}, {0, 2}};
    ::testing::internal::CaptureStderr();
    merge_identical_rows(t);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(t.num_states, 3u);
    EXPECT_TRUE(t.action[0].same_entries(ActionRow::from_pairs({{0, sh(1)}, {1, sh(1)}})));
    EXPECT_TRUE(t.action[1].same_entries(ActionRow::from_pairs({{2, sh(2)}})));
    EXPECT_TRUE(t.action[2].same_entries(ActionRow::from_pairs({{3, rd(0, 2)}})));
    EXPECT_EQ(t.forwarded_shifts, (std::set<std::pair<uint32_t, uint32_t>>{{0, 2}, {2, 1}}));
    if (iterative) {
      EXPECT_NE(err.find("iteration=3 states_before=3 states_after=3 changed=false"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find("iteration=1 states_before=5 states_after=4"), std::string::npos) << err;
      EXPECT_NE(err.find("iteration=2 states_before=4 states_after=3"), std::string::npos) << err;
      EXPECT_NE(err.find("iteration=3 states_before=3 states_after=3"), std::string::npos) << err;
      EXPECT_NE(err.find("[row_merge_partition_apply] states_before=5 states_after=3"), std::string::npos);
    }
  }
}

TEST(RowMergeTest, WhatDoesNotMerge) {
  for (const char* iterative : {static_cast<const char*>(nullptr), "1"}) {
    ScopedEnv force("ZORVANE_FORCE_ITERATIVE_ROW_MERGE", iterative);
    // Self-loops: equal only under the assumption that they are equal.
    GLRTable loops = make_table({{{0, sh(1)}, {1, sh(2)}}, {{2, sh(1)}}, {{2, sh(2)}}});
    merge_identical_rows(loops);
    EXPECT_EQ(loops.num_states, 3u);
    GLRTable none = make_table({{{0, sh(1)}}, {{1, rd(0, 1)}}});
    merge_identical_rows(none);
    EXPECT_EQ(none.num_states, 2u);
    GLRTable empty;
    merge_identical_rows(empty);
    EXPECT_EQ(empty.num_states, 0u);
  }
}

TEST(RowMergeTest, ListOrderRowFormsAndIncompleteAdvanceRows) {
  const Action ab(action::StackShifts{{{0, {1}}, {1, {2, 1}}}});
  const Action ba(action::StackShifts{{{1, {2, 1}}, {0, {1}}}});
  GLRTable t = make_table({{{0, ab}}, {{0, ba}}, {{1, rd(0, 1)}}});
  // Differing advance rows are ignored when the count does not match.
  t.advance = {BitSet(5)};
  merge_identical_rows(t);
  EXPECT_EQ(t.num_states, 2u);
  EXPECT_EQ(t.advance.size(), 1u);

  // One Sparse and one Default row with the same cells.
  Row dense;
  for (uint32_t x = 0; x < 4; ++x) dense.emplace_back(x, rd(1, 1));
  GLRTable f = make_table({{{0, sh(1)}, {1, sh(2)}}, dense, dense});
  f.action[1].compress_default(4);
  EXPECT_EQ(row_fingerprint(f.action[1], f.goto_rows[1], nullptr),
            row_fingerprint(f.action[2], f.goto_rows[2], nullptr));
  merge_identical_rows(f);
  EXPECT_EQ(f.num_states, 2u);
}

TEST(IncrementalRowMergeTest, InputsThatDoNothing) {
  GLRTable t = chain_example();
  t.action[1].compress_default(4);
  const GLRTable before = t;
  ScopedEnv detail("ZORVANE_PROFILE_GLR_ROW_MERGE_DETAIL", "1");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(merge_identical_rows_from_dirty(t, std::vector<uint32_t>{}));
  EXPECT_FALSE(merge_identical_rows_from_dirty(t, std::vector<uint32_t>{3, 5}));
  GLRTable one = make_table({{{0, sh(0)}}});
  EXPECT_FALSE(merge_identical_rows_from_dirty(one, std::vector<uint32_t>{0}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(t.debug(), before.debug());
}

TEST(IncrementalRowMergeTest, PropagatesToPredecessorsOfLosers) {
  // 5 and 7 are dirty and equal; 2 and 4 differ only by their targets 5 / 7;
  // 1 and 3 are equal but neither dirty nor predecessors of a merge.
  GLRTable t = make_table({{{0, sh(2)}, {1, sh(4)}, {2, sh(1)}, {3, sh(3)}},
                           {{0, rd(1, 1)}},
                           {{1, sh(5)}},
                           {{0, rd(1, 1)}},
                           {{1, sh(7)}},
                           {{2, rd(0, 2)}},
                           {{3, rd(0, 1)}},
                           {{2, rd(0, 2)}}});
  ScopedEnv detail("ZORVANE_PROFILE_GLR_ROW_MERGE_DETAIL", "1");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(merge_identical_rows_from_dirty(t, std::vector<uint32_t>{7, 5, 5}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("states=8 dirty=3"), std::string::npos) << err;
  EXPECT_NE(err.find("iteration=1 representatives=8 active=2 comparisons=2 merged_groups=1"), std::string::npos)
      << err;
  EXPECT_NE(err.find("iteration=2 representatives=7 active=1 comparisons=1 merged_groups=1"), std::string::npos)
      << err;
  EXPECT_NE(err.find("states_before=8 states_after=6"), std::string::npos) << err;
  ASSERT_EQ(t.num_states, 6u);
  // Survivors 0 1 2 3 5 6: 1 and 3 stay apart (never compared).
  EXPECT_TRUE(t.action[0].same_entries(ActionRow::from_pairs({{0, sh(2)}, {1, sh(2)}, {2, sh(1)}, {3, sh(3)}})));
  EXPECT_TRUE(t.action[2].same_entries(ActionRow::from_pairs({{1, sh(4)}})));
  for (const ActionRow& r : t.action) EXPECT_EQ(r.form(), ActionRowForm::Sparse);
}

// Random tables: fully merge, overwrite some rows (often with copies of
// other rows), then the incremental merge from those states equals a full
// merge of the same table.
TEST(IncrementalRowMergeTest, EqualsFullMergeOnRandomTables) {
  std::mt19937 rng(1217);
  int merged = 0;
  for (int round = 0; round < 300; ++round) {
    const uint32_t n = std::uniform_int_distribution<uint32_t>(2, 12)(rng);
    std::uniform_int_distribution<uint32_t> st(0, n - 1), coin(0, 3), term(0, 2);
    auto random_row = [&] {
      Row r;
      for (uint32_t x = 0; x < 3; ++x) {
        const uint32_t c = coin(rng);
        if (c == 0) r.emplace_back(x, sh(st(rng)));
        if (c == 1) r.emplace_back(x, rd(term(rng), 1));
      }
      return r;
    };
    std::vector<Row> rows;
    for (uint32_t s = 0; s < n; ++s) rows.push_back(random_row());
    GLRTable t = make_table(rows, 3);
    for (uint32_t s = 0; s < n; ++s) {
      if (coin(rng) == 0) t.goto_rows[s].insert(0, ShiftTarget{st(rng), false});
    }
    merge_identical_rows(t);
    const uint32_t m = t.num_states;
    if (m < 2) continue;
    std::uniform_int_distribution<uint32_t> st2(0, m - 1);
    std::vector<uint32_t> dirty;
    const uint32_t changes = std::uniform_int_distribution<uint32_t>(1, 3)(rng);
    for (uint32_t k = 0; k < changes; ++k) {
      const uint32_t d = st2(rng);
      dirty.push_back(d);
      if (coin(rng) < 3) {
        const uint32_t src = st2(rng);
        t.action[d] = t.action[src];
        t.goto_rows[d] = t.goto_rows[src];
      } else {
        Row r;
        for (auto& [x, a] : random_row()) {
          if (const auto* s = a.get_if<action::Shift>()) a = sh(s->target % m);
          r.emplace_back(x, a);
        }
        t.action[d] = ActionRow::from_pairs(r);
      }
    }
    GLRTable full = t;
    merge_identical_rows(full);
    GLRTable inc = t;
    const bool changed = merge_identical_rows_from_dirty(inc, dirty);
    EXPECT_EQ(changed, full.num_states != t.num_states);
    ASSERT_EQ(inc.num_states, full.num_states) << t.debug_rows();
    ASSERT_TRUE(inc == full) << t.debug_rows() << "\nfull:\n" << full.debug_rows() << "\ninc:\n" << inc.debug_rows();
    merged += changed;
  }
  EXPECT_GT(merged, 50);
}

// The merge keeps the accepted strings of legacy and core-merged tables.
TEST(RowMergeDifferentialTest, MergeKeepsTheLanguage) {
  std::mt19937 rng(424242);
  const std::vector<std::string> inputs = all_strings(3, 5);
  int shrunk = 0;
  for (int round = 0; round < 40; ++round) {
    const std::string text = random_grammar(rng);
    AnalyzedGrammar g = analyzed(text, 3);
    LR1Automaton a = build_lr1_item_sets_with_preclosure_reuse(g, true);
    std::vector<GLRTable> tables;
    tables.push_back(build_legacy_row_bisim_table(g, a.item_sets, a.transitions));
    if (auto c = build_experimental_core_merged_table(g, a.item_sets, a.transitions)) tables.push_back(*c);
    for (const GLRTable& before : tables) {
      for (const char* iterative : {static_cast<const char*>(nullptr), "1"}) {
        ScopedEnv force("ZORVANE_FORCE_ITERATIVE_ROW_MERGE", iterative);
        GLRTable after = before;
        merge_identical_rows(after);
        after.validate_structure("merged");
        shrunk += after.num_states < before.num_states;
        for (const std::string& s : inputs) {
          const auto want = recognise(before, word(s));
          if (!want) break;
          ASSERT_EQ(recognise(after, word(s)), want) << s << " for " << text << "\n" << before.debug_rows();
        }
      }
    }
  }
  EXPECT_GT(shrunk, 0);
}

}  // namespace
}  // namespace zorvane::glr
