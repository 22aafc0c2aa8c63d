#include <gtest/gtest.h>

#include <memory>

#include "runtime/dynamic_kernel/config_fixture.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_parser_cache.hpp"
#include "zorvane/runtime/dynamic_kernel/full_walk_prune_guard.hpp"

namespace zorvane::runtime::dynamic_kernel {
namespace {

using test_support::ScopedEnv;

// S -> a S | b over terminals a = 0, b = 1, with the two-terminal lexer.
std::shared_ptr<Constraint> grammar_constraint(bool state_rows = false) {
  glr::testing::Cfg cfg{2, 1, {{0, {0, 2}}, {0, {1}}}};
  glr::GLRTable lalr = cfg.lalr_table();
  if (state_rows) {
    lalr.rebuild_advance_rows_from_actions();
    lalr.rebuild_unconditional_advance_rows();
  }
  auto table = std::make_shared<const glr::GLRTable>(std::move(lalr));
  return testing::constraint_with(lexer::testing::make_tokenizer(2, testing::two_terminal_lexer()),
                                  table);
}

ParserStacks start_stacks() { return ParserStacks::from_single_stack({0}, glr::Unit{}); }

struct Root {
  ParserStacks gss;
  std::shared_ptr<RootAdmissionMemo> admission;
};

DynamicNfaScanCache cache_for(const Constraint& c) {
  return DynamicNfaScanCache::new_with_tokenizer(c, *c.tokenizer, std::nullopt, true);
}

TEST(FullWalkParserCache, RootsSharingStacksShareANode) {
  auto c = grammar_constraint();
  const ParserStacks s = start_stacks();
  const Root roots[] = {{s, nullptr}, {s, nullptr}};
  auto cache = FullWalkParserCache::from_roots<Root>(roots, false, 0);
  EXPECT_EQ(cache.node_count(), 1u);
  EXPECT_EQ(std::vector<uint32_t>(cache.roots().begin(), cache.roots().end()),
            (std::vector<uint32_t>{0, 0}));
  // push_stacks never searches: equal stacks get a new node.
  EXPECT_EQ(cache.push_stacks(s), 1u);
  EXPECT_EQ(cache.node_count(), 2u);
}

TEST(FullWalkParserCache, AdvanceMemoAndRejection) {
  auto c = grammar_constraint();
  const Root roots[] = {{start_stacks(), nullptr}};
  auto cache = FullWalkParserCache::from_roots<Root>(roots, false, 0);
  EXPECT_EQ(cache.admitted(*c, 0), BitSet::from_sparse_u32(2, std::vector<uint32_t>{0, 1}));

  const uint32_t after_b = cache.advance(*c, 0, 1);
  ASSERT_NE(after_b, kWalkNone);
  EXPECT_EQ(cache.node(0).last_advance, (std::pair<uint32_t, uint32_t>{1, after_b}));
  const uint32_t after_a = cache.advance(*c, 0, 0);
  ASSERT_NE(after_a, kWalkNone);
  const size_t nodes = cache.node_count();
  // Answered from the advance list: no new node.
  EXPECT_EQ(cache.advance(*c, 0, 1), after_b);
  EXPECT_EQ(cache.node_count(), nodes);
  // After S -> b only the end of input may follow.
  EXPECT_EQ(cache.advance(*c, after_b, 1), kWalkNone);
  EXPECT_TRUE(cache.admitted(*c, after_b).is_empty());
  // A terminal past the table is rejected by the action test alone.
  EXPECT_EQ(cache.advance(*c, 0, 9), kWalkNone);
  EXPECT_EQ(cache.node(0).advance_list.back(), (std::pair<uint32_t, uint32_t>{9, kWalkNone}));
  EXPECT_EQ(cache.node_count(), nodes);

  // Without per-state rows there is no cheap superset; with them the top
  // state's row gives it.
  EXPECT_EQ(parser_row_projection_candidates(*c, start_stacks()), std::nullopt);
  auto with_rows = grammar_constraint(true);
  const auto cand = parser_row_projection_candidates(*with_rows, start_stacks());
  ASSERT_TRUE(cand.has_value());
  EXPECT_EQ(cand->first, BitSet::from_sparse_u32(2, std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(cand->first, exact_parser_admission_for_stacks(*with_rows, start_stacks()));
  // The action test with rows: terminal 1 is fine in state 0, the end of
  // input is not.
  EXPECT_FALSE(parser_state_certainly_rejects(*with_rows, 1, 0));
  EXPECT_TRUE(parser_state_certainly_rejects(*with_rows, kWalkNone, 0));
  EXPECT_TRUE(parser_state_certainly_rejects(*with_rows, 7, 0));
}

// A union node answers for both of its parts: its admitted set is the union
// of theirs, it advances wherever either part does, and it is made once per
// pair of nodes (in either order).
TEST(FullWalkParserCache, UnitedNodesAnswerForBothParts) {
  auto c = grammar_constraint();
  const Root roots[] = {{start_stacks(), nullptr}};
  auto cache = FullWalkParserCache::from_roots<Root>(roots, false, 0);
  const uint32_t after_a = cache.advance(*c, 0, 0);  // S -> a . S: a or b may follow
  const uint32_t after_b = cache.advance(*c, 0, 1);  // S -> b .: only the end
  ASSERT_NE(after_a, kWalkNone);
  ASSERT_NE(after_b, kWalkNone);
  EXPECT_EQ(cache.unite(after_a, after_a), after_a);
  const size_t nodes = cache.node_count();
  const uint32_t u = cache.unite(after_b, after_a);
  EXPECT_EQ(cache.node_count(), nodes + 1);
  EXPECT_EQ(cache.unite(after_a, after_b), u);
  EXPECT_EQ(cache.node_count(), nodes + 1);
  EXPECT_EQ(cache.admitted(*c, u), BitSet::from_sparse_u32(2, std::vector<uint32_t>{0, 1}));
  const uint32_t u_b = cache.advance(*c, u, 1);
  ASSERT_NE(u_b, kWalkNone);
  EXPECT_TRUE(cache.admitted(*c, u_b).is_empty());
  EXPECT_EQ(cache.advance(*c, u, 9), kWalkNone);
}

TEST(FullWalkParserCache, IgnoreTerminalKeepsTheStacks) {
  auto c = grammar_constraint();
  c->ignore_terminal = 1;
  const ParserStacks s = start_stacks();
  const auto same = parser_child(*c, s, 1);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->root().get(), s.root().get());
  const Root roots[] = {{s, nullptr}};
  auto cache = FullWalkParserCache::from_roots<Root>(roots, false, 0);
  EXPECT_EQ(cache.advance(*c, 0, 1), 0u);
  EXPECT_EQ(parser_child(*c, s, 5), std::nullopt);
}

TEST(FullWalkParserCache, RootAdmissionMemoAppliesOnlyToItsOwnStacksAndConstraint) {
  auto c = grammar_constraint();
  auto other = grammar_constraint();
  const ParserStacks s = start_stacks();
  auto memo = std::make_shared<RootAdmissionMemo>(s, *other);
  const BitSet exact = exact_parser_admission_for_stacks(*c, s);
  EXPECT_EQ(parser_admission_with_root_memo(*c, s, memo.get()), exact);
  EXPECT_FALSE(memo->admitted.is_set());
  auto own = std::make_shared<RootAdmissionMemo>(s, *c);
  EXPECT_EQ(parser_admission_with_root_memo(*c, start_stacks(), own.get()), exact);
  EXPECT_FALSE(own->admitted.is_set());  // other stacks (another node)
  EXPECT_EQ(parser_admission_with_root_memo(*c, s, own.get()), exact);
  EXPECT_TRUE(own->admitted.is_set());
}

TEST(FullWalkParserCache, InitialLexerNarrowsOnlyWithProjection) {
  auto c = grammar_constraint();
  const Root roots[] = {{start_stacks(), nullptr}};
  {
    ScopedEnv off("ZORVANE_DISABLE_PARSER_LEXER_PROJECTION", "1");
    auto scan = cache_for(*c);
    FullWalkConfigTransitions table(scan, 8, 0);
    auto cache = FullWalkParserCache::from_roots<Root>(roots, false, 0);
    EXPECT_EQ(cache.initial_lexer(*c, table, 1234, 0), 1234u);
    EXPECT_FALSE(cache.node(0).restart_state.has_value());
  }
  auto scan = cache_for(*c);
  FullWalkConfigTransitions table(scan, 8, 0);
  auto cache = FullWalkParserCache::from_roots<Root>(roots, false, 0);
  const uint32_t restart = cache.initial_lexer(*c, table, 1234, 0);
  EXPECT_NE(restart, 1234u);
  EXPECT_TRUE(scan.config_fresh_reset(restart));
  EXPECT_EQ(cache.node(0).restart_state, std::optional<uint32_t>(restart));
  EXPECT_EQ(cache.initial_lexer(*c, table, 1234, 0), restart);
  // After S -> b nothing is admitted: the narrowed start is dead, the
  // default stays.
  const uint32_t after_b = cache.advance(*c, 0, 1);
  EXPECT_EQ(cache.initial_lexer(*c, table, 1234, after_b), 1234u);
  EXPECT_FALSE(table.has_error());
}

TEST(FullWalkParserCache, TokenBoundaryDecisionsAreMemoised) {
  ScopedEnv prof("ZORVANE_PROFILE_DYNAMIC_CONFIG_TRANSITIONS", "");
  auto c = grammar_constraint();
  auto scan = cache_for(*c);
  FullWalkConfigTransitions table(scan, 8, 0);
  const Root roots[] = {{start_stacks(), nullptr}};
  auto cache = FullWalkParserCache::from_roots<Root>(roots, false, 0);
  const uint32_t state3 = 0x80000003u;  // can still complete terminal 1 (b)
  EXPECT_TRUE(cache.token_boundary_allowed_hot(*c, table, state3, 0));
  EXPECT_EQ(cache.boundary_misses(), 1u);
  EXPECT_TRUE(cache.token_boundary_allowed_hot(*c, table, state3, 0));
  EXPECT_EQ(cache.boundary_hits(), 1u);
  const uint32_t after_b = cache.advance(*c, 0, 1);
  EXPECT_EQ(cache.narrow_boundary_allowed(*c, table, state3, after_b), BoundaryAnswer::kBlocked);
  EXPECT_FALSE(cache.token_boundary_allowed_hot(*c, table, state3, after_b));
  EXPECT_EQ(cache.boundary_calls(), 3u);
}

TEST(FullWalkParserCache, HotCoordinatesUseTheHotBoundaryRow) {
  ScopedEnv prof("ZORVANE_PROFILE_DYNAMIC_CONFIG_TRANSITIONS", "");
  ScopedEnv hot_on("ZORVANE_EXPERIMENT_HOT_SCALAR_CACHE", "1");
  auto c = grammar_constraint();
  auto scan = cache_for(*c);
  FullWalkConfigTransitions table(scan, 8, 0);
  const Root roots[] = {{start_stacks(), nullptr}};
  auto cache = FullWalkParserCache::from_roots<Root>(roots, false, 0);
  const uint32_t hot6 = table.cell(0x80000006u, 'c').target;  // state 6 loops on c
  ASSERT_TRUE(table.is_hot(hot6));
  EXPECT_TRUE(cache.token_boundary_allowed_hot(*c, table, hot6, 0));
  EXPECT_TRUE(cache.token_boundary_allowed_hot(*c, table, hot6, 0));
  EXPECT_EQ(cache.boundary_hits(), 1u);
  // The raw coordinate of the same state has its own memo entry.
  EXPECT_TRUE(cache.token_boundary_allowed_hot(*c, table, 0x80000006u, 0));
  EXPECT_EQ(cache.boundary_misses(), 2u);
}

// S -> t0 | t1 | ... | t16: seventeen admitted terminals, over a lexer whose
// start can still complete every one of them.
TEST(FullWalkParserCache, WideAdmissionKeepsTheDefaultsAndTheClosureDecides) {
  glr::testing::Cfg cfg{17, 1, {}};
  for (uint32_t t = 0; t < 17; ++t) cfg.rules.push_back({0, {t}});
  std::vector<testing::StateSpec> specs(3);
  specs[0].eps = {1};
  for (uint32_t t = 0; t < 17; ++t) specs[0].futures.push_back(t);
  specs[1].futures = specs[0].futures;
  specs[1].moves = {{'x', 2}};
  specs[2].finals = {0};
  auto c = testing::constraint_with(lexer::testing::make_tokenizer(17, specs),
                                    std::make_shared<const glr::GLRTable>(cfg.lalr_table()));
  auto scan = cache_for(*c);
  FullWalkConfigTransitions table(scan, 8, 0);
  const Root roots[] = {{start_stacks(), nullptr}};
  auto cache = FullWalkParserCache::from_roots<Root>(roots, false, 0);
  EXPECT_EQ(cache.admitted(*c, 0).count_ones(), 17u);
  EXPECT_EQ(cache.initial_lexer(*c, table, 99, 0), 99u);
  EXPECT_EQ(cache.node(0).restart_state, std::optional<uint32_t>(99));
  const uint32_t start = table.root_state(0).value();
  EXPECT_EQ(cache.narrow_boundary_allowed(*c, table, start, 0), BoundaryAnswer::kUndecided);
  EXPECT_TRUE(cache.token_boundary_allowed_hot(*c, table, start, 0));
  EXPECT_EQ(cache.node_count(), 1u);  // the closure created no child
}

TEST(FullWalkParserCache, IgnoreTerminalJoinsTheNarrowedRestart) {
  auto c = grammar_constraint();
  auto scan = cache_for(*c);
  FullWalkConfigTransitions table(scan, 8, 0);
  const Root roots[] = {{start_stacks(), nullptr}};
  auto cache = FullWalkParserCache::from_roots<Root>(roots, false, 0);
  // After S -> b nothing is admitted: without an ignore terminal the default
  // stays (see above); with terminal 0 ignored the restart keeps a+.
  c->ignore_terminal = 0;
  const uint32_t after_b = cache.advance(*c, 0, 1);
  const uint32_t restart = cache.initial_lexer(*c, table, 1234, after_b);
  ASSERT_NE(restart, 1234u);
  EXPECT_EQ(scan.config_matched(restart).count_ones(), 0u);
  EXPECT_TRUE(table.future_contains(restart, 0));
  EXPECT_FALSE(table.future_contains(restart, 1));
  // The ignore terminal always allows a boundary where it can complete.
  EXPECT_TRUE(cache.token_boundary_allowed_hot(*c, table, 0x80000001u, after_b));
  EXPECT_FALSE(cache.token_boundary_allowed_hot(*c, table, 0x80000003u, after_b));
}

TEST(FullWalkPruneGuard, RememberAndConvert) {
  auto c = grammar_constraint();
  auto scan = cache_for(*c);
  FullWalkConfigTransitions table(scan, 8, 0);
  const uint32_t s2 = 0x80000002u;  // a+ matched, can go on
  const uint32_t s4 = 0x80000004u;  // [ab] matched, cannot go on
  const FullWalkPruneMemories absent;
  EXPECT_EQ(FullWalkPruneGuard::remember_terminal_match(absent, table, s4, 1), absent);
  const auto once = FullWalkPruneGuard::remember_terminal_match(absent, table, s2, 0);
  ASSERT_TRUE(once.has_value());
  ASSERT_EQ(once->size(), 1u);
  EXPECT_EQ(std::get<FullWalkLexerMemory>((*once)[0]), (FullWalkLexerMemory{s2, 0}));
  EXPECT_EQ(FullWalkPruneGuard::remember_terminal_match(once, table, s2, 0), once);

  EXPECT_EQ(FullWalkPruneGuard::from_initial(nullptr, table).value(), absent);
  auto nothing = std::make_shared<const std::vector<PendingRootMemory>>(
      std::vector<PendingRootMemory>{{4, 0, 1}});
  EXPECT_EQ(FullWalkPruneGuard::from_initial(nothing, table).value(), absent);
  auto twice = std::make_shared<const std::vector<PendingRootMemory>>(
      std::vector<PendingRootMemory>{{2, 0, 0}, {2, 1, 0}});
  const auto converted = FullWalkPruneGuard::from_initial(twice, table).value();
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(converted->size(), 2u);  // no duplicate test for lexer memories

  util::FxHasher h1, h2, h3;
  hash_prune_memories(h1, converted);
  hash_prune_memories(h2, FullWalkPruneMemories(*converted));
  hash_prune_memories(h3, FullWalkPruneMemories(FullWalkPruneMemoryList{}));
  EXPECT_EQ(h1.finish(), h2.finish());
  util::FxHasher h4;
  hash_prune_memories(h4, absent);
  EXPECT_NE(h3.finish(), h4.finish());
}

}  // namespace
}  // namespace zorvane::runtime::dynamic_kernel
