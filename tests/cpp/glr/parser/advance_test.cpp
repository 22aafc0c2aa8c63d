// The advance on hand-built tables: deterministic mode, nondeterministic
// mode, the dispatch, the control closure and its limit, the profile, the
// reference checks and the parser's environment reader.
#include <gtest/gtest.h>

#include "glr/parser/parser_test_support.hpp"
#include "zorvane/glr/parser/advance.hpp"
#include "zorvane/glr/parser/advance_modes.hpp"
#include "zorvane/glr/parser/parser_env.hpp"
#include "zorvane/invariant/invariant.hpp"

namespace zorvane::glr {
namespace {

using testing::gss_of;
using testing::Stacks;
using testing::stacks_of;
using testing::TableBuilder;

constexpr uint32_t kX = 0;  // the terminal advanced on

// State 7 reduces nonterminal 0 by one state; 3 goes to 9 on it; 9 shifts 12.
GLRTable reduce_then_shift_table(bool replace_goto) {
  TableBuilder b(13, 1);
  b.cell(7, kX, Action::reduce(0, 1)).go(3, 0, 9, replace_goto).cell(9, kX, Action::shift(12, false));
  return b.build();
}

TEST(Deterministic, ReducesThenShiftsOnOnePath) {
  for (bool replace : {false, true}) {
    GLRTable t = reduce_then_shift_table(replace);
    ParserGSS g = ParserGSS::from_single_stack({0, 3, 7}, TerminalsDisallowed());
    ASSERT_TRUE(advance_deterministically(t, g, kX));
    EXPECT_EQ(stacks_of(g), replace ? (Stacks{{0, 9, 12}}) : (Stacks{{0, 3, 9, 12}}));
    EXPECT_EQ(stacks_of(advance_stacks(t, ParserGSS::from_single_stack({0, 3, 7}, {}), kX)),
              stacks_of(g));
  }
}

// A single stack whose root is a branch node (no virtual-stack view).
ParserGSS branch_rooted_stack(uint32_t length) {
  std::vector<uint32_t> below(length - 1, 3);
  ParserGSS inner = ParserGSS::from_single_stack(below, TerminalsDisallowed());
  UpperOrd<TerminalsDisallowed> ord;
  ord.insert(inner.max_depth(), inner.root());
  UpperChildren<TerminalsDisallowed> ch;
  ch.insert(9, ord);
  return ParserGSS(new_branch<TerminalsDisallowed>(std::move(ch), std::nullopt));
}

TEST(Deterministic, SinglePathViewUpToSixtyFourStates) {
  GLRTable t = reduce_then_shift_table(false);
  ParserGSS g64 = branch_rooted_stack(64);
  ASSERT_FALSE(try_virtual_stack(g64));
  ParserGSS g = g64;
  EXPECT_TRUE(advance_deterministically(t, g, kX));
  EXPECT_EQ(stacks_of(g).at(0).back(), 12u);
  ParserGSS g65 = branch_rooted_stack(65);
  g = g65;
  EXPECT_FALSE(advance_deterministically(t, g, kX));
  EXPECT_TRUE(g.eq(g65));
  EXPECT_EQ(stacks_of(advance_stacks(t, g65, kX)).at(0).size(), 66u);
}

TEST(Deterministic, UndecidedCellsAndDeadStacks) {
  TableBuilder b(6, 2);
  b.cell(1, kX, Action::reduce(0, 1)).cell(2, kX, Action::accept()).go(0, 0, 2);
  b.cell(3, kX, Action::skip()).cell(4, kX, Action::reduce(1, 1));
  GLRTable t = b.build();
  ParserGSS g = ParserGSS::from_single_stack({0, 1}, {});
  EXPECT_FALSE(advance_deterministically(t, g, kX));  // Accept after one reduction
  EXPECT_EQ(stacks_of(g), (Stacks{{0, 2}}));
  g = ParserGSS::from_single_stack({0, 3}, {});
  EXPECT_TRUE(advance_deterministically(t, g, kX));  // Skip keeps the stack
  EXPECT_EQ(stacks_of(g), (Stacks{{0, 3}}));
  g = ParserGSS::from_single_stack({0, 4}, {});
  EXPECT_FALSE(advance_deterministically(t, g, kX));  // no goto: every stack dies
  EXPECT_TRUE(g.is_empty());
  // A crossing reduction where no exposed state has a goto.
  ParserGSS crossing = gss_of({{5, 1}, {5, 2}}).push(4);
  EXPECT_FALSE(advance_deterministically(t, crossing, kX));
  EXPECT_TRUE(crossing.is_empty());
}

TEST(Nondeterministic, SplitShiftAndReducesAllSurvive) {
  // State 1 on x: split { shift 5 (replace), reduce A/1 }; 0 -A-> 2; 2 shifts 6.
  TableBuilder b(7, 1);
  b.cell(1, kX, action::Split{ShiftTarget{5, true}, {ReduceEntry{0, 1}}, false});
  b.go(0, 0, 2).cell(2, kX, Action::shift(6, false));
  GLRTable t = b.build();
  ParserGSS g = ParserGSS::from_single_stack({0, 1}, {});
  EXPECT_EQ(stacks_of(advance_stacks(t, g, kX)), (Stacks{{0, 2, 6}, {0, 5}}));
  t.forwarded_shifts.insert({1, kX});
  EXPECT_EQ(stacks_of(advance_stacks(t, g, kX)), (Stacks{{0, 1, 5}, {0, 2, 6}}));
  EXPECT_EQ(stacks_of(concrete_reference_advance(t, g, kX)), (Stacks{{0, 1, 5}, {0, 2, 6}}));
}

TEST(Nondeterministic, ReduceFansOutToExposedStates) {
  // Three exposed states, two with a goto; a chain of passes.
  TableBuilder b(12, 1);
  b.cell(4, kX, Action::reduce(0, 1));
  b.go(1, 0, 7).go(2, 0, 8);
  b.cell(7, kX, Action::reduce(1, 1)).go(1, 1, 9).cell(9, kX, Action::shift(10, false));
  b.cell(8, kX, Action::shift(11, false));
  GLRTable t = b.build();
  ParserGSS g = gss_of({{0, 1, 4}, {0, 2, 4}, {0, 3, 4}, {0, 5}});
  b.cell(5, kX, Action::shift(6, false));
  t = b.build();
  Stacks want = {{0, 1, 9, 10}, {0, 2, 8, 11}, {0, 5, 6}};
  EXPECT_EQ(stacks_of(advance_stacks(t, g, kX)), want);
  EXPECT_EQ(stacks_of(advance_nondeterministically(t, g, kX)), want);
  EXPECT_EQ(stacks_of(concrete_reference_advance(t, g, kX)), want);
  assert_advance_matches_concrete_reference(t, g, kX, advance_stacks(t, g, kX));
  assert_advance_distributes_over_concrete_paths(t, g, kX, advance_stacks(t, g, kX));
  auto [profiled, prof] = advance_stacks_profiled(t, g, kX);
  EXPECT_EQ(stacks_of(profiled), want);
  EXPECT_TRUE(prof.nondeterministic_entered);
  EXPECT_GE(prof.n_nondet_waves, 1u);
  EXPECT_EQ(prof.top_states, 2u);
}

TEST(Nondeterministic, ReductionCycleIsAResourceLimitError) {
  // 1 reduces to A, 0 -A-> 1: a cycle without a shift.
  TableBuilder b(2, 1);
  b.cell(1, kX, Action::reduce(0, 1)).go(0, 0, 1);
  GLRTable t = b.build();
  for (const ParserGSS& g : {gss_of({{0, 1}}), gss_of({{0, 1}, {0, 0, 1}})}) {
    Result<ParserGSS> r = try_advance_stacks(t, g, kX);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Compilation);
    EXPECT_NE(r.error().message().find("resource limit exceeded"), std::string::npos);
  }
}

TEST(Dispatch, DirectCasesAndFrontierShifts) {
  TableBuilder b(10, 2);
  b.cell(1, kX, Action::shift(5, true)).cell(2, kX, Action::shift(6, false));
  b.cell(3, kX, Action::reduce(0, 1));
  GLRTable t = b.build();
  EXPECT_EQ(stacks_of(advance_stacks(t, gss_of({{0, 1}, {4, 1}}), kX)), (Stacks{{0, 5}, {4, 5}}));
  EXPECT_EQ(stacks_of(advance_stacks(t, gss_of({{0, 1}, {0, 2}, {0, 7}}), kX)),
            (Stacks{{0, 2, 6}, {0, 5}}));
  EXPECT_FALSE(advance_pure_frontier_shifts(t, gss_of({{0, 1}}), kX));
  EXPECT_FALSE(advance_pure_frontier_shifts(t, gss_of({{0, 1}, {0, 3}}), kX));
  EXPECT_TRUE(advance_stacks(t, gss_of({{0, 7}}), kX).is_empty());
  EXPECT_TRUE(advance_stacks(t, ParserGSS(), kX).is_empty());
}

TEST(Dispatch, UniformFrontierFollowsAtMostFifteenReductions) {
  // 0 -> 1 -> ... chain: state k (1..n) reduces to A_k, the exposed state 0
  // goes to k + 1 on A_k; state n + 1 shifts.
  for (uint32_t n : {15u, 16u}) {
    TableBuilder b(n + 3, 1);
    for (uint32_t k = 1; k <= n; ++k) b.cell(k, kX, Action::reduce(k, 1)).go(0, k, k + 1);
    b.cell(n + 1, kX, Action::shift(n + 2, false));
    GLRTable t = b.build();
    ParserGSS g = gss_of({{0, 1}});
    auto r = try_advance_uniform_deterministic_frontier(t, g, kX);
    EXPECT_EQ(r.has_value(), n == 15);
    EXPECT_EQ(stacks_of(advance_stacks(t, g, kX)), (Stacks{{0, n + 1, n + 2}}));
  }
}

TEST(ControlClosure, ConvergesAndFailsPastItsLimit) {
  TableBuilder b(10, 6);
  b.cell(1, 3, Action::shift(2, false)).cell(4, 0, Action::shift(5, false));
  GLRTable t = b.build();
  t.control_terminals = {3, 5};
  EXPECT_EQ(stacks_of(control_closure(t, gss_of({{0, 1}}))), (Stacks{{0, 1}, {0, 1, 2}}));
  EXPECT_TRUE(control_closure(t, ParserGSS()).is_empty());
  ParserGSS none = gss_of({{0, 4}});
  EXPECT_TRUE(control_closure(t, none).eq(none));
  // A control terminal that can be taken for ever.
  TableBuilder grow(10, 6);
  grow.cell(0, 3, Action::shift(0, false));
  GLRTable g = grow.build();
  g.control_terminals = {5, 3};
  Result<ParserGSS> r = try_advance_stacks(g, gss_of({{0}}), 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "resource limit exceeded: linker control closure did not converge: states=10 "
            "controls={3, 5}");
}

TEST(Profile, RoadsAndExitReasons) {
  TableBuilder b(13, 1);
  b.cell(1, kX, Action::shift(2, false)).cell(4, kX, Action::accept());
  b.cell(7, kX, Action::reduce(0, 1)).go(3, 0, 9).cell(9, kX, Action::shift(12, false));
  GLRTable t = b.build();
  auto [r1, p1] = advance_stacks_profiled(t, gss_of({{0, 1}}), kX);
  EXPECT_TRUE(p1.pure_shift);
  EXPECT_FALSE(p1.deterministic_entered);
  EXPECT_EQ(p1.det_exit_reason, 0u);
  auto [r2, p2] = advance_stacks_profiled(t, gss_of({{0, 4}, {3, 4}}), kX);
  EXPECT_TRUE(r2.is_empty());
  EXPECT_EQ(p2.det_exit_reason, static_cast<uint32_t>(DetExitReason::kAccept));
  EXPECT_EQ(p2.det_exit_state, 4u);
  EXPECT_TRUE(p2.nondeterministic_entered);
  auto [r3, p3] = advance_stacks_profiled(t, gss_of({{0, 4}, {3, 1}}), kX);
  EXPECT_EQ(stacks_of(r3), (Stacks{{3, 1, 2}}));
  EXPECT_EQ(p3.det_exit_reason, static_cast<uint32_t>(DetExitReason::kNoView));
  EXPECT_EQ(p3.vstack_len, 0u);
  AdvanceTraceReduce red = trace_reduce_summary(t, gss_of({{3, 7}, {3, 3, 7}, {1, 7}}), 0, 1);
  EXPECT_EQ(red.goto_sources, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(red.goto_targets, (std::vector<AdvanceTraceGoto>{{3, 9, false}}));
  Action split = action::Split{std::nullopt, {ReduceEntry{0, 1}}, true};
  AdvanceTraceStep step = trace_action_summary(t, 7, gss_of({{3, 7}}), &split);
  EXPECT_EQ(step.action_kind, "split-accept");
  EXPECT_FALSE(step.shift_target);
  EXPECT_EQ(step.reduces.size(), 1u);
}

TEST(Reference, AssertionReportsTheDifference) {
  GLRTable t = reduce_then_shift_table(false);
  ParserGSS before = ParserGSS::from_single_stack({0, 3, 7}, {});
  try {
    assert_advance_matches_concrete_reference(t, before, kX, gss_of({{0, 3, 9}}));
    FAIL() << "no mismatch reported";
  } catch (const invariant::InternalInvariantViolation& e) {
    EXPECT_NE(e.message.find("parser fast-path advance mismatch for terminal 0: construction="),
              std::string::npos);
    EXPECT_NE(e.message.find("before=[([0, 3, 7], "), std::string::npos);
  }
}

TEST(ParserEnv, FlagReader) {
  struct Case {
    std::optional<std::string_view> value;
    bool on;
  };
  const Case cases[] = {{" YES ", true}, {"On", true},     {"TRUE", true},   {"1", true},
                        {"2", false},    {"y", false},     {"enable", false}, {"", false},
                        {"  ", false},   {std::nullopt, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(env_flag_value_enabled(c.value), c.on) << (c.value ? *c.value : "<unset>");
  }
  EXPECT_FALSE(env_flag_enabled("ZORVANE_PARSER_TEST_SURELY_UNSET"));
}

}  // namespace
}  // namespace zorvane::glr
