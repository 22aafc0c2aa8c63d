// Nested group operations and compile plans.
#include <gtest/gtest.h>

#include <cstdlib>

#include "rewrite_test_util.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/compiler/compile_plan.hpp"
#include "zorvane/lexer/compiler/expr_dfa.hpp"
#include "zorvane/lexer/compiler/nested_group_ops.hpp"

namespace zorvane::lexer {
namespace {

using namespace testing;

Expr A() { return lit("a"); }
Expr B() { return cls("ab"); }
Expr C() { return rep(lit("b"), 0, 2); }
Expr D() { return seq({lit("a"), cls("bc")}); }

TEST(NestedGroupOps, SplitTopLevel) {
  SplitGroupOps s = split_top_level_group_ops(
      Expr::intersect(Expr::exclude(Expr::intersect(A(), B()), C()), D()));
  EXPECT_EQ(s.base, A());
  EXPECT_EQ(s.exclusions, (std::vector<Expr>{C()}));
  EXPECT_EQ(s.intersections, (std::vector<Expr>{B(), D()}));

  Expr plain = seq({A(), B()});
  SplitGroupOps p = split_top_level_group_ops(plain);
  EXPECT_EQ(p.base, plain);
  EXPECT_TRUE(p.exclusions.empty() && p.intersections.empty());

  SplitGroupOps sh = split_top_level_group_ops(Expr::shared(Expr::intersect(A(), B())));
  EXPECT_EQ(sh.base, A());
  EXPECT_EQ(sh.intersections, (std::vector<Expr>{B()}));

  Expr shared_seq = Expr::shared(seq({A(), B()}));
  SplitGroupOps ss = split_top_level_group_ops(shared_seq);
  EXPECT_EQ(ss.base.kind(), ExprKind::Shared);
  EXPECT_EQ(ss.base, shared_seq);
}

TEST(NestedGroupOps, Counts) {
  Expr e = Expr::intersect(Expr::exclude(A(), B()), rep(Expr::intersect(C(), D()), 0, 3));
  EXPECT_EQ(group_op_node_count(e), 3u);
  EXPECT_TRUE(expr_contains_group_op(e));
  EXPECT_FALSE(expr_contains_group_op(seq({A(), Expr::shared(rep(B(), 0, 1))})));
  ExprCountMap counts;
  count_nested_group_ops(e, counts);
  EXPECT_EQ(counts.size(), 3u);
  for (const auto& [key, n] : counts) EXPECT_EQ(n, 1u) << key.debug();
  EXPECT_TRUE(counts.contains(Expr::exclude(A(), B())));
}

TEST(NestedGroupOps, LiftSingleIntersection) {
  auto lifted = lift_single_nested_intersection(seq({lit("x"), Expr::intersect(A(), B()), lit("y")}));
  ASSERT_TRUE(lifted.has_value());
  EXPECT_EQ(*lifted, Expr::intersect(optimize(seq({lit("x"), A(), lit("y")})),
                                     optimize(seq({lit("x"), B(), lit("y")}))));
  EXPECT_TRUE(lift_single_nested_intersection(seq({Expr::shared(Expr::intersect(A(), B()))})));
  EXPECT_FALSE(lift_single_nested_intersection(
      seq({Expr::shared(Expr::shared(Expr::intersect(A(), B())))})));
  EXPECT_FALSE(lift_single_nested_intersection(
      seq({Expr::intersect(A(), B()), Expr::intersect(C(), D())})));
  EXPECT_FALSE(lift_single_nested_intersection(seq({})));
  EXPECT_FALSE(lift_single_nested_intersection(Expr::intersect(A(), B())));
}

TEST(NestedGroupOps, RebuildSingleVisibleGroup) {
  std::vector<Expr> comps{A(), B(), C()};
  GroupRelationTable excl{{0, {2}}};
  GroupRelationTable inter{{0, {1}}};
  auto e = rebuild_single_visible_group_expression(comps, excl, inter);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, optimize(Expr::intersect(Expr::exclude(A(), C()), B())));

