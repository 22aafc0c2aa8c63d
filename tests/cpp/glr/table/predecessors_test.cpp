// Predecessor canonicalisation in stack-shift cells, the runtime predecessor
// map, and the normal form of stack-shift lists under a state map.
#include <gtest/gtest.h>

#include "glr/table/table_test_support.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/glr/table/predecessors.hpp"
#include "zorvane/glr/table/row_merge.hpp"

namespace zorvane::glr {
namespace {

using namespace testing;
using test_support::ScopedEnv;

constexpr uint32_t kE = 0, kF = 1;

// Ten states; cells on terminal 0 (and the end of input) of state 0 hold
// [pop 0, pushes [3, 9]], [pop 0, pushes [4, 9]].
GLRTable superset_table(GotoRow goto3, GotoRow goto4) {
  GLRTable t;
  t.num_states = 10;
  t.num_terminals = 2;
  t.action.resize(10);
  t.goto_rows.resize(10);
  const Action cell(action::StackShifts{{{0, {3, 9}}, {0, {4, 9}}}});
  (void)t.action[0].insert(0, cell);
  (void)t.action[0].insert(1, cell);
  (void)t.action[0].insert(kEndOfInput, cell);
  t.goto_rows[3] = std::move(goto3);
  t.goto_rows[4] = std::move(goto4);
  return t;
}

GotoRow gotos(std::vector<std::pair<uint32_t, ShiftTarget>> e) { return GotoRow::from_pairs(std::move(e)); }

TEST(PredecessorTest, GotoSupersetUnifiesAlternatives) {
  const GotoRow e5 = gotos({{kE, {5, false}}});
  const GotoRow e5f6 = gotos({{kE, {5, false}}, {kF, {6, false}}});
  const Action collapsed(action::StackShifts{{{0, {4, 9}}}});
  const Action original(action::StackShifts{{{0, {3, 9}}, {0, {4, 9}}}});
  BitSet except(2);
  except.set(1);
  {
    GLRTable t = superset_table(e5, e5f6);
    canonicalize_stack_shift_predecessors_except(t, except);
    EXPECT_EQ(*t.action[0].get(0), collapsed);
    EXPECT_EQ(*t.action[0].get(kEndOfInput), collapsed);  // never exempt
    EXPECT_EQ(*t.action[0].get(1), original);            // exempt terminal
  }
  struct Case {
    const char* name;
    GotoRow g3, g4;
  };
  const std::vector<Case> unchanged = {
      {"empty goto row", GotoRow(), e5f6},
      {"flags differ", gotos({{kE, {5, true}}}), e5f6},
      {"targets differ", gotos({{kE, {7, false}}}), e5f6},
  };
  for (const Case& c : unchanged) {
    GLRTable t = superset_table(c.g3, c.g4);
    canonicalize_stack_shift_predecessors_except(t, BitSet(2));
    EXPECT_EQ(*t.action[0].get(0), original) << c.name;
  }
  {
    ScopedEnv off("ZORVANE_DISABLE_STACK_SHIFT_PREDECESSOR_CANONICALIZATION", "yes");
    GLRTable t = superset_table(e5, e5f6);
    canonicalize_stack_shift_predecessors_except(t, BitSet(2));
    EXPECT_EQ(*t.action[0].get(0), original);
  }
}

TEST(PredecessorTest, OnlyOnePositionMayDiffer) {
  GLRTable t = superset_table(gotos({{kE, {5, false}}}), gotos({{kE, {5, false}}, {kF, {6, false}}}));
  const std::vector<std::vector<StackShift>> kept = {
      {{0, {3, 8, 9}}, {0, {4, 7, 9}}},  // two predecessor positions
      {{0, {3}}, {0, {4}}},              // the top
      {{0, {3, 9}}, {1, {4, 9}}},        // pop
      {{0, {3, 9}}, {0, {4, 9, 9}}},     // length
  };
  for (std::vector<StackShift> list : kept) {
    const auto before = list;
    canonicalize_stack_shift_predecessors_by_goto_superset(t, list);
    EXPECT_EQ(list, before);
  }
  // The earlier alternative takes the larger row too.
  std::vector<StackShift> rev = {{0, {3, 9}}, {0, {4, 9}}};
  std::swap(rev[0], rev[1]);
  canonicalize_stack_shift_predecessors_by_goto_superset(t, rev);
  EXPECT_EQ(rev[0].pushes, (std::vector<uint32_t>{4, 9}));
  EXPECT_EQ(rev[1].pushes, (std::vector<uint32_t>{4, 9}));
}

TEST(PredecessorTest, RuntimePredecessorMap) {
  GLRTable t;
  t.num_states = 8;
  t.action.resize(8);
  t.goto_rows.resize(8);
  (void)t.action[2].insert(0, Action::shift(5, false));
  (void)t.action[5].insert(0, Action::shift(7, true));
  std::vector<std::vector<uint32_t>> origins;
  for (uint32_t s = 0; s < 8; ++s) origins.push_back({s});
  auto with = build_runtime_state_predecessors(t, 6, origins);
  EXPECT_EQ(with[5], (std::vector<uint32_t>{2}));
  EXPECT_EQ(with[7], (std::vector<uint32_t>{2}));
  auto without = build_runtime_state_predecessors(t, 0, origins);
  EXPECT_TRUE(without[7].empty());
}

TEST(PredecessorTest, NormalisedRemappedStackShifts) {
  const StateMap map = {0, 1, 2, 5, 5, 5};
  auto one = normalized_remapped_stack_shifts({{1, {3}}, {1, {4}}}, map);
  EXPECT_EQ(one.size(), 1u);
  auto order = normalized_remapped_stack_shifts({{1, {2, 0}}, {1, {0}}, {0, {5}}, {1, {2}}}, map);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], (StackShift{0, {5}}));
  EXPECT_EQ(order[1], (StackShift{1, {0}}));
  EXPECT_EQ(order[2], (StackShift{1, {2}}));
  EXPECT_EQ(order[3], (StackShift{1, {2, 0}}));
}

}  // namespace
}  // namespace zorvane::glr
