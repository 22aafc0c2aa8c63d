// Finalisers, two-branch steps and many-branch stepping over the
// configuration table of a small lexer and the grammar S -> a S | b
// (terminal a = "a"+, b = [ab]).
#include <gtest/gtest.h>

#include <memory>

#include "runtime/dynamic_kernel/config_fixture.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_finalizers.hpp"

namespace zorvane::runtime::dynamic_kernel {
namespace {

std::shared_ptr<Constraint> grammar_constraint() {
  glr::testing::Cfg cfg{2, 1, {{0, {0, 2}}, {0, {1}}}};
  auto table = std::make_shared<const glr::GLRTable>(cfg.lalr_table());
  return testing::constraint_with(lexer::testing::make_tokenizer(2, testing::two_terminal_lexer()), table);
}

struct Root {
  ParserStacks gss;
  std::shared_ptr<RootAdmissionMemo> admission;
};

struct Walk {
  std::shared_ptr<Constraint> c = grammar_constraint();
  DynamicNfaScanCache scan = DynamicNfaScanCache::new_with_tokenizer(*c, *c->tokenizer, std::nullopt, true);
  FullWalkConfigTransitions table{scan, 8, 0};
  FullWalkParserCache cache = [] {
    const Root roots[] = {{ParserStacks::from_single_stack({0}, glr::Unit{}), nullptr}};
    return FullWalkParserCache::from_roots<Root>(roots, false, 0);
  }();
  uint32_t reset = table.root_state(0).value();
  // "aa" from the start: only terminal a is matched, and it can go on.
  uint32_t aa = table.cell(table.cell(reset, 'a').target, 'a').target;
};

TEST(FullWalkFinalizers, OneAndTwo) {
  Walk w;
  ASSERT_EQ(w.table.matched_terminals(w.aa), (SmallTerminals{0}));
  // Accepted terminal: Two(restart branch, continuing branch).
  auto two = full_walk_scalar_finalizer(w.aa, 0, w.reset, w.table, w.cache, *w.c);
  ASSERT_TRUE(std::holds_alternative<FinalizerTwo>(two));
  const auto& [restart, continuing] = std::get<FinalizerTwo>(two);
  EXPECT_NE(restart.parser_node, 0u);
  EXPECT_EQ(w.cache.advance(*w.c, 0, 0), restart.parser_node);
  ASSERT_TRUE(restart.prune_memories.has_value());  // "a"+ may go on: watch for a longer a
  EXPECT_EQ(restart.prune_memories->size(), 1u);
  EXPECT_EQ(continuing, (FullWalkBranch{w.aa, 0, std::nullopt}));

  // After b the parser takes nothing more: One(the unchanged branch).
  const uint32_t after_b = w.cache.advance(*w.c, 0, 1);
  ASSERT_NE(after_b, kWalkNone);
  auto one = full_walk_scalar_finalizer(w.aa, after_b, w.reset, w.table, w.cache, *w.c);
  ASSERT_TRUE(std::holds_alternative<FinalizerOne>(one));
  EXPECT_EQ(std::get<FinalizerOne>(one).branch, (FullWalkBranch{w.aa, after_b, std::nullopt}));

  // "a" matches both terminals: two restart branches and the continuing one.
  const uint32_t a = w.table.cell(w.reset, 'a').target;
  auto many = full_walk_scalar_finalizer(a, 0, w.reset, w.table, w.cache, *w.c);
  ASSERT_TRUE(std::holds_alternative<FinalizerMany>(many));
  const auto& list = std::get<FinalizerMany>(many).list;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2], (FullWalkBranch{a, 0, std::nullopt}));
}

TEST(FullWalkFinalizers, ClassifyAnEmptyListIsAnInvariantBreak) {
  EXPECT_THROW(full_walk_classify_finalizer_branches({}), invariant::InternalInvariantViolation);
}

TEST(FullWalkFinalizers, TwoStep) {
  Walk w;
  const WalkPair p{w.reset, 0}, q{w.aa, 0};
  EXPECT_TRUE(std::holds_alternative<TwoStepDead>(full_walk_step_two_finalizing(
      p, q, kWalkNone, false, kWalkNone, false, w.reset, w.table, w.cache, *w.c)));
  auto one = full_walk_step_two_finalizing(p, q, 7, false, kWalkNone, false, w.reset, w.table, w.cache, *w.c);
  ASSERT_TRUE(std::holds_alternative<TwoStepOne>(one));
  EXPECT_EQ(std::get<TwoStepOne>(one).branch, (WalkPair{7, 0}));
  // A lone finalising successor whose restart branch carries memories is Many.
  auto many = full_walk_step_two_finalizing(p, q, kWalkNone, false, w.aa, true, w.reset, w.table, w.cache, *w.c);
  EXPECT_TRUE(std::holds_alternative<TwoStepMany>(many));
}

TEST(FullWalkFinalizers, ManyBranchStepsPruneAtALongerMatch) {
  Walk w;
  auto two = std::get<FinalizerTwo>(full_walk_scalar_finalizer(w.aa, 0, w.reset, w.table, w.cache, *w.c));
  FullWalkBranchList restart_only;
  restart_only.push_back(two.first);
  // Another "a" would lengthen the terminal a that the restart branch split
  // off: that branch is pruned, whatever its own lexer state does.
  EXPECT_TRUE(full_walk_step_many(restart_only, 'a', w.reset, w.table, w.cache, *w.c).empty());
  // On "b" the watched terminal can no longer complete: the memory goes.
  const FullWalkBranchList after_b = full_walk_step_many(restart_only, 'b', w.reset, w.table, w.cache, *w.c);
  ASSERT_FALSE(after_b.empty());
  EXPECT_FALSE(after_b.back().prune_memories.has_value());
  EXPECT_EQ(after_b.back().parser_node, two.first.parser_node);
}

TEST(FullWalkFinalizers, ProjectionUnionsShareMemoEntries) {
  Walk w;
  FullWalkPairMemo pairs;
  FullWalkTripleMemo triples;
  const uint32_t a = w.table.cell(w.reset, 'a').target;
  const auto ab = full_walk_projection_union_two(w.table, pairs, a, w.aa);
  EXPECT_EQ(full_walk_projection_union_two(w.table, pairs, w.aa, a), ab);
  EXPECT_EQ(pairs.size(), 1u);
  full_walk_projection_union_three(w.table, triples, w.aa, a, w.reset);
  full_walk_projection_union_three(w.table, triples, w.reset, w.aa, a);
  EXPECT_EQ(triples.size(), 1u);
  FullWalkBranchList l;
  l.push_back({a, 0, std::nullopt});
  EXPECT_FALSE(full_walk_merge_branches_same_parser(w.table, pairs, triples, l).has_value());
  l.push_back({w.aa, 1, std::nullopt});
  EXPECT_FALSE(full_walk_merge_branches_same_parser(w.table, pairs, triples, l).has_value());
}

}  // namespace
}  // namespace zorvane::runtime::dynamic_kernel
