// Terminal expressions to DFAs, the byte NFA builder and the DFA helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "rewrite_test_util.hpp"
#include "test_support/scoped_env.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/compiler/byte_nfa_builder.hpp"
#include "zorvane/lexer/compiler/dfa_helpers.hpp"
#include "zorvane/lexer/compiler/expr_dfa.hpp"
#include "zorvane/lexer/nfa/nfa.hpp"

namespace zorvane::lexer {
namespace {

using namespace testing;

// Random small expressions over {a, b, c}; `group_ops` allows Intersect and
// Exclude anywhere (the plan road lowers them).
class ExprGen {
 public:
  explicit ExprGen(uint32_t seed) : rng_(seed) {}

  Expr gen(int depth, bool group_ops) {
    int pick = depth <= 0 ? pick_int(0, 3) : pick_int(pick_int(0, 2) == 0 ? 0 : 4, group_ops ? 11 : 9);
    switch (pick) {
      case 0: return lit(word(pick_int(0, 2)));
      case 1: return cls(pick_int(0, 5) == 0 ? "" : word(pick_int(1, 2)));
      case 2: return Expr::epsilon();
      case 3: return lit(word(1));
      case 4: case 5: {
        std::vector<Expr> items;
        for (int i = pick_int(0, 3); i > 0; --i) items.push_back(gen(depth - 1, group_ops));
        return seq(std::move(items));
      }
      case 6: {
        std::vector<Expr> items;  // empty choices included: they match nothing
        for (int i = pick_int(0, 3); i > 0; --i) items.push_back(gen(depth - 1, group_ops));
        return alt(std::move(items));
      }
      case 7: {
        uint64_t min = pick_int(0, 3);
        std::optional<uint64_t> max;
        int shape = pick_int(0, 4);
        if (shape == 1) max = min + pick_int(0, 2);
        if (shape == 2) max = pick_int(0, 2);          // may be below min
        if (shape == 3) max = 32 + pick_int(0, 3);     // layered road
        return rep(gen(depth - 1, group_ops), min, max);
      }
      case 8: return Expr::shared(gen(depth - 1, group_ops));
      case 9: return Expr::dfa(std::make_shared<const DFA>(compile_expr_to_dfa(gen(depth - 1, false))));
      case 10: return Expr::intersect(gen(depth - 1, group_ops), gen(depth - 1, group_ops));
      default: return Expr::exclude(gen(depth - 1, group_ops), gen(depth - 1, group_ops));
    }
  }