  EXPECT_FALSE(rebuild_single_visible_group_expression(comps, {{1, {2}}}, inter));
  EXPECT_FALSE(rebuild_single_visible_group_expression(comps, {{0, {1, 2}}}, inter));
  EXPECT_FALSE(rebuild_single_visible_group_expression(comps, {{0, {0, 2}}}, inter));
  EXPECT_FALSE(rebuild_single_visible_group_expression(comps, {{0, {5}}}, inter));
  EXPECT_FALSE(rebuild_single_visible_group_expression(comps, excl, {}));
  EXPECT_FALSE(rebuild_single_visible_group_expression({}, {}, {}));
}

TEST(NestedGroupOps, MaterializeCompilesEachDistinctOperationOnce) {
  Expr nested = Expr::exclude(rep(cls("ab"), 1, 3), lit("ab"));
  Expr e = seq({nested, lit("-"), rep(nested, 0, 1)});
  NestedGroupOpCache cache;
  Expr m = materialize_nested_group_ops(e, cache);
  EXPECT_EQ(cache.misses, 1u);
  EXPECT_EQ(cache.hits, 1u);
  EXPECT_EQ(cache.entries.size(), 1u);
  EXPECT_FALSE(expr_contains_group_op(m));
  DFA dfa = compile_expr_to_dfa(m);
  for (const std::string& w : all_strings("ab-", 5)) EXPECT_EQ(dfa_accepts(dfa, w), ref_matches(e, w)) << w;
}

TEST(NestedGroupOps, SharedNodesKeepTheirHandleUnlessLowered) {
  auto handle = std::make_shared<const Expr>(seq({A(), B()}));
  NestedGroupOpCache cache;
  Expr kept = materialize_nested_group_ops(Expr::shared(handle), cache);
  ASSERT_EQ(kept.kind(), ExprKind::Shared);
  EXPECT_EQ(kept.as<Expr::SharedNode>()->expr.get(), handle.get());

  Expr lowered = materialize_nested_group_ops(
      Expr::shared(seq({A(), Expr::intersect(B(), C())})), cache);
  EXPECT_EQ(lowered.kind(), ExprKind::Seq);
  EXPECT_EQ(lowered.as<Expr::SeqNode>()->items[1].kind(), ExprKind::Dfa);
}

TEST(NestedGroupOps, SharedChainsLowerToTheInnermostExpression) {
  // However many wrappers, a Shared chain around a group operation comes back
  // as the materialised inner expression (each wrapper would be replaced).
  Expr inner = seq({A(), Expr::exclude(rep(cls("ab"), 1, 3), lit("ab"))});
  Expr chain = inner;
  for (int i = 0; i < 1000; ++i) chain = Expr::shared(std::move(chain));
  NestedGroupOpCache cache;
  Expr lowered = materialize_nested_group_ops(chain, cache);
  ASSERT_EQ(lowered.kind(), ExprKind::Seq);
  EXPECT_FALSE(expr_contains_group_op(lowered));
  EXPECT_EQ(cache.misses, 1u);
  DFA dfa = compile_expr_to_dfa(lowered);
  for (const std::string& w : all_strings("ab", 5)) {
    EXPECT_EQ(dfa_accepts(dfa, w), ref_matches(inner, w)) << w;
  }
}

TEST(NestedGroupOps, HostileNestingFailsBeforeCopyingSubtrees) {
  // Right-nested exclusions copy their right operand at every level; a tree
  // deeper than the walk guard must be refused up front (one linear pass),
  // not after thousands of subtree copies. Every entry is checked.
  Expr e = lit("a");
  for (int i = 0; i < 200000; ++i) {
    e = Expr::exclude(rep(cls("ab"), 0, std::nullopt), std::move(e));
  }
  std::vector<Expr> one;
  one.push_back(seq({lit("x"), e}));
  NestedGroupOpCache cache;
  EXPECT_THROW(materialize_nested_group_ops(one[0], cache), invariant::CompilationResourceLimit);
  EXPECT_EQ(cache.misses, 0u);
  EXPECT_THROW(build_exclusion_compile_plan_with_labels(one, std::nullopt),
               invariant::CompilationResourceLimit);
  EXPECT_THROW(compile_terminal_expr_dfa(one[0]), invariant::CompilationResourceLimit);
  Expr shared = lit("a");
  for (int i = 0; i < 100000; ++i) shared = Expr::shared(std::move(shared));
  EXPECT_THROW(compile_terminal_expr_dfa(shared), invariant::CompilationResourceLimit);
  EXPECT_THROW(compile_expr_to_dfa(shared), invariant::CompilationResourceLimit);
  // Within the limit the same shape compiles.
  Expr ok = lit("a");
  for (int i = 0; i < 40; ++i) ok = Expr::exclude(rep(cls("ab"), 0, std::nullopt), std::move(ok));
  DFA dfa = compile_terminal_expr_dfa(seq({lit("x"), ok}));
  for (const std::string& w : all_strings("abx", 3)) {
    EXPECT_EQ(dfa_accepts(dfa, w), ref_matches(seq({lit("x"), ok}), w)) << w;
  }
}

TEST(NestedGroupOps, ExclusionRoutesAgreeWithReference) {
  // A class operand goes to the plan route; a sequence operand tries the dense exclusion first.
  for (const Expr& right : {cls("b"), seq({lit("a"), rep(lit("b"), 0, 1)}), rep(lit("ab"), 1, 2)}) {
    Expr node = Expr::exclude(rep(cls("ab"), 0, 4), right);
    NestedGroupOpCache cache;
    Expr m = materialize_nested_group_ops(node, cache);
    ASSERT_EQ(m.kind(), ExprKind::Dfa);
    DFA dfa = compile_expr_to_dfa(m);
    for (const std::string& w : all_strings("ab", 6)) EXPECT_EQ(dfa_accepts(dfa, w), ref_matches(node, w)) << w;
  }
}

TEST(CompilePlan, SingleExclusionWithLabels) {
  std::vector<Expr> exprs{Expr::exclude(A(), B())};
  std::vector<std::string> labels{"t"};
  ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels(exprs, labels);
  EXPECT_EQ(plan.groups, (std::vector<Expr>{A(), B()}));
  EXPECT_EQ(plan.exclusions, (GroupRelationTable{{0, {1}}}));
  EXPECT_TRUE(plan.intersections.empty());
  EXPECT_EQ(plan.visible_groups, 1u);
  EXPECT_FALSE(plan.local_small_product);
  ASSERT_TRUE(plan.labels.has_value());
  EXPECT_EQ(*plan.labels, (std::vector<ProductComponentProfileLabel>{
                              {"t", "visible", false}, {"t::exclude#0", "internal_exclusion", false}}));
}

TEST(CompilePlan, ExclusionsNumberBeforeIntersections) {
  // (A & B) - C: A is group 0, C group 1, B group 2.
  std::vector<Expr> exprs{Expr::exclude(Expr::intersect(A(), Expr::shared(B())), C()), D()};
  std::vector<std::string> labels{"x", "y"};
  ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels(exprs, labels);
  EXPECT_EQ(plan.groups, (std::vector<Expr>{A(), D(), C(), Expr::shared(B())}));
  EXPECT_EQ(plan.exclusions, (GroupRelationTable{{0, {2}}}));
  EXPECT_EQ(plan.intersections, (GroupRelationTable{{0, {3}}}));
  EXPECT_EQ(plan.visible_groups, 2u);
  EXPECT_EQ(*plan.labels, (std::vector<ProductComponentProfileLabel>{
                              {"x", "visible", true},
                              {"y", "visible", false},
                              {"x::exclude#0", "internal_exclusion", false},
                              {"x::intersect#0", "internal_intersection", true}}));
}

TEST(CompilePlan, NestedWorkedExampleCompilesToItsLanguage) {
  // ((a & b) - c) & d, both at the top and nested inside a sequence.
  Expr top = Expr::intersect(Expr::exclude(Expr::intersect(rep(cls("ab"), 0, 4), rep(cls("a"), 0, std::nullopt)),
                                           lit("aa")),
                             rep(lit("a"), 1, 3));
  for (const Expr& e : {top, seq({lit("b"), top, lit("b")})}) {
    DFA dfa = compile_terminal_expr_dfa(e);
    for (const std::string& w : all_strings("ab", 6)) EXPECT_EQ(dfa_accepts(dfa, w), ref_matches(e, w)) << w;
  }
  std::vector<Expr> exprs{top};
  ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels(exprs, std::nullopt);
  EXPECT_EQ(plan.groups.size(), 4u);
  EXPECT_EQ(plan.exclusions, (GroupRelationTable{{0, {1}}}));
  EXPECT_EQ(plan.intersections, (GroupRelationTable{{0, {2, 3}}}));
  EXPECT_FALSE(plan.labels.has_value());
}

TEST(CompilePlan, NoGroupOperationsAndBadLabels) {
  std::vector<Expr> exprs{A()};
  ExclusionCompilePlan plan = build_exclusion_compile_plan_with_labels(exprs, std::nullopt);
  EXPECT_EQ(plan.groups.size(), 1u);
  EXPECT_TRUE(plan.exclusions.empty() && plan.intersections.empty());

  std::vector<Expr> three{A(), B(), C()};
  std::vector<std::string> two{"a", "b"};
  try {
    build_exclusion_compile_plan_with_labels(three, two);
    FAIL();
  } catch (const invariant::InternalInvariantViolation& v) {
    EXPECT_EQ(v.message, "visible profile labels must match expression count");
  }
}

TEST(CompilePlan, ParallelAndSequentialRoadsGiveTheSamePlan) {
  std::vector<Expr> exprs;
  for (int i = 0; i < 16; ++i) {
    std::vector<Expr> items;
    for (int k = 0; k < 8; ++k) {
      items.push_back(Expr::exclude(rep(cls("ab"), 0, 2 + (i + k) % 3), lit(std::string(1 + k % 2, 'a'))));
    }
    exprs.push_back(Expr::exclude(seq(std::move(items)), lit("b")));
  }
  NestedGroupOpCache parallel_cache;
  ExclusionCompilePlan parallel =
      build_exclusion_compile_plan_with_labels_and_cache(exprs, std::nullopt, parallel_cache);
  NestedGroupOpCache serial_cache;
  ExclusionCompilePlan serial = [&] {
    test_support::ScopedEnv env("ZORVANE_DISABLE_PARALLEL_NESTED_GROUP_PLAN", "0");
    return build_exclusion_compile_plan_with_labels_and_cache(exprs, std::nullopt, serial_cache);
  }();
  EXPECT_EQ(parallel.groups, serial.groups);
  EXPECT_EQ(parallel.exclusions, serial.exclusions);
  EXPECT_EQ(parallel.intersections, serial.intersections);
  // The parallel road compiles per terminal and does not merge entries.
  EXPECT_TRUE(parallel_cache.entries.empty());
  EXPECT_EQ(serial_cache.entries.size(), serial_cache.misses);
  EXPECT_EQ(parallel_cache.hits + parallel_cache.misses, serial_cache.hits + serial_cache.misses);
}

TEST(CompilePlan, CacheLineOnlyWhenSomethingWasCompiled) {
  test_support::ScopedEnv env("ZORVANE_PROFILE_TOKENIZER_TIMING", "");
  std::vector<Expr> nested{seq({lit("x"), Expr::exclude(A(), B())})};
  ::testing::internal::CaptureStderr();
  build_exclusion_compile_plan_with_labels(nested, std::nullopt);
  std::string with = ::testing::internal::GetCapturedStderr();
  std::vector<Expr> flat{Expr::exclude(A(), B())};
  ::testing::internal::CaptureStderr();
  build_exclusion_compile_plan_with_labels(flat, std::nullopt);
  std::string without = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(with.find("[zorvane/profile][tokenizer] nested_group_ops cache_entries=1 cache_hits=0 "
                      "cache_misses=1 compiled_ms="),
            std::string::npos)
      << with;
  EXPECT_EQ(without.find("nested_group_ops"), std::string::npos) << without;
}

TEST(CompilePlan, DeferredDenseRuntimeShape) {
  EXPECT_TRUE(expression_supports_deferred_dense_runtime(Expr::intersect(A(), B())));
  EXPECT_TRUE(expression_supports_deferred_dense_runtime(Expr::shared(Expr::intersect(A(), B()))));
  EXPECT_FALSE(expression_supports_deferred_dense_runtime(Expr::intersect(Expr::intersect(A(), B()), C())));
  EXPECT_FALSE(expression_supports_deferred_dense_runtime(Expr::exclude(Expr::intersect(A(), B()), C())));
  EXPECT_FALSE(expression_supports_deferred_dense_runtime(A()));
  EXPECT_EQ(outer_group_op_counts(Expr::exclude(Expr::intersect(A(), B()), C())),
            (std::pair<size_t, size_t>{1, 1}));
}

}  // namespace
}  // namespace zorvane::lexer
