#include <gtest/gtest.h>

#include <string>

#include "tokenizer_test_support.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"

namespace zorvane::lexer {
namespace {

using testing::bytes_of;
using testing::invariant_message;
using testing::members;
using testing::StateSpec;
using testing::vec;
using V = std::vector<uint32_t>;

std::shared_ptr<const Tokenizer> part(uint32_t terminals, const std::vector<StateSpec>& specs,
                                      char first_expr) {
  auto exprs = std::make_shared<std::vector<Expr>>();
  for (uint32_t i = 0; i < terminals; ++i) {
    exprs->push_back(Expr::u8seq(std::string(1, static_cast<char>(first_expr + i))));
  }
  DFA dfa = testing::build_dfa(terminals, specs);
  for (uint32_t g = 0; g < terminals; ++g) {
    dfa.set_group_u8set(g, U8Set::from_bytes({static_cast<uint8_t>(first_expr + g)}));
  }
  return std::make_shared<const Tokenizer>(Tokenizer::from_parts(std::move(dfa), terminals, exprs));
}

TEST(DisjointUnion, ThreePlusTwoTerminals) {
  // First part: state 0 accepts terminal 1 and reads x towards terminal 0.
  auto a = part(3, {{{{'x', 1}}, {}, {1}, {0}}, {{}, {}, {0}, {}}}, 'a');
  // Second part: state 0 accepts terminal 0 and reads y towards terminal 1.
  auto b = part(2, {{{{'y', 1}}, {}, {0}, {1}}, {{}, {}, {1}, {}}}, 'p');
  std::vector<TokenizerPart> parts = {{a, 0}, {b, 3}};
  DisjointUnion u = Tokenizer::disjoint_union_with_terminal_offsets(parts);
  const Tokenizer& t = *u.tokenizer;

  EXPECT_EQ(t.num_terminals(), 5u);
  EXPECT_EQ(u.bases, (V{1, 1 + a->num_states()}));
  EXPECT_EQ(t.num_states(), 5u);
  auto roots = t.deterministic_dispatch_roots();
  ASSERT_TRUE(roots);
  EXPECT_EQ(V(roots->begin(), roots->end()), u.bases);
  EXPECT_EQ(members(t.state_finalizers(0).iter()), (V{1, 3}));
  EXPECT_EQ(members(t.state_futures(0).iter()), (V{0, 4}));
  EXPECT_EQ(t.state_finalizers(0).len(), 5u);

  struct Case {
    const char* input;
    std::vector<TokenizerMatch> matches;
  };
  const std::vector<Case> cases = {{"x", {{0, 1, 2}}}, {"y", {{4, 1, 4}}}, {"z", {}}};
  for (const Case& c : cases) {
    EXPECT_EQ(t.execute_from_state(bytes_of(c.input), 0).matches, c.matches) << c.input;
  }
  EXPECT_EQ(t.terminal_byte_support(3), U8Set::from_bytes({'p'}));
  EXPECT_EQ(t.terminal_byte_support(2), U8Set::from_bytes({'c'}));
  ASSERT_TRUE(t.exprs());
  EXPECT_EQ(t.exprs()->size(), 5u);
  EXPECT_EQ((*t.exprs())[3], Expr::u8seq("p"));
  EXPECT_EQ(t.terminal_dispatch_root_candidate(0), 1u);
  EXPECT_EQ(t.terminal_dispatch_root_candidate(4), 3u);
  // The parts are unchanged and the new tokenizer starts without caches.
  EXPECT_EQ(a->num_states(), 2u);
  EXPECT_EQ(t.derived_caches_filled_for_testing(), (std::array<bool, 9>{}));
}

TEST(DisjointUnion, EdgeCases) {
  DisjointUnion none = Tokenizer::disjoint_union_with_terminal_offsets({});
  EXPECT_EQ(none.tokenizer->num_states(), 1u);
  EXPECT_EQ(none.tokenizer->num_terminals(), 0u);
  EXPECT_TRUE(none.bases.empty());
  EXPECT_EQ(none.tokenizer->deterministic_dispatch_roots(), std::nullopt);

  auto a = part(2, {{{{'x', 1}}, {}, {}, {0}}, {{}, {}, {0}, {}}}, 'a');
  std::vector<TokenizerPart> overflow = {{a, 0xFFFFFFFFu}};
  EXPECT_EQ(invariant_message([&] { Tokenizer::disjoint_union_with_terminal_offsets(overflow); }),
            "merged tokenizer terminal ID overflow");

  // A gap in the terminal space leaves the merge without expressions.
  std::vector<TokenizerPart> gap = {{a, 0}, {a, 3}};
  DisjointUnion g = Tokenizer::disjoint_union_with_terminal_offsets(gap);
  EXPECT_EQ(g.tokenizer->num_terminals(), 5u);
  EXPECT_EQ(g.tokenizer->exprs(), nullptr);
  EXPECT_EQ(g.bases, (V{1, 3}));
}

TEST(DisjointUnion, GroupCountsOtherThanTerminalCounts) {
  // Terminal-space layout: part p has one terminal at offset 0, part q one at
  // offset 1. Each reads its own byte and accepts its terminal.
  auto q = part(1, {{{{'y', 1}}, {}, {}, {0}}, {{}, {}, {0}, {}}}, 'q');

  // p's automaton holds a second group that is not one of its terminals;
  // mapping it would put p's state 1 on q's terminal. The merge refuses.
  DFA extra = testing::build_dfa(2, {{{{'x', 1}}, {}, {}, {0}}, {{}, {}, {1}, {}}});
  auto p = std::make_shared<const Tokenizer>(Tokenizer::from_parts(std::move(extra), 1, nullptr));
  std::vector<TokenizerPart> aliased = {{p, 0}, {q, 1}};
  std::string msg =
      invariant_message([&] { Tokenizer::disjoint_union_with_terminal_offsets(aliased); });
  EXPECT_NE(msg.find("one global group ID is required per component group"), std::string::npos)
      << msg;

  // An automaton with fewer groups than terminals (the last terminal never
  // accepts) still merges; its terminals keep their offsets.
  DFA fewer = testing::build_dfa(1, {{{{'x', 1}}, {}, {}, {0}}, {{}, {}, {0}, {}}});
  auto r = std::make_shared<const Tokenizer>(Tokenizer::from_parts(std::move(fewer), 2, nullptr));
  std::vector<TokenizerPart> parts = {{r, 0}, {q, 2}};
  DisjointUnion u = Tokenizer::disjoint_union_with_terminal_offsets(parts);
  EXPECT_EQ(u.tokenizer->num_terminals(), 3u);
  EXPECT_EQ(u.tokenizer->execute_from_state(bytes_of("x"), 0).matches,
            (std::vector<TokenizerMatch>{{0, 1, 2}}));
  EXPECT_EQ(u.tokenizer->execute_from_state(bytes_of("y"), 0).matches,
            (std::vector<TokenizerMatch>{{2, 1, 4}}));
}

TEST(DisjointUnion, PartCachesStayBehindAndMergesNest) {
  // Parts whose caches are built (dispatch roots, closures, counts) give a
  // merge that starts empty and answers from its own layout.
  auto a = part(1, {{{}, {1, 2}, {}, {0}}, {{{'x', 3}}, {}, {}, {0}}, {{{'z', 3}}, {}, {}, {0}},
                    {{}, {}, {0}, {}}},
                'a');
  auto b = part(1, {{{{'y', 1}}, {}, {}, {0}}, {{}, {}, {0}, {}}}, 'b');
  for (const auto& p : {a, b}) {
    p->initial_byte_frontiers();
    p->transition_count();
    p->has_scalar_deterministic_dispatch();
    p->sorted_deterministic_dispatch_roots();
    p->matched_terminals_slice(0);
  }
  ASSERT_TRUE(a->has_scalar_deterministic_dispatch());
  std::vector<TokenizerPart> parts = {{a, 0}, {b, 1}};
  DisjointUnion u = Tokenizer::disjoint_union_with_terminal_offsets(parts);
  const Tokenizer& t = *u.tokenizer;
  EXPECT_EQ(t.derived_caches_filled_for_testing(), (std::array<bool, 9>{}));
  EXPECT_EQ(u.bases, (V{1, 5}));
  // The first part's root fans out by epsilon edges, so the merge has no
  // deterministic dispatch roots, but runs still reach both components.
  EXPECT_EQ(t.deterministic_dispatch_roots(), std::nullopt);
  EXPECT_FALSE(t.has_scalar_deterministic_dispatch());
  EXPECT_EQ(t.transition_count(), 3u);
  EXPECT_EQ(vec((*t.initial_byte_frontiers())['x']), V{4});
  EXPECT_EQ(vec((*t.initial_byte_frontiers())['y']), V{6});
  EXPECT_EQ(t.matched_terminals_slice(4).size(), 1u);
  EXPECT_EQ(t.matched_terminals_slice(6)[0], 1u);

  // A merge of merges keeps every terminal at its offset.
  std::vector<TokenizerPart> outer = {{u.tokenizer, 0}, {b, 2}};
  DisjointUnion w = Tokenizer::disjoint_union_with_terminal_offsets(outer);
  const std::vector<std::pair<const char*, std::vector<TokenizerMatch>>> runs = {
      {"x", {{0, 1, 5}}}, {"z", {{0, 1, 5}}}, {"y", {{1, 1, 7}, {2, 1, 9}}}, {"w", {}}};
  for (const auto& [input, matches] : runs) {
    EXPECT_EQ(w.tokenizer->execute_from_state(bytes_of(input), 0).matches, matches) << input;
  }
}

TEST(DisjointUnion, AnalysisUnionWithItself) {
  auto a = part(2, {{{{'x', 1}}, {}, {}, {0}}, {{{'y', 0}}, {0}, {0}, {1}}}, 'a');
  AnalysisUnion u = Tokenizer::disjoint_union_for_analysis(*a, *a);
  const Tokenizer& t = *u.tokenizer;
  EXPECT_EQ(u.left_offset, 1u);
  EXPECT_EQ(u.right_offset, 3u);
  EXPECT_EQ(t.num_states(), 5u);
  EXPECT_EQ(t.state_futures(0), a->state_futures(0));
  EXPECT_TRUE(t.state_finalizers(0).is_empty());
  EXPECT_EQ(t.state_finalizers(0).len(), 2u);
  EXPECT_EQ(t.exprs(), nullptr);
  // Both copies behave as the source, shifted by their offsets.
  for (uint32_t off : {u.left_offset, u.right_offset}) {
    EXPECT_EQ(t.step(off, 'x'), off + 1);
    EXPECT_EQ(t.step(off + 1, 'y'), off);
    EXPECT_EQ(vec(t.epsilon_closure_states(V{off + 1})), (V{off, off + 1}));
    EXPECT_EQ(t.state_finalizers(off + 1), a->state_finalizers(1));
  }
  EXPECT_EQ(vec(t.epsilon_closure_states(V{0})), (V{0, 1, 3}));

  auto three = part(3, {{{}, {}, {}, {}}}, 'a');
  EXPECT_EQ(invariant_message([&] { Tokenizer::disjoint_union_for_analysis(*a, *three); }),
            "cross-tokenizer analysis requires one shared terminal-id domain");
}

TEST(StartStateIsolation, StarLoopMovesToCopy) {
  // Terminal 0 = a*: state 0 accepts and loops on a.
  Tokenizer t = testing::make_tokenizer(1, {{{{'a', 0}}, {}, {0}, {0}}});
  t.initial_byte_frontiers();
  EXPECT_EQ(t.isolate_start_state_and_drain_nullable_terminals(), (std::set<uint32_t>{0}));
  EXPECT_EQ(t.derived_caches_filled_for_testing(), (std::array<bool, 9>{}));
  EXPECT_EQ(t.num_states(), 2u);
  EXPECT_TRUE(t.state_finalizers(0).is_empty());
  EXPECT_EQ(t.step(0, 'a'), 1u);
  EXPECT_EQ(t.step(1, 'a'), 1u);
  EXPECT_EQ(members(t.state_finalizers(1).iter()), V{0});
  EXPECT_TRUE(t.execute_from_state(bytes_of(""), 0).matches.empty());
  EXPECT_EQ(t.execute_from_state(bytes_of("aa"), 0).matches,
            (std::vector<TokenizerMatch>{{0, 2, 1}}));
}

TEST(StartStateIsolation, EpsilonRegionKeepsInnerEdges) {
  // 0 -eps-> 1; 1 accepts 0 (nullable) and reads b back to 0; 2 -eps-> 1.
  // Entering the region by a byte must reach the accepting copies.
  Tokenizer t = testing::make_tokenizer(
      2, {{{{'c', 2}}, {1}, {}, {0}}, {{{'b', 0}}, {}, {0}, {0}}, {{}, {1}, {1}, {}}});
  EXPECT_EQ(t.isolate_start_state_and_drain_nullable_terminals(), (std::set<uint32_t>{0}));
  // Copies: 3 of state 0, 4 of state 1.
  ASSERT_EQ(t.num_states(), 5u);
  EXPECT_EQ(t.dfa().states()[0].epsilon_targets, V{1});  // inside the region: unchanged
  EXPECT_EQ(t.dfa().states()[3].epsilon_targets, V{4});  // copies point at copies
  EXPECT_EQ(t.dfa().states()[2].epsilon_targets, V{4});  // outside: redirected
  EXPECT_EQ(t.step(1, 'b'), 3u);
  EXPECT_TRUE(t.state_finalizers(1).is_empty());
  EXPECT_EQ(members(t.state_finalizers(4).iter()), V{0});
  EXPECT_EQ(members(t.matched_terminals(0)), V{});
  EXPECT_EQ(members(t.matched_terminals(3)), V{0});
}

TEST(StartStateIsolation, NothingNullableChangesNothing) {
  Tokenizer t = testing::make_tokenizer(1, {{{{'a', 1}}, {}, {}, {0}}, {{}, {}, {0}, {}}});
  t.initial_byte_frontiers();
  t.transition_count();
  auto caches = t.derived_caches_filled_for_testing();
  DFA before = t.dfa();
  EXPECT_TRUE(t.isolate_start_state_and_drain_nullable_terminals().empty());
  EXPECT_EQ(t.dfa(), before);
  EXPECT_EQ(t.derived_caches_filled_for_testing(), caches);

  Tokenizer empty = Tokenizer::from_parts(DFA(), 0, nullptr);
  EXPECT_TRUE(empty.isolate_start_state_and_drain_nullable_terminals().empty());
}

}  // namespace
}  // namespace zorvane::lexer