 private:
  int pick_int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::string word(int len) {
    std::string w;
    for (int i = 0; i < len; ++i) w += static_cast<char>('a' + pick_int(0, 2));
    return w;
  }
  std::mt19937 rng_;
};

// Returns how many words the DFA accepts.
size_t expect_same_language(const DFA& dfa, const Expr& e, const std::vector<std::string>& words,
                            const char* road) {
  size_t accepted = 0;
  for (const std::string& w : words) {
    bool got = dfa_accepts(dfa, w);
    EXPECT_EQ(got, ref_matches(e, w)) << road << " on \"" << w << "\" for " << e.debug();
    if (got != ref_matches(e, w)) return accepted;
    accepted += got;
  }
  return accepted;
}

TEST(ExprDfaLanguage, ByteNfaRoadMatchesReference) {
  const auto words = all_strings("abc", 5);
  ExprGen gen(7);
  size_t nonempty = 0;
  for (int i = 0; i < 500; ++i) {
    Expr e = gen.gen(3, false);
    DFA dfa = compile_expr_to_dfa(e);
    ASSERT_EQ(dfa.num_groups(), 1u) << e.debug();
    nonempty += expect_same_language(dfa, e, words, "compile_expr_to_dfa") > 1;
  }
  EXPECT_GT(nonempty, 100u);  // the generator is not degenerate
}

TEST(ExprDfaLanguage, CompilePlanRoadMatchesReference) {
  const auto words = all_strings("abc", 4);
  ExprGen gen(11);
  size_t nonempty = 0;
  for (int i = 0; i < 500; ++i) {
    Expr e = gen.gen(3, true);
    DFA dfa = compile_terminal_expr_dfa(e);
    nonempty += expect_same_language(dfa, e, words, "compile_terminal_expr_dfa") > 1;
  }
  EXPECT_GT(nonempty, 60u);
}

TEST(ExprDfa, EpsilonAcceptsAtStartWithoutTransitions) {
  DFA dfa = compile_expr_to_dfa(Expr::epsilon());
  ASSERT_GE(dfa.num_states(), 1u);
  EXPECT_TRUE(dfa.states()[0].finalizers.contains(0));
  EXPECT_TRUE(dfa.states()[0].transitions.empty());
}

TEST(ExprDfa, EmptyChoiceAndInvertedRepeatMatchNothingOnEveryRoad) {
  for (const Expr& e : {alt({}), rep(lit("a"), 5, 2), seq({lit("a"), alt({})})}) {
    for (const DFA& dfa : {compile_expr_to_dfa(e), compile_single_expr_dfa(e),
                           compile_terminal_expr_dfa(e)}) {
      EXPECT_EQ(dfa.num_groups(), 1u);
      for (const std::string& w : all_strings("a", 6)) EXPECT_FALSE(dfa_accepts(dfa, w)) << e.debug();
    }
  }
}

TEST(ExprDfa, SingleExprProfileLineNamesTheRoad) {
  std::string out;
  {
    test_support::ScopedEnv env("ZORVANE_PROFILE_TOKENIZER_TIMING", "");
    ::testing::internal::CaptureStderr();
    compile_single_expr_dfa(rep(cls("ab"), 1, std::nullopt));
    out = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_NE(out.find("[zorvane/profile][tokenizer] single_expr_path path=nfa_dfa states="),
            std::string::npos)
      << out;
  ::testing::internal::CaptureStderr();
  compile_single_expr_dfa(rep(cls("ab"), 1, std::nullopt));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(PrefixSharedNfa, FixedHeadBecomesAChainEndingInTheFinalState) {
  NFA nfa{build_states(1), 0};
  NumberedExprList list;
  list.emplace_back(0, seq({lit("ab"), cls("cd")}));
  append_prefix_shared_expressions(nfa, std::move(list));
  ASSERT_EQ(nfa.states.size(), 4u);
  EXPECT_EQ(nfa.states[0].transitions, (std::vector<std::pair<U8Set, uint32_t>>{{set_of("a"), 1}}));
  EXPECT_EQ(nfa.states[1].transitions, (std::vector<std::pair<U8Set, uint32_t>>{{set_of("b"), 2}}));
  EXPECT_EQ(nfa.states[2].transitions, (std::vector<std::pair<U8Set, uint32_t>>{{set_of("cd"), 3}}));
  EXPECT_EQ(nfa.states[3].finalizers, (std::set<uint32_t>{0}));
}

TEST(PrefixSharedNfa, TopChoiceHangsBetweenStartAndOneFinalState) {
  NFA nfa{build_states(1), 0};
  NumberedExprList list;
  list.emplace_back(0, alt({lit("x"), lit("y")}));
  append_prefix_shared_expressions(nfa, std::move(list));
  ASSERT_EQ(nfa.states.size(), 2u);
  EXPECT_EQ(nfa.states[0].transitions.size(), 2u);
  EXPECT_EQ(nfa.states[1].finalizers, (std::set<uint32_t>{0}));
}

TEST(PrefixSharedNfa, ExpressionsShareLeadingBytes) {
  NFA nfa{build_states(1), 0};
  NumberedExprList list;
  list.emplace_back(0, lit("abc"));
  list.emplace_back(1, lit("abd"));
  list.emplace_back(2, seq({lit("ab"), rep(lit("e"), 0, std::nullopt)}));
  append_prefix_shared_expressions(nfa, std::move(list));
  // 0 -a-> 1 -b-> 2, then c -> 3 (group 0), d -> 4 (group 1), and a tail state for group 2.
  EXPECT_EQ(nfa.states[3].finalizers, (std::set<uint32_t>{0}));
  EXPECT_EQ(nfa.states[4].finalizers, (std::set<uint32_t>{1}));
  EXPECT_EQ(nfa.states[0].transitions.size(), 1u);
  EXPECT_EQ(nfa.states[2].transitions.size(), 2u);
  nfa.condense_epsilon_sccs();
  DFA dfa = nfa.to_minimized_dfa();
  ASSERT_EQ(dfa.num_groups(), 3u);
}

TEST(ExprU8Set, Cases) {
  EXPECT_EQ(expr_u8set(Expr::exclude(lit("ab"), lit("c"))), set_of("ab"));
  EXPECT_EQ(expr_u8set(Expr::intersect(cls("ab"), cls("bc"))), set_of("b"));
  EXPECT_EQ(expr_u8set(alt({})), U8Set());
  EXPECT_EQ(expr_u8set(seq({lit("a"), rep(Expr::shared(cls("xy")), 0, 3), Expr::epsilon()})),
            set_of("axy"));
  auto d = std::make_shared<const DFA>(compile_expr_to_dfa(lit("qr")));
  EXPECT_EQ(expr_u8set(Expr::dfa(d)), set_of("qr"));
}

TEST(ByteNfaBuilder, SequenceAndEmptySequenceFragments) {
  NFA nfa{build_states(2), 0};
  append_compiled_expr(lit("abc"), nfa, 0, 1);
  EXPECT_EQ(nfa.states.size(), 4u);
  size_t transitions = 0;
  for (const auto& s : nfa.states) transitions += s.transitions.size();
  EXPECT_EQ(transitions, 3u);

  NFA eps{build_states(2), 0};
  append_compiled_expr(lit(""), eps, 0, 1);
  EXPECT_EQ(eps.states.size(), 2u);
  EXPECT_EQ(eps.states[0].epsilon_targets, (std::vector<uint32_t>{1}));
}

TEST(ByteNfaBuilder, RepeatLayouts) {
  NFA none{build_states(2), 0};
  append_compiled_expr(rep(lit("a"), 3, 2), none, 0, 1);
  EXPECT_EQ(none.states, build_states(2));

  // Two copies, the hub's epsilon to `to`, and one loop state.
  NFA unbounded{build_states(2), 0};
  append_compiled_expr(rep(lit("a"), 2, std::nullopt), unbounded, 0, 1);
  EXPECT_EQ(unbounded.states.size(), 5u);
  EXPECT_EQ(unbounded.states[3].epsilon_targets.front(), 1u);

  // Bound 32 with a base DFA splices the layered DFA: 33 layers of 2 states.
  NFA layered{build_states(2), 0};
  append_compiled_expr(rep(lit("a"), 0, 32), layered, 0, 1);
  EXPECT_EQ(layered.states.size(), 2u + 66u);
  NFA counted{build_states(2), 0};
  append_compiled_expr(rep(lit("a"), 0, 31), counted, 0, 1);
  EXPECT_NE(counted.states.size(), 2u + 64u);
}

TEST(ByteNfaBuilder, GroupOperationsAreRefused) {
  NFA nfa{build_states(2), 0};
  try {
    append_compiled_expr(Expr::intersect(lit("a"), lit("a")), nfa, 0, 1);
    FAIL();
  } catch (const invariant::InternalInvariantViolation& v) {
    EXPECT_EQ(v.message,
              "internal error: entered unreachable code: nested Expr::Intersect must be lowered "
              "before NFA compilation");
  }
  try {
    append_compiled_expr(seq({lit("a"), Expr::exclude(lit("a"), lit("b"))}), nfa, 0, 1);
    FAIL();
  } catch (const invariant::InternalInvariantViolation& v) {
    EXPECT_EQ(v.message,
              "internal error: entered unreachable code: nested Expr::Exclude must be lowered "
              "before NFA compilation");
  }
}

TEST(ByteNfaBuilder, DeepNestingIsAResourceLimitNotAStackOverflow) {
  Expr e = lit("a");
  for (int i = 0; i < 5000; ++i) {
    std::vector<Expr> items;
    items.push_back(std::move(e));
    items.push_back(lit("b"));
    e = alt(std::move(items));
  }
  EXPECT_THROW(expr_u8set(e), invariant::CompilationResourceLimit);
  NFA nfa{build_states(2), 0};
  EXPECT_THROW(append_compiled_expr(e, nfa, 0, 1), invariant::CompilationResourceLimit);
}

TEST(ByteNfaBuilder, HugeCountsStopAtTheNfaLimit) {
  EXPECT_THROW(compile_expr_to_dfa(rep(lit("a"), 100000000, std::nullopt)),
               invariant::CompilationResourceLimit);
  EXPECT_THROW(compile_expr_to_dfa(rep(lit("ab"), 0, 4000000000ull)),
               invariant::CompilationResourceLimit);
}

TEST(ExprAcceptsEmpty, Table) {
  struct Case {
    Expr e;
    bool want;
  };
  std::vector<Case> cases;
  cases.push_back({Expr::epsilon(), true});
  cases.push_back({lit(""), true});
  cases.push_back({lit("a"), false});
  cases.push_back({cls(""), false});
  cases.push_back({seq({}), true});
  cases.push_back({alt({}), false});
  cases.push_back({alt({lit("a"), seq({})}), true});
  cases.push_back({rep(Expr::epsilon(), 1, std::nullopt), false});  // minimum only
  cases.push_back({rep(lit("a"), 0, 3), true});
  cases.push_back({Expr::exclude(Expr::epsilon(), lit("a")), true});
  cases.push_back({Expr::exclude(Expr::epsilon(), Expr::epsilon()), false});
  cases.push_back({Expr::intersect(Expr::epsilon(), lit("")), true});
  cases.push_back({Expr::shared(Expr::epsilon()), true});
  cases.push_back({Expr::dfa(std::make_shared<const DFA>(compile_expr_to_dfa(rep(lit("a"), 0, std::nullopt)))), true});
  for (const Case& c : cases) EXPECT_EQ(expr_accepts_empty(c.e), c.want) << c.e.debug();
}

DFA dfa_of(const Expr& e) { return compile_expr_to_dfa(e); }

TEST(DfaHelpers, ProductiveStates) {
  // 0 -a-> 1 (accepting), 0 -b-> 2 (dead end).
  DFA d = DFA::new_(3);
  d.ensure_group_capacity(1);
  d.add_transition(0, 'a', 1);
  d.add_transition(0, 'b', 2);
  mark_state_accepting(d, 1);
  EXPECT_EQ(productive_dfa_states(d), (std::vector<bool>{true, true, false}));
  EXPECT_TRUE(productive_dfa_states(DFA()).empty());
}

TEST(DfaHelpers, NonnullablePrefixFree) {
  EXPECT_FALSE(dfa_is_nonnullable_and_prefix_free(dfa_of(alt({lit("a"), lit("ab")}))));
  EXPECT_TRUE(dfa_is_nonnullable_and_prefix_free(dfa_of(alt({lit("a"), lit("b")}))));
  EXPECT_FALSE(dfa_is_nonnullable_and_prefix_free(dfa_of(rep(lit("a"), 0, 1))));
  EXPECT_FALSE(dfa_is_nonnullable_and_prefix_free(DFA()));
}

TEST(DfaHelpers, MarkStateAccepting) {
  DFA d = DFA::new_(2);
  mark_state_accepting(d, 1);
  EXPECT_EQ(d.num_groups(), 1u);
  EXPECT_TRUE(d.states()[1].finalizers.contains(0));
  EXPECT_TRUE(d.states()[1].possible_future_group_ids.contains(0));
  EXPECT_FALSE(d.states()[0].finalizers.contains(0));
}

TEST(DfaHelpers, PrependLiteralPrefix) {
  DFA d = DFA::new_(2);
  d.ensure_group_capacity(1);
  d.add_transition(0, 'a', 1);
  mark_state_accepting(d, 1);
  d.set_group_u8set(0, set_of("a"));
  const uint8_t xy[] = {'x', 'y'};
  DFA p = prepend_literal_prefix_to_dfa(xy, d);
  ASSERT_EQ(p.num_states(), 4u);
  EXPECT_EQ(p.step(0, 'x'), std::optional<uint32_t>(1));
  EXPECT_EQ(p.step(1, 'y'), std::optional<uint32_t>(2));
  EXPECT_EQ(p.step(2, 'a'), std::optional<uint32_t>(3));
  EXPECT_TRUE(p.states()[3].finalizers.contains(0));
  EXPECT_TRUE(p.states()[0].possible_future_group_ids.contains(0));
  EXPECT_EQ(p.group_id_to_u8set()[0], U8Set());
  EXPECT_TRUE(dfa_accepts(p, "xya"));
  EXPECT_TRUE(dfa_has_same_numbered_layout(prepend_literal_prefix_to_dfa({}, d), d));
}

TEST(DfaHelpers, ExplicitDeadSink) {
  DFA d = DFA::new_(3);
  d.ensure_group_capacity(1);
  for (int b = 0; b < 256; ++b) d.add_transition(2, static_cast<uint8_t>(b), 2);
  for (int b = 0; b < 255; ++b) d.add_transition(1, static_cast<uint8_t>(b), 1);
  EXPECT_EQ(explicit_dead_sink_state(d), std::optional<uint32_t>(2));
  mark_state_accepting(d, 2);
  EXPECT_EQ(explicit_dead_sink_state(d), std::nullopt);
}

TEST(DfaHelpers, SameNumberedLayout) {
  DFA a = dfa_of(lit("ab"));
  DFA b = dfa_of(lit("ab"));
  EXPECT_TRUE(dfa_has_same_numbered_layout(a, b));
  b.add_transition(0, 'z', 0);
  EXPECT_FALSE(dfa_has_same_numbered_layout(a, b));
  DFA c = a;
  c.set_group_u8set(0, set_of("q"));
  EXPECT_FALSE(dfa_has_same_numbered_layout(a, c));
}

TEST(DfaHelpers, RefineU8Partitions) {
  EXPECT_EQ(refine_u8_partitions({set_of("abc")}, set_of("b")),
            (std::vector<U8Set>{set_of("b"), set_of("ac")}));
  EXPECT_EQ(refine_u8_partitions({set_of("ab"), set_of("cd")}, set_of("ab")),
            (std::vector<U8Set>{set_of("ab"), set_of("cd")}));
}

}  // namespace
}  // namespace zorvane::lexer
